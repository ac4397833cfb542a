// vecsum on files as users hand it them: the build's three formats checked
// and corrected in place, and every file it must not or cannot correct
// refused with its exit code and reason, the file left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "hex_text.h"
#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;
const fs::path kDir = VNX_IMAGE_DIR;
constexpr std::size_t kFlash = 32 * 1024;

NavsimResult vecsum(const std::string &args) { return run_command(std::string(VECSUM_PATH) + " " + args); }

std::uint32_t u32(const Bytes &b, std::size_t off)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void put32(Bytes &b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

struct Vecsum : ::testing::Test {
    fs::path dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    Bytes bin, elf, hex, bad_bin, bad_elf, bad_hex;
    std::size_t elf_vectors = 0;  // the file offset of address 0 in the ELF

    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kDir / "firmware.hex")) << "no flash image in " << kDir << ": build the arm preset first";
        bin = read_bytes(kDir / "firmware.bin");
        elf = read_bytes(kDir / "firmware.elf");
        hex = read_bytes(kDir / "firmware.hex");
        const std::uint32_t phoff = u32(elf, 28);
        ASSERT_EQ(u32(elf, phoff + 12), 0u) << "the first segment loads at 0";
        elf_vectors = u32(elf, phoff + 4);
        // The word at 0x14 cleared in each, and in HEX its record's checksum kept right.
        bad_bin = bin, bad_elf = elf;
        put32(bad_bin, 0x14, 0);
        put32(bad_elf, elf_vectors + 0x14, 0);
        std::string text(hex.begin(), hex.end());
        auto record = [](const Bytes &b) {  // without its line end, which the build writes as CR LF
            std::string r = hex_record(0x00, 0x10, Bytes(b.begin() + 0x10, b.begin() + 0x20));
            return r.substr(0, r.size() - 1);
        };
        const std::size_t at = text.find(record(bin));
        ASSERT_NE(at, std::string::npos) << "a record holds 0x10 to 0x1F";
        text.replace(at, record(bin).size(), record(bad_bin));
        bad_hex.assign(text.begin(), text.end());
    }
    void TearDown() override
    {
        if (!HasFailure()) fs::remove_all(dir);
    }
    fs::path file(const std::string &name, const Bytes &b)
    {
        write_bytes(dir / name, b);
        return dir / name;
    }
    fs::path file(const std::string &name, const std::string &s) { return file(name, Bytes(s.begin(), s.end())); }
    std::string word() const
    {
        char w[11];
        std::snprintf(w, sizeof w, "0x%08X", u32(bin, 0x14));
        return w;
    }
};

TEST_F(Vecsum, ChecksAndFixesEachFormatInPlace)
{
    struct Case {
        const char *name;
        Bytes good, bad;
    };
    const Case cases[] = {
        {"f.bin", bin, bad_bin},
        {"f.elf", elf, bad_elf},
        {"f.hex", hex, bad_hex},
        // 0x14 to 0x17 across two records: 0x00..0x15 and 0x16..0x2B.
        {"split.hex", [&] { auto s = to_hex(bin, 22); return Bytes(s.begin(), s.end()); }(),
         [&] { auto s = to_hex(bad_bin, 22); return Bytes(s.begin(), s.end()); }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file(c.name, c.good);
        auto r = vecsum(p.string());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("vector checksum " + word() + " is valid"), std::string::npos) << r.out;
        r = vecsum("--fix " + p.string());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_bytes(p), c.good) << "a valid image is not written";

        file(c.name, c.bad);
        r = vecsum(p.string());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.out.find("the word at 0x14 should be " + word()), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(p), c.bad);
        r = vecsum("--fix " + p.string());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("vector checksum set to " + word()), std::string::npos) << r.out;
        EXPECT_EQ(read_bytes(p), c.good) << "only the word (and in HEX its record's checksum) changed";
        EXPECT_EQ(vecsum(p.string()).exit_code, 0);
    }
}

