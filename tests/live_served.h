// navsim --serve as a user starts it, on any free port, for the tests that
// ask the live page.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "navsim_run.h"

class Served {
public:
    explicit Served(const std::string &args)
    {
        static int started = 0;  // each its own standard error
        err_ = scratch_dir("live_served") / ("stderr." + std::to_string(++started));
        std::string cmd = std::string("exec ") + NAVSIM_PATH + " --serve 0 --quiet --console /dev/null " + args + " 2>'" +
                          err_.string() + "'";
        const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        std::smatch m;
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::string e = slurp(err_);
            if (std::regex_search(e, m, std::regex("127\\.0\\.0\\.1:(\\d+)/"))) port_ = std::stoi(m[1].str());
        }
    }
    ~Served()
    {
        if (ended_) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string err() const { return slurp(err_); }

    // Its exit code once it has ended, waiting up to `within`; -1 for a
    // signal that killed it; nullopt while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(5, 0);
        return c;
    }
    // The event stream until `enough` says so (or 10 s pass).
    std::string events(const std::function<bool(const std::string &)> &enough) const
    {
        std::string got;
        auto c = client();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        c.Get("/events", [&](const char *d, std::size_t n) {
            got.append(d, n);
            return !enough(got) && std::chrono::steady_clock::now() < deadline;
        });
        return got;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool ended_ = false;
    std::filesystem::path err_;
};
