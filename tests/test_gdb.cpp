// The real debugger against the emulator's stub: gdb-multiarch in batch
// mode, attached to navsim --target arm --gdb on a port of its own, with the
// flash image's ELF for the symbols and the source lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "navsim_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kElf = fs::path(VNX_IMAGE_DIR) / "firmware.elf";

// navsim in the background, serving gdb; its standard error in a file.
class Navsim {
public:
    Navsim(const fs::path &dir, const std::string &args) : err_(dir / "navsim.err")
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string cmd = std::string("exec ") + NAVSIM_PATH + " --target arm --gdb 0 " + args + " 2>'" +
                              err_.string() + "' >/dev/null";
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~Navsim()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The port it listens on, once it says so.
    int port()
    {
        for (int i = 0; i < 500; ++i) {
            std::smatch m;
            std::string e = slurp(err_);
            if (std::regex_search(e, m, std::regex("gdb server on 127\\.0\\.0\\.1:([0-9]+)"))) return std::stoi(m[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Waits for it to end; its exit code.
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return slurp(err_); }

private:
    fs::path err_;
    pid_t pid_ = -1;
};

struct Gdb : ::testing::Test {
    fs::path dir;

    void SetUp() override
    {
        if (std::system("command -v gdb-multiarch >/dev/null") != 0) GTEST_SKIP() << "gdb-multiarch is not installed";
        ASSERT_TRUE(fs::exists(kElf)) << "no flash image: build the arm preset first";
        dir = scratch_dir(std::string("gdb_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove_all(dir); }

    // gdb in batch mode with these commands; `interrupt_after` sends it
    // Ctrl-C (SIGINT, which it forwards to the target) after that long.
    std::string gdb(int port, const std::string &commands, double interrupt_after = 0)
    {
        const fs::path script = dir / "commands.gdb", out = dir / "gdb.out";
        std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote :" << port << "\n" << commands;
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string cmd = "exec gdb-multiarch -nx -batch -x '" + script.string() + "' '" + kElf.string() + "' >'" +
                              out.string() + "' 2>&1";
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (interrupt_after > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(interrupt_after));
            ::kill(pid, SIGINT);
        }
        ::waitpid(pid, nullptr, 0);
        return slurp(out);
    }
};

TEST_F(Gdb, BreaksInTheGuidanceAndFinishesWithTheIndex)
{
    Navsim sim(dir, "--seconds 30 --quiet --console /dev/null");
    int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    std::string out = gdb(port, "info registers cpsr\n"
                                "break crossTrack\n"
                                "continue\n"
                                "bt\n"
                                "info registers cpsr\n"
                                "finish\n"
                                "list crossTrack\n"
                                "kill\n");
    EXPECT_NE(out.find("Breakpoint 1, crossTrack"), std::string::npos) << out;
    EXPECT_NE(out.find("in main"), std::string::npos) << "backtrace through main\n" << out;
    // Reset state at the first instruction: Supervisor, interrupts masked;
    // in the guidance: System mode (0x1f).
    std::vector<unsigned long> cpsr;
    std::regex reg("cpsr +0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), reg); it != std::sregex_iterator(); ++it) {
        cpsr.push_back(std::stoul((*it)[1], nullptr, 16));
    }
    ASSERT_EQ(cpsr.size(), 2u) << out;
    EXPECT_EQ(cpsr[0], 0xD3u) << out;
    EXPECT_EQ(cpsr[1] & 0x1F, 0x1Fu) << out;
    EXPECT_EQ(cpsr[1] & 0x80, 0u) << "interrupts enabled after start-up\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Value returned is \\$[0-9]+ = 1"))) << "the first fix lies on waypoint 0: index 1 next\n" << out;
    EXPECT_NE(out.find("int crossTrack(float heading"), std::string::npos) << "source lines\n" << out;
    EXPECT_EQ(sim.wait(), 0) << "killed by the debugger, the run ends with its summary\n" << sim.err();
    EXPECT_NE(sim.err().find("killed by the debugger"), std::string::npos) << sim.err();
}

TEST_F(Gdb, WatchpointStopsInTheGuidanceAndStepsFollowTheCode)
{
    Navsim sim(dir, "--seconds 30 --quiet --console /dev/null");
    int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    // The first write is start-up's clearing of the zero-initialised data;
    // the second is the guidance's.
    std::string out = gdb(port, "watch dHead\n"
                                "continue\n"
                                "bt 1\n"
                                "continue\n"
                                "bt 1\n"
                                "delete\n"
                                "break *crossTrack\n"
                                "continue\n"
                                "x/3i $pc\n"
                                "stepi\n"
                                "p/x $pc\n"
                                "stepi\n"
                                "p/x $pc\n"
                                "x/8wx 0\n"
                                "kill\n");
    EXPECT_NE(out.find("atchpoint 1: dHead"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("#0 +(0x[0-9a-f]+ in )?Reset_Handler"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("#0 +(0x[0-9a-f]+ in )?crossTrack"))) << out;
    // The function's first instructions do not branch: each step is the
    // next one the disassembly shows.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("=> 0x([0-9a-f]+)[^\\n]*\\n +0x([0-9a-f]+)[^\\n]*\\n +0x([0-9a-f]+)")))
        << out;
    const unsigned long second = std::stoul(m[2], nullptr, 16), third = std::stoul(m[3], nullptr, 16);
    std::vector<unsigned long> pcs;
    std::regex pc("\\$[0-9]+ = 0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc); it != std::sregex_iterator(); ++it) {
        pcs.push_back(std::stoul((*it)[1], nullptr, 16));
    }
    ASSERT_EQ(pcs.size(), 2u) << out;
    EXPECT_EQ(pcs[0], second) << out;
    EXPECT_EQ(pcs[1], third) << out;
    // The vector table: eight words that add up to zero.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("0x0[^:]*:\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s*\\n"
                                                     "0x10[^:]*:\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)")))
        << out;
    std::uint32_t sum = 0;
    for (int i = 1; i <= 8; ++i) sum += static_cast<std::uint32_t>(std::stoul(m[i], nullptr, 16));
    EXPECT_EQ(sum, 0u);
}

