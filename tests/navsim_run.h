// Runs the navsim binary as users do: one process, one power-up; and
// other built tools the same way.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

struct NavsimResult {
    int exit_code = -1;
    std::string out, err;
};

inline std::string slurp(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch folder for one test's files.
inline std::filesystem::path scratch_dir(const std::string &name)
{
    auto d = std::filesystem::temp_directory_path() / ("vnx_" + name + "_" + std::to_string(::getpid()));
    // A folder of this name that is already there the first time this
    // process asks for it was left by an earlier process with the same pid
    // (a failed test keeps its files): its files are not this test's.
    static std::set<std::string> asked;
    if (asked.insert(name).second) std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// Runs a shell command line; its standard output and error as text.
inline NavsimResult run_command(const std::string &cmdline)
{
    auto d = scratch_dir("navsim_io");
    const auto out = d / "stdout", err = d / "stderr";
    std::string cmd = cmdline + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    NavsimResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    std::filesystem::remove_all(d);
    return r;
}

#ifdef NAVSIM_PATH
inline NavsimResult run_navsim(const std::string &args) { return run_command(std::string(NAVSIM_PATH) + " " + args); }
#endif
