#include "run_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "rig.h"

namespace harness {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::string directory_of(const std::string &path)
{
    fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

void check_input(const RunFile &f)
{
    auto st = stat_of(f.path);
    if (!st) throw FileError("cannot read " + f.path + " (" + f.option + "): " + harness::error_text(errno));
    if (S_ISDIR(st->st_mode)) throw FileError(f.path + " (" + f.option + ") is a directory, not a file");
    if (::access(f.path.c_str(), R_OK) != 0) {
        throw FileError("cannot read " + f.path + " (" + f.option + "): " + harness::error_text(errno));
    }
}

void check_output(const RunFile &f)
{
    auto there = stat_of(f.path);
    // Not there is fine (it is made); any other reason (a loop of links, a
    // name too long, no right to look) is the output's failure.
    if (!there && errno != ENOENT) {
        throw FileError("cannot write " + f.path + " (" + f.option + "): " + harness::error_text(errno));
    }
    if (auto st = there) {
        if (S_ISDIR(st->st_mode)) throw FileError(f.path + " (" + f.option + ") is a directory, not a file");
        if (::access(f.path.c_str(), W_OK) != 0) {
            throw FileError("cannot write " + f.path + " (" + f.option + "): " + harness::error_text(errno));
        }
        return;
    }
    const std::string dir = directory_of(f.path);
    auto st = stat_of(dir);
    if (!st) throw FileError("cannot write " + f.path + " (" + f.option + "): there is no directory " + dir);
    if (!S_ISDIR(st->st_mode)) throw FileError("cannot write " + f.path + " (" + f.option + "): " + dir + " is not a directory");
    if (::access(dir.c_str(), W_OK) != 0) {
        throw FileError("cannot write " + f.path + " (" + f.option + ") in " + dir + ": " + harness::error_text(errno));
    }
}

// What makes two names the same file: the inode of one that is there, the
// full path of one still to be made. Devices and pipes are not files one
// can destroy by writing twice: none.
std::optional<std::string> identity(const std::string &path)
{
    if (auto st = stat_of(path)) {
        if (!S_ISREG(st->st_mode)) return std::nullopt;
        return "inode " + std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino);
    }
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return "path " + (ec ? path : p.string());
}

}  // namespace

void check_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs)
{
    for (const auto &f : inputs) check_input(f);
    for (const auto &f : outputs) check_output(f);
    std::vector<std::pair<std::string, const RunFile *>> seen;
    for (const auto &f : inputs) {
        if (auto id = identity(f.path)) seen.emplace_back(*id, &f);
    }
    const std::size_t input_count = seen.size();
    for (const auto &f : outputs) {
        auto id = identity(f.path);
        if (!id) continue;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].first != *id) continue;
            const RunFile &other = *seen[i].second;
            if (i < input_count) {
                throw FileError(f.option + " " + f.path + " is the " + other.option +
                                " file: writing it would destroy the input");
            }
            throw FileError(f.option + " and " + other.option + " are the same file, " + f.path +
                            ": each output needs its own");
        }
        seen.emplace_back(*id, &f);
    }
}

namespace {

bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void write_whole(const std::string &path, const std::string &text)
{
    auto fail = [&](int err) { return FileError("cannot write " + path + ": " + harness::error_text(err)); };
    auto st = stat_of(path);
    if (st && !S_ISREG(st->st_mode)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) throw fail(errno);
        bool ok = write_all(fd, text);
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) throw fail(err);
        return;
    }
    std::string temp = (fs::path(directory_of(path)) / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw fail(errno);
    // A new file gets the mode any other would; a rewritten one keeps its own.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, st ? (st->st_mode & 07777) : (0666 & ~mask));
    bool ok = write_all(fd, text);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw fail(err);
    }
}

InputFile::InputFile(const std::string &path) : path_(path)
{
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw FileError("cannot read " + path + ": " + harness::error_text(errno));
}

InputFile::~InputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char *buf, std::size_t n)
{
    if (woken_) return 0;
    for (;;) {
        if (wake_ >= 0) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw FileError("cannot read " + path_ + ": " + harness::error_text(errno));
            }
            if (p[1].revents & POLLIN) {
                woken_ = true;
                return 0;
            }
        }
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw FileError("cannot read " + path_ + ": " + harness::error_text(errno));
    }
}

}  // namespace harness