TEST_F(Gdb, TimeStandsStillWhileHaltedAndCtrlCInterrupts)
{
    Navsim sim(dir, "--seconds 100000 --soak --quiet --console /dev/null");
    int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    std::string out = gdb(port,
                          "continue\n"
                          "monitor time\n"
                          "shell sleep 1\n"
                          "monitor time\n"
                          "kill\n",
                          1.5);
    EXPECT_NE(out.find("SIGINT"), std::string::npos) << out;
    std::smatch m;
    std::regex time("simulated time ([0-9.]+) s, cycle ([0-9]+)");
    auto first = std::sregex_iterator(out.begin(), out.end(), time);
    ASSERT_NE(first, std::sregex_iterator()) << out;
    auto second = std::next(first);
    ASSERT_NE(second, std::sregex_iterator()) << out;
    EXPECT_EQ((*first)[2], (*second)[2]) << "the clock moved while the target was halted";
    EXPECT_GT(std::stod((*first)[1]), 1.0) << "it ran before the interrupt";
}

TEST_F(Gdb, ARunDebuggedAndDetachedGivesTheBytesOfARunWithout)
{
    const fs::path with = dir / "with.txt", without = dir / "without.txt";
    const fs::path with_csv = dir / "with.csv", without_csv = dir / "without.csv";
    auto plain = run_navsim("--target arm --seconds 40 --quiet --console " + without.string() + " --steering " +
                            without_csv.string());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    Navsim sim(dir, "--seconds 40 --quiet --console " + with.string() + " --steering " + with_csv.string());
    int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    std::string out = gdb(port, "break crossTrack\n"
                                "continue\n"
                                "continue\n"
                                "stepi\n"
                                "shell sleep 0.5\n"
                                "delete\n"
                                "detach\n");
    EXPECT_NE(out.find("Breakpoint 1, crossTrack"), std::string::npos) << out;
    EXPECT_EQ(sim.wait(), 0) << sim.err();
    EXPECT_TRUE(slurp(with) == slurp(without)) << "console bytes differ";
    EXPECT_EQ(slurp(with_csv), slurp(without_csv));
}

}  // namespace

namespace {

TEST_F(Gdb, LoadWritesTheFlashAndResetChecksTheVectorsAsTheBootLoaderDoes)
{
    Navsim sim(dir, "--seconds 20 --quiet --console " + (dir / "console.txt").string());
    int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    std::string out = gdb(port, "load\n"
                                "monitor reset\n"
                                "set {unsigned int}0x14 = 0x12345678\n"
                                "monitor reset\n"
                                "x/1wx 0x14\n"
                                "monitor stacks\n"
                                "kill\n");
    EXPECT_NE(out.find("Transfer rate"), std::string::npos) << "the sections went into flash\n" << out;
    EXPECT_NE(out.find("the core starts again from the reset vector"), std::string::npos) << out;
    EXPECT_NE(out.find("the boot loader does not start this image"), std::string::npos) << out;
    EXPECT_NE(out.find("0x12345678"), std::string::npos) << out;
    EXPECT_NE(out.find("System stack: deepest use"), std::string::npos) << out;
}

}  // namespace