TEST_F(Vecsum, RefusesWhatItCannotCheckOrFixAndLeavesTheFile)
{
    auto hex_text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
    struct Case {
        const char *what;
        std::function<std::string()> args;  // made when the case runs
        int exit_code;
        std::vector<std::string> words;
        const char *shell = "";  // run before vecsum
    };
    Bytes no_segment = bad_elf, in_headers = bad_elf;
    in_headers[u32(elf, 28) + 4] = 0, in_headers[u32(elf, 28) + 5] = 0;  // p_offset 0: 0x14 would be in the ELF header
    put32(no_segment, u32(elf, 28), 0);                                    // PT_NULL: nothing loads at 0
    Bytes oversize = bad_bin;
    oversize.resize(kFlash + 1, 0xFF);
    const std::string gap = hex_record(0x00, 0, Bytes(bad_bin.begin(), bad_bin.begin() + 0x14)) +
                            hex_record(0x00, 0x18, Bytes(bad_bin.begin() + 0x18, bad_bin.begin() + 0x20)) +
                            hex_record(0x01, 0, {});
    std::string bad_sum = hex_text(hex);
    bad_sum[bad_sum.find('\n') + 10] ^= 1;  // a data digit of the second record
    const Case cases[] = {
        {"no arguments", [] { return std::string(); }, 2, {"no image file given; see --help"}},
        {"two files", [&] { return file("a.bin", bin).string() + " " + file("b.bin", bin).string(); }, 2,
         {"more than one image", "see --help"}},
        {"unknown option", [&] { return "--frob " + file("a.bin", bin).string(); }, 2,
         {"unknown option --frob; see --help"}},
        {"missing", [&] { return "--fix " + (dir / "gone.bin").string(); }, 1, {"cannot read", "gone.bin: no such file"}},
        {"directory", [&] { return "--fix " + dir.string(); }, 1, {"is a directory"}},
        {"FIFO", [&] { ::mkfifo((dir / "fifo").c_str(), 0600); return "--fix " + (dir / "fifo").string(); }, 1,
         {"fifo is a FIFO"}},
        {"device", [] { return std::string("--fix /dev/zero"); }, 1, {"/dev/zero is a device"}},
        {"larger than the flash", [&] { return "--fix " + file("big.bin", oversize).string(); }, 1,
         {"big.bin is larger than the flash (32 KB)"}},
        {"too short", [&] { return file("short.bin", Bytes(16, 0xEA)).string(); }, 1, {"too short for a vector table"}},
        {"text", [&] { return file("notes.txt", std::string("vector table\n")).string(); }, 1, {"text but not Intel HEX"}},
        {"ELF without a segment at 0x14", [&] { return "--fix " + file("none.elf", no_segment).string(); }, 1,
         {"none.elf has no loadable segment holding 0x00000014"}},
        {"ELF that would be written in its header", [&] { return "--fix " + file("hdr.elf", in_headers).string(); }, 1,
         {"hdr.elf: the bytes at 0x00000014 lie in the ELF headers"}},
        {"HEX without the word", [&] { return "--fix " + file("gap.hex", gap).string(); }, 1,
         {"gap.hex has no data record for 0x00000014"}},
        {"HEX checksum", [&] { return "--fix " + file("sum.hex", bad_sum).string(); }, 1, {"sum.hex line 2: bad checksum"}},
        {"read-only", [&] {
             auto p = file("ro.bin", bad_bin);
             fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return "--fix " + p.string();
         }, 1, {"cannot write", "ro.bin"}},
        // Files may not grow past 512 bytes: the write at 0x1014 fails.
        {"write error", [&] { return "--fix " + file("full.elf", bad_elf).string(); }, 1, {"cannot write", "full.elf"},
         "trap '' XFSZ; ulimit -f 1; "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string args = c.args();
        std::vector<std::pair<fs::path, Bytes>> before;
        for (const auto &e : fs::directory_iterator(dir)) {
            if (e.is_regular_file()) before.emplace_back(e.path(), read_bytes(e.path()));
        }
        const NavsimResult r = run_command(c.shell + std::string(VECSUM_PATH) + " " + args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        for (const auto &w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << " in: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        for (const auto &[p, b] : before) EXPECT_EQ(read_bytes(p), b) << p << " unchanged";
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

TEST_F(Vecsum, HelpSaysWhatItReadsAndItsExitCodes)
{
    const NavsimResult r = vecsum("--help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char *w : {"--fix", "ELF, Intel HEX or a raw binary", "Exit codes"}) {
        EXPECT_NE(r.out.find(w), std::string::npos) << w;
    }
}

}  // namespace
