/*
 * Runs one program with fork and exec, waits for it and reports how it ended. The stop signals are
 * blocked before the fork, so one that comes early waits to be read instead of ending this
 * process. The child sets up its output, directory and memory limit, then execs; a failed step
 * sends its errno through a close-on-exec pipe. The parent reads that pipe first, then polls the
 * held signals and the child's pidfd together, and reaps the child last.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace campaign {

namespace {

// The signals held while the child runs, and read from a descriptor: no
// handler, so nothing of this process' state is touched from one.
class HeldSignals {
public:
    HeldSignals()
    {
        sigemptyset(&mask_);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask_, s);
        sigprocmask(SIG_BLOCK, &mask_, &old_);
        fd_ = signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~HeldSignals()
    {
        if (fd_ >= 0) ::close(fd_);
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    int fd() const { return fd_; }
    const sigset_t &old() const { return old_; }
    // Gives 0 when no signal is pending: the descriptor is non-blocking, so the read fails instead
    // of waiting.
    int take()
    {
        signalfd_siginfo si;
        if (::read(fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) return static_cast<int>(si.ssi_signo);
        return 0;
    }

private:
    sigset_t mask_, old_;
    int fd_ = -1;
};

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] void become(const ChildSetup &setup, const sigset_t &mask, int report_fd)
{
    // A blocked mask survives both fork and exec; without this the program would never see the
    // signals passed on to it.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    auto redirect = [](const std::string &path, int target, int flags) {
        if (path.empty()) return true;
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return false;
        const bool ok = ::dup2(fd, target) >= 0;
        ::close(fd);
        return ok;
    };
    // The first failure stops the chain. The files are opened before the chdir, so relative output
    // paths are taken from the caller's directory, not from cwd.
    bool ok = (setup.null_out ? redirect("/dev/null", 1, O_WRONLY) : redirect(setup.out, 1, O_WRONLY | O_CREAT | O_TRUNC)) &&
              redirect(setup.err, 2, O_WRONLY | O_CREAT | O_TRUNC) && (setup.cwd.empty() || ::chdir(setup.cwd.c_str()) == 0);
    if (ok && setup.address_space) {
        const rlimit lim{*setup.address_space, *setup.address_space};
        ok = ::setrlimit(RLIMIT_AS, &lim) == 0;
    }
    if (ok) {
        std::vector<char *> argv;
        for (const std::string &a : setup.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
    }
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

ChildEnd run_child(const ChildSetup &setup)
{
    ChildEnd end;
    HeldSignals held;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        end.started = false;
        return end;
    }
    const pid_t pid = ::fork();
    if (pid == 0) become(setup, held.old(), report[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        end.started = false;
        return end;
    }
    // The exec closes the pipe; an errno on it says the program never ran.
    int err = 0;
    // Blocks until the exec closes the child's end (nothing read) or an errno arrives. This
    // process must have closed its own write end by now, or the end of the pipe would never come.
    end.started = ::read(report[0], &err, sizeof err) != static_cast<ssize_t>(sizeof err);
    ::close(report[0]);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pollfd fds[2] = {{held.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a pidfd (an old kernel) the wait below blocks, signals held.
        if (pidfd < 0) break;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            if (int s = held.take()) {
                end.signal = s;
                ::kill(pid, s);
            }
        }
        if (fds[1].revents & POLLIN) break;
    }
    int status = 0;
    while (::wait4(pid, &status, 0, &end.usage) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    // Catches a signal that came after the loop; the child is already reaped, so it is only
    // reported.
    if (!end.signal) end.signal = held.take();
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    end.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return end;
}

}  // namespace campaign
