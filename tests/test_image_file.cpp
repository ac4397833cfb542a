// Flash image files as the emulator reads them: the build's ELF, raw binary
// and Intel HEX give the same flash and the same run; every other file is
// refused at once with the reason and the file's name, however large, and
// without waiting on a FIFO.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "elf_image.h"
#include "hex_text.h"
#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;
const fs::path kDir = VNX_IMAGE_DIR;
constexpr std::uint32_t kFlash = emu::kChipFlashSize;

struct ImageFiles : ::testing::Test {
    fs::path dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kDir / "firmware.hex")) << "no flash image in " << kDir << ": build the arm preset first";
    }
    void TearDown() override
    {
        if (!HasFailure()) fs::remove_all(dir);
    }
    fs::path text(const std::string &name, const std::string &s)
    {
        write_text(dir / name, s);
        return dir / name;
    }
    // The reason load_image gives, or "loaded".
    static std::string why(const fs::path &p)
    {
        try {
            emu::load_image(p, kFlash);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "loaded";
    }
};

TEST_F(ImageFiles, TheBuildsThreeFormatsGiveTheSameFlash)
{
    const emu::FlashImage elf = emu::load_image(kDir / "firmware.elf", kFlash);
    EXPECT_EQ(elf.bytes, read_bytes(kDir / "firmware.bin"))
        << "the image is one piece: no gap for the formats to fill differently";
    EXPECT_TRUE(elf.symbol("_bss_end"));
    for (const char *name : {"firmware.bin", "firmware.hex"}) {
        SCOPED_TRACE(name);
        const emu::FlashImage img = emu::load_image(kDir / name, kFlash);
        EXPECT_EQ(img.bytes, elf.bytes);
        EXPECT_EQ(img.entry, elf.entry);
        EXPECT_TRUE(img.symbols.empty());
    }
}

// An editor that saves HEX text with a byte-order mark leaves it HEX text.
TEST_F(ImageFiles, AHexFileWithAByteOrderMarkIsTheSameImage)
{
    const fs::path bom = text("bom.hex", "\xEF\xBB\xBF" + slurp(kDir / "firmware.hex"));
    EXPECT_EQ(emu::load_image(bom, kFlash).bytes, emu::load_image(kDir / "firmware.hex", kFlash).bytes);
}

// Extended addresses, a gap, a start address, lower-case digits and CR LF.
TEST_F(ImageFiles, HexRecordsPlaceTheirBytesAndGapsReadErased)
{
    std::string hex = hex_record(0x04, 0, {0x00, 0x00}) + hex_record(0x00, 0x0000, {1, 2, 3, 4}) +
                      hex_record(0x00, 0x0010, {5}) + hex_record(0x02, 0, {0x01, 0x00}) +  // segment 0x100: base 0x1000
                      hex_record(0x00, 0x0002, {6, 7}) + hex_record(0x05, 0, {0x00, 0x00, 0x00, 0x40}) +
                      hex_record(0x01, 0, {});
    std::string crlf;
    for (char c : hex) crlf += c == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(std::tolower(c)));
    const emu::FlashImage img = emu::load_image(text("t.hex", crlf), kFlash);
    Bytes want(0x1004, 0xFF);
    for (std::uint8_t i = 0; i < 4; ++i) want[i] = i + 1;
    want[0x10] = 5, want[0x1002] = 6, want[0x1003] = 7;
    EXPECT_EQ(img.bytes, want);
    EXPECT_EQ(img.entry, 0x40u);
}

