#include <nlohmann/json.hpp>

#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "feed.h"
#include "server.h"

extern char **environ;

namespace live {

namespace {

// The run finds its channel to the server at this descriptor.
constexpr int kChannelFd = 3;
constexpr int kLook = 100;  // ms between looks for signals and restarts
constexpr std::size_t kOutboxMax = 64 * 1024;

std::vector<std::string> own_command_line()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

class Supervisor {
public:
    explicit Supervisor(Feed &feed) : feed_(feed), args_(own_command_line()) {}
    ~Supervisor()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // From the server's threads.
    std::string control(const Control &c);
    // Until a signal has ended the run.
    int run(const std::function<int()> &pending_signal);

private:
    bool spawn();
    // Under the lock. A control line for the run, sent as far as the channel
    // takes it now; false, and nothing queued, when too much waits already.
    bool queue(const std::string &line);
    void flush();
    // False at the channel's end.
    bool read_frames();
    void reap();

    Feed &feed_;
    std::vector<std::string> args_;
    std::mutex mutex_;  // the run's process and channel, and what the page chose
    pid_t pid_ = -1;
    int fd_ = -1;
    bool restart_ = false, running_ = false;
    bool pace_chosen_ = false;
    Pace pace_;
    std::string inbox_;
    // Control lines the run has not taken yet: a run slow to read them never
    // holds up the server that sends them.
    std::string outbox_;
    bool end_seen_ = false;
};

std::string Supervisor::control(const Control &c)
{
    std::lock_guard lock(mutex_);
    if (running_ && !queue(c.line())) return "the run is not taking controls as fast as they come; try again";
    if (!running_ && c.kind != Control::Kind::Restart && c.kind != Control::Kind::SetPace) {
        return "the run has ended: restart it from power-up first";
    }
    if (c.kind == Control::Kind::SetPace) {
        pace_chosen_ = true;
        pace_ = c.pace;
    }
    if (c.kind == Control::Kind::Restart) restart_ = true;
    return "";
}

bool Supervisor::queue(const std::string &line)
{
    if (outbox_.size() + line.size() + 1 > kOutboxMax) return false;
    outbox_ += line;
    outbox_ += '\n';
    flush();
    return true;
}

void Supervisor::flush()
{
    while (fd_ >= 0 && !outbox_.empty()) {
        const ssize_t n = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Full: the main loop sends the rest as the run reads. Gone: its
        // end is read there too.
        if (n <= 0) return;
        outbox_.erase(0, static_cast<std::size_t>(n));
    }
}

bool Supervisor::spawn()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // Away from the descriptor it is to become, so that dup2 clears CLOEXEC.
    const int child = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    if (child < 0) {
        ::close(sv[0]);
        return false;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, child, kChannelFd);
    // Nothing of the server (its sockets) goes into the run.
    posix_spawn_file_actions_addclosefrom_np(&files, kChannelFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    for (auto &a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string channel = "VNX_LIVE_FD=" + std::to_string(kChannelFd);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "VNX_LIVE_FD=", 12) != 0) envp.push_back(*e);
    }
    envp.push_back(channel.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int err = posix_spawn(&pid, "/proc/self/exe", &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(child);
    if (err != 0) {
        ::close(sv[0]);
        std::fprintf(stderr, "navsim: cannot start the run for the live page: %s\n", std::strerror(err));
        return false;
    }
    feed_.begin_run();
    std::lock_guard lock(mutex_);
    pid_ = pid;
    fd_ = sv[0];
    running_ = true;
    end_seen_ = false;
    inbox_.clear();
    outbox_.clear();
    // A restart keeps the pace the page chose.
    if (pace_chosen_) queue(Control{.kind = Control::Kind::SetPace, .pace = pace_}.line());
    return true;
}

bool Supervisor::read_frames()
{
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    inbox_.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = inbox_.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::size_t space = inbox_.find(' ', at);
        if (space == std::string::npos || space > nl) continue;
        std::string kind = inbox_.substr(at, space - at);
        if (kind == frame::kEnd) end_seen_ = true;
        feed_.push(kind, inbox_.substr(space + 1, nl - space - 1));
    }
    inbox_.erase(0, at);
    return true;
}

void Supervisor::reap()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    ::close(fd_);
    fd_ = -1;
    outbox_.clear();
    pid_ = -1;
    running_ = false;
    if (!end_seen_ && !restart_) {
        char why[120];
        if (WIFSIGNALED(status)) {
            std::snprintf(why, sizeof why, "the run ended abruptly (signal %d)", WTERMSIG(status));
        } else {
            std::snprintf(why, sizeof why, "the run ended without its summary (exit code %d)", WEXITSTATUS(status));
        }
        feed_.push(frame::kEnd, nlohmann::json{{"reason", why}, {"summary", ""}, {"check", ""}}.dump());
    }
}

int Supervisor::run(const std::function<int()> &pending_signal)
{
    if (!spawn()) return 1;
    int signal = 0;
    bool forwarded = false;
    for (;;) {
        if (!signal) signal = pending_signal();
        if (signal && !forwarded && pid_ > 0) {
            // Ctrl-C reaches the run from the terminal too; either way it
            // ends as navsim ends on a signal, with its summary.
            ::kill(pid_, signal);
            forwarded = true;
        }
        if (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            {
                std::lock_guard lock(mutex_);
                if (!outbox_.empty()) p.events |= POLLOUT;
            }
            if (::poll(&p, 1, kLook) > 0) {
                if (p.revents & POLLOUT) {
                    std::lock_guard lock(mutex_);
                    flush();
                }
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !read_frames()) reap();
            }
        } else {
            ::poll(nullptr, 0, kLook);
        }
        if (signal && pid_ < 0) return 128 + signal;
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            again = !signal && !running_ && restart_;
            if (again) restart_ = false;
        }
        if (again && !spawn()) return 1;
    }
}

}  // namespace

int serve(const ServeSetup &setup)
{
    Feed feed;
    Supervisor supervisor(feed);
    Server server(feed, [&supervisor](const Control &c) { return supervisor.control(c); });
    int port = 0;
    try {
        port = server.bind(setup.port);
    } catch (const ServeError &e) {
        std::fprintf(stderr, "navsim: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "navsim: live page on http://127.0.0.1:%d/ (Ctrl-C ends)\n", port);
    std::fflush(stderr);
    server.start();
    const int code = supervisor.run(setup.pending_signal);
    server.stop();
    return code;
}

}  // namespace live
