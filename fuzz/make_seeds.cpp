// Builds the seed corpus of the fuzz targets: windows cut from the receiver
// logs at several offsets, and the typed examples of seeds.txt.
//   make_seeds SEEDS_TXT LOG_DIR OUT_DIR
// OUT_DIR gets gps/, str2num/ and output/ (emptied first) and origin.txt,
// which says where the windows came from.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t window = 256;

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        default: out += s[i]; break;
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// "*hh" at the end stands for the sentence's right checksum.
std::string withChecksum(std::string s)
{
    if (s.size() < 4 || s.compare(s.size() - 3, 3, "*hh") != 0 || s[0] != '$') return s;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < s.size(); ++i) sum ^= (unsigned char)s[i];
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return s.substr(0, s.size() - 2) + hex;
}

struct Typed {
    std::vector<std::string> gga, text, format;
};

Typed readTyped(const fs::path &file)
{
    std::ifstream in(file);
    if (!in) {
        std::cerr << "make_seeds: cannot read " << file << "\n";
        std::exit(1);
    }
    Typed t;
    std::vector<std::string> *section = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        if (line == "[gga]") section = &t.gga;
        else if (line == "[text]") section = &t.text;
        else if (line == "[format]") section = &t.format;
        else if (section && (section == &t.text || !line.empty())) section->push_back(line);
    }
    // Blank lines between sections are not texts.
    while (!t.text.empty() && t.text.back().empty()) t.text.pop_back();
    return t;
}

class Corpus {
public:
    explicit Corpus(fs::path dir) : dir_(std::move(dir))
    {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void add(const std::string &bytes)
    {
        char name[16];
        std::snprintf(name, sizeof name, "seed-%05d", count_++);
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    int count() const { return count_; }

private:
    fs::path dir_;
    int count_ = 0;
};

// A gps input: mode (0: as a capture stores it, 1: raw bytes), a window
// position for a marker pair, the pair "GA", then the window.
std::string gpsInput(const std::string &bytes, bool raw, uint8_t at = 0)
{
    std::string in;
    in += (char)(raw ? 1 : 0);
    in += (char)at;
    in += "GA";
    return in + bytes.substr(0, window);
}

std::string le32(int64_t v)
{
    std::string s;
    for (int k = 0; k < 4; ++k) s += (char)((uint64_t)v >> (8 * k) & 0xFF);
    return s;
}

// An output input: the format, a NUL, then each argument's bytes.
std::string outputInput(const std::string &line)
{
    std::vector<std::string> parts = split(line, '\t');
    std::string in = unescape(parts[0]);
    in += '\0';
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &a = parts[i];
        if (a == "null") {
            in += (char)255;
        } else if (a.rfind("s:", 0) == 0) {
            std::string s = unescape(a.substr(2)).substr(0, 15);
            in += (char)s.size();
            in += s;
        } else {
            in += le32(std::strtoll(a.c_str(), nullptr, 0));
        }
    }
    return in;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: make_seeds SEEDS_TXT LOG_DIR OUT_DIR\n";
        return 2;
    }
    const Typed typed = readTyped(argv[1]);
    const fs::path logs = argv[2];
    const fs::path out = argv[3];
    Corpus gps(out / "gps"), str2num(out / "str2num"), output(out / "output");

    // Typed sentences as one stream, cut at every 16th offset, and each
    // sentence at the start of a window and cut by its end.
    std::string stream;
    for (const std::string &s : typed.gga) stream += unescape(withChecksum(s)) + "\r\n";
    for (size_t off = 0; off < stream.size(); off += 16) gps.add(gpsInput(stream.substr(off), false));
    for (const std::string &line : typed.gga) {
        std::string s = unescape(withChecksum(line));
        gps.add(gpsInput(s + "\r\n", false));
        std::string tail = std::string(window - std::min(window, s.size() / 2), ' ') + s;
        gps.add(gpsInput(tail, false));
        for (const std::string &field : split(s, ',')) {
            std::string f = field.substr(0, 16);
            str2num.add(std::string(1, '\0') + f);
            gps.add(gpsInput(f, false));
        }
    }
    for (const std::string &t : typed.text) {
        str2num.add(std::string(1, '\0') + unescape(t));
        str2num.add(std::string(1, '\1') + unescape(t));
        gps.add(gpsInput(unescape(t), false));
    }
    for (const std::string &f : typed.format) output.add(outputInput(f));

    // Receiver logs: windows at twelve offsets spread over each log and at
    // a few GGA sentences, once as captured and once raw.
    std::ofstream origin(out / "origin.txt");
    std::vector<fs::path> files;
    if (fs::is_directory(logs)) {
        for (const auto &e : fs::directory_iterator(logs)) {
            if (e.path().extension() == ".nmea") files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    int fromLogs = 0;
    for (const fs::path &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        std::vector<size_t> offsets;
        for (size_t k = 0; k < 12; ++k) offsets.push_back(bytes.size() * k / 12);
        size_t pos = 0;
        for (int n = 0; n < 4 && (pos = bytes.find("GGA,", pos)) != std::string::npos; ++n, pos += 4) {
            offsets.push_back(pos > 40 ? pos - 40 : 0);
        }
        for (size_t off : offsets) {
            gps.add(gpsInput(bytes.substr(off), false, (uint8_t)off));
            gps.add(gpsInput(bytes.substr(off), true, (uint8_t)off));
            fromLogs += 2;
        }
    }
    std::ostringstream msg;
    if (files.empty()) {
        msg << "no receiver logs at " << logs.string() << ": seeds from the typed examples only";
    } else {
        msg << fromLogs << " windows from " << files.size() << " receiver logs in " << logs.string();
    }
    msg << "; seeds: gps " << gps.count() << ", str2num " << str2num.count() << ", output " << output.count();
    origin << msg.str() << "\n";
    std::cout << msg.str() << "\n";
    return 0;
}