TEST_F(ImageFiles, FilesThatAreNoImageAreRefusedWithTheReason)
{
    const Bytes elf = read_bytes(kDir / "firmware.elf");
    const std::string ok = hex_record(0x00, 0, {1, 2, 3, 4});
    auto binary = [&](const char *name, const Bytes &b) {
        write_bytes(dir / name, b);
        return dir / name;
    };
    struct Case {
        const char *what;
        std::function<fs::path()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", [&] { return dir / "gone.hex"; }, "cannot read " + (dir / "gone.hex").string() + ": no such file"},
        {"directory", [&] { return dir; }, " is a directory"},
        {"FIFO", [&] { ::mkfifo((dir / "fifo").c_str(), 0600); return dir / "fifo"; }, " is a FIFO"},
        {"device", [] { return fs::path("/dev/zero"); }, " is a device"},
        {"empty", [&] { return text("empty.bin", ""); }, " is empty"},
        {"raw larger than the flash", [&] { return binary("big.bin", Bytes(kFlash + 1, 0xEA)); },
         " is larger than the flash (32 KB)"},
        {"raw filling the flash is fine", [&] { return binary("full.bin", Bytes(kFlash, 0xEA)); },
         "loaded"},
        {"text", [&] { return text("notes.txt", "$GPGGA,120002.00,4501.9807,N\n"); }, " is text but not Intel HEX"},
        {"gzip", [&] { return text("f.gz", "\x1F\x8B\x08" "rest"); }, " is compressed (gzip)"},
        {"truncated ELF", [&] { return binary("cut.elf", Bytes(elf.begin(), elf.begin() + 0x60)); },
         " is a truncated or damaged ELF file"},
        {"HEX checksum", [&] { return text("sum.hex", ok + ":0400100001020304E5\n" + hex_record(1, 0, {})); },
         " line 2: bad checksum 0xE5 (the record's bytes give 0xE2)"},
        {"HEX data beyond the flash",
         [&] { return text("far.hex", ok + hex_record(0x00, 0x7FFE, {1, 2, 3}) + hex_record(1, 0, {})); },
         " line 2: data at 0x00008000 lies outside the 32 KB flash"},
        {"HEX data above the flash by extended address",
         [&] { return text("ext.hex", hex_record(0x04, 0, {0x00, 0x01}) + ok + hex_record(1, 0, {})); },
         " line 2: data at 0x00010000 lies outside the 32 KB flash"},
        {"HEX record type", [&] { return text("type.hex", ok + hex_record(0x06, 0, {1}) + hex_record(1, 0, {})); },
         " line 2: record type 0x06 is not one of Intel HEX's 00 to 05"},
        {"HEX length", [&] { return text("len.hex", ":05000000010203040A\n"); },
         " line 1: the record's length does not match"},
        {"HEX digits", [&] { return text("dig.hex", ok + ":0100000G00\n"); },
         " line 2: a record holds something other than hex digits"},
        {"HEX cut short", [&] { return text("cut.hex", ok); }, " ends without an end-of-file record"},
        {"HEX data twice", [&] { return text("twice.hex", ok + hex_record(0x00, 2, {9}) + hex_record(1, 0, {})); },
         " line 2: data at 0x00000002 is given twice"},
        {"HEX larger than a full flash's", [&] { return text("huge.hex", ":" + std::string(8 * kFlash, '0')); },
         " is larger than the Intel HEX text of a 32 KB flash can be (256 KB)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = c.make();
        const std::string got = why(p);
        EXPECT_NE(got.find(c.reason), std::string::npos) << got;
        if (c.reason != "loaded") {
            EXPECT_NE(got.find(p.string()), std::string::npos) << "names the file: " << got;
        }
    }
}

// The same program from each file runs to the same console bytes.
TEST_F(ImageFiles, EachFormatRunsTheSameOnTheEmulator)
{
    auto run = [](const char *name) { return run_navsim("--image " + (kDir / name).string() + " --seconds 5 --quiet"); };
    const NavsimResult elf = run("firmware.elf");
    ASSERT_EQ(elf.exit_code, 0) << elf.err;
    EXPECT_NE(elf.out.find("point count: "), std::string::npos) << "reports within the first seconds";
    for (const char *name : {"firmware.hex", "firmware.bin"}) {
        SCOPED_TRACE(name);
        const NavsimResult r = run(name);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, elf.out);
    }
}

}  // namespace
