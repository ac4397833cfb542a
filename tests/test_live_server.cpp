// The live page's server under load and at its limits: whatever other
// clients on the loopback do (many tabs, slow clients, a huge body), the
// page and a control answer within a second; what a request may be is
// bounded; the port is this navsim's alone; a stop ends every connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "live_served.h"
#include "server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A client's end of one connection to the server.
class Peer {
public:
    explicit Peer(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(Peer &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Peer &operator=(Peer &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }

    // All of it; false when the server would not take it.
    bool send(std::string_view text)
    {
        while (fd_ >= 0 && !text.empty()) {
            const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }

    // What comes until `enough` says so, the server ends the connection
    // (then `ended`) or the deadline passes.
    std::string read(const std::function<bool(const std::string &)> &enough, Clock::time_point deadline,
                     bool *ended = nullptr)
    {
        std::string got;
        if (ended) *ended = false;
        char buf[65536];
        while (fd_ >= 0 && !enough(got)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (ended) *ended = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Whether the server ends the connection by the deadline; what it
    // sends meanwhile is read and dropped.
    bool ended_by(Clock::time_point deadline)
    {
        bool ended = false;
        read([](const std::string &) { return false; }, deadline, &ended);
        return ended;
    }

private:
    int fd_ = -1;
};

// A whole answer: its head and as much body as its length says.
bool whole(const std::string &got)
{
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = got.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = head.find("\r\ncontent-length:");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return got.size() >= end + 4 + length;
}

int status_of(const std::string &answer)
{
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

struct Answer {
    int status = 0;  // 0: no answer in time
    std::string text;
    Clock::duration took{};
    bool ended = false;  // the server ended the connection after it
};

// One request on a connection of its own, its answer waited for up to `within`.
Answer ask(int port, const std::string &request, Clock::duration within = 1s)
{
    Answer a;
    const auto t0 = Clock::now();
    Peer p(port);
    if (!p.connected() || !p.send(request)) return a;
    a.text = p.read(whole, t0 + within, &a.ended);
    a.took = Clock::now() - t0;
    if (whole(a.text)) a.status = status_of(a.text);
    return a;
}

std::string request(int port, const std::string &method, const std::string &target, const std::string &more = "")
{
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more + "\r\n";
}

// A figure of /proc/PID/status in KiB: VmRSS, VmHWM.
long kib(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

std::string ms(Clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

TEST(LiveForm, FieldsAreDecodedAndTheFirstOfANameCounts)
{
    struct Case {
        const char *text;
        std::map<std::string, std::string> fields;
    };
    const Case cases[] = {
        {"", {}},
        {"x=5", {{"x", "5"}}},
        {"kind=gps%2ddropout&seconds=1%30", {{"kind", "gps-dropout"}, {"seconds", "10"}}},
        {"x=1&x=2", {{"x", "1"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"x&&y=", {{"x", ""}, {"y", ""}}},
        {"x=%zz%4", {{"x", "%zz%4"}}},  // a broken escape is kept as written, for the control's check to refuse
        {"x=%00", {{"x", std::string(1, '\0')}}},
    };
    for (const Case &c : cases) EXPECT_EQ(live::form_fields(c.text), c.fields) << c.text;
}

TEST(LiveServerLimits, RequestsBeyondWhatThePageNeedsAreRefused)
{
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const int port = s.port();
    const std::string big(2000, 'x');
    struct Case {
        const char *what;
        std::string request;
        int status;
        bool ends;  // the server ends the connection after its answer
    };
    const Case cases[] = {
        {"headers over the limit", request(port, "GET", "/", "X-Big: " + std::string(20000, 'a') + "\r\n"), 431, true},
        {"a body over the limit, by its length",
         request(port, "POST", "/api/pause", "Content-Length: 2000\r\n") + big, 413, true},
        // A body without a length is capped as it comes, never buffered whole.
        {"a body over the limit, in chunks",
         request(port, "POST", "/api/pause", "Transfer-Encoding: chunked\r\n") + "7d0\r\n" + big + "\r\n0\r\n\r\n", 413,
         true},
        {"a form within the limit is read",
         request(port, "POST", "/api/pace",
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\nConnection: close\r\n") +
             "x=3",
         200, true},
        {"not HTTP", "HELLO\r\n\r\n", 400, true},
        {"HTTP/1.0 asks once", "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 200, true},
        {"HTTP/1.1 keeps its connection", request(port, "GET", "/style.css"), 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer p(port);
        ASSERT_TRUE(p.connected());
        p.send(c.request);
        const auto t0 = Clock::now();
        const std::string answer = p.read(whole, t0 + 2s);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(p.ended_by(Clock::now() + (c.ends ? 2s : 300ms)), c.ends);
    }
}

TEST(LiveServerLimits, StreamsBeyondTheLimitAreRefusedAndATabThatLeavesFreesItsPlace)
{
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const int port = s.port();
    auto has_hello = [](const std::string &g) { return g.find("event: hello") != std::string::npos; };
    std::vector<Peer> tabs;
    for (std::size_t i = 0; i < live::Server::kStreamsMax; ++i) {
        Peer &t = tabs.emplace_back(port);
        ASSERT_TRUE(t.connected());
        t.send(request(port, "GET", "/events"));
    }
    for (Peer &t : tabs) {
        const std::string got = t.read(has_hello, Clock::now() + 5s);
        ASSERT_EQ(status_of(got), 200) << got.substr(0, 200);
        ASSERT_TRUE(has_hello(got));
    }
    const Answer beyond = ask(port, request(port, "GET", "/events"), 2s);
    EXPECT_EQ(beyond.status, 503) << beyond.text;
    EXPECT_NE(beyond.text.find("tabs open already"), std::string::npos) << beyond.text;

    tabs.pop_back();  // a tab closes
    bool served = false;
    for (const auto until = Clock::now() + 2s; !served && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        Peer t(port);
        t.send(request(port, "GET", "/events"));
        served = status_of(t.read(has_hello, Clock::now() + 1s)) == 200;
    }
    EXPECT_TRUE(served) << "the place of a tab that closed was not free again";
}

TEST(LiveServerLimits, ACrowdOfIdleConnectionsMakesRoomForANewOne)
{
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const int port = s.port();
    constexpr std::size_t kMore = 20;
    std::vector<Peer> idle;
    for (std::size_t i = 0; i < live::Server::kWaitingMax + kMore; ++i) {
        ASSERT_TRUE(idle.emplace_back(port).connected());
    }
    const Answer page = ask(port, request(port, "GET", "/"));
    EXPECT_EQ(page.status, 200);
    // Those that waited longest went, long before their time was up; the
    // newest stay.
    const auto by = Clock::now() + 1s;
    std::size_t ended = 0;
    for (std::size_t i = 0; i < kMore + 1; ++i) ended += idle[i].ended_by(by);
    EXPECT_EQ(ended, kMore + 1);
    EXPECT_FALSE(idle.back().ended_by(Clock::now() + 200ms));
}

TEST(LiveServerLoad, ThePageAndAControlAnswerWithinASecondWhateverOtherClientsDo)
{
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const int port = s.port();
    const long peak_before = kib(s.pid(), "VmHWM");
    std::atomic<bool> done{false};

    // 200 tabs, each reading its event stream.
    constexpr std::size_t kTabs = 200;
    std::vector<Peer> tabs;
    std::vector<std::string> seen(kTabs);
    for (std::size_t i = 0; i < kTabs; ++i) {
        tabs.emplace_back(port).send(request(port, "GET", "/events"));
    }
    std::thread tabs_read([&] {
        std::vector<pollfd> fds;
        for (const Peer &t : tabs) fds.push_back({t.fd(), POLLIN, 0});
        char buf[65536];
        while (!done) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < kTabs; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    fds[i].fd = -1;  // ended; told by what it saw
                    continue;
                }
                if (seen[i].size() < 8192) seen[i].append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 8192)));
            }
        }
    });

    // 16 slow clients: a header line every 2 s, and again from the start as
    // soon as the server drops one.
    constexpr int kSlow = 16;
    int dropped = 0;
    Clock::duration longest_slow{};
    std::thread slow([&] {
        struct Client {
            Peer peer;
            Clock::time_point since;
        };
        auto begin = [&] {
            Client c{Peer(port), Clock::now()};
            c.peer.send("GET / HTTP/1.1\r\n");
            return c;
        };
        std::vector<Client> clients;
        for (int i = 0; i < kSlow; ++i) clients.push_back(begin());
        auto next_line = Clock::now() + 2s;
        while (!done) {
            std::vector<pollfd> fds;
            for (const Client &c : clients) fds.push_back({c.peer.fd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 50);
            const bool line_due = Clock::now() >= next_line;
            if (line_due) next_line += 2s;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                char buf[4096];
                bool gone = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                            ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
                if (!gone && line_due) gone = !clients[i].peer.send("X-Slow: " + std::to_string(i) + "\r\n");
                if (!gone) continue;
                ++dropped;
                longest_slow = std::max(longest_slow, Clock::now() - clients[i].since);
                clients[i] = begin();
            }
        }
    });

    // 400 MB of body, streamed as fast as the server takes it, until it answers.
    constexpr std::uint64_t kBig = 400ull << 20;
    int big_status = 0;
    std::uint64_t big_sent = 0;
    std::thread big([&] {
        Peer p(port);
        p.send(request(port, "POST", "/api/pause",
                       "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBig) + "\r\n"));
        const std::string zeros(64 * 1024, '\0');
        std::string answer;
        while (!done && !whole(answer)) {
            pollfd fd{p.fd(), static_cast<short>(POLLIN | (big_sent < kBig ? POLLOUT : 0)), 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            if (fd.revents & POLLIN) {
                char buf[4096];
                const ssize_t n = ::recv(p.fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
            } else if (fd.revents & POLLOUT) {
                const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), kBig - big_sent));
                const ssize_t n = ::send(p.fd(), zeros.data(), part, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) break;
                if (n > 0) big_sent += static_cast<std::uint64_t>(n);
            } else {
                break;
            }
        }
        big_status = status_of(answer);
    });

    // Through it all, and past the time a slow client may take over its
    // request: the page and a control, each on a connection of its own.
    int probes = 0;
    Clock::duration slowest{};
    std::vector<std::string> failed;
    for (const auto until = Clock::now() + live::Server::kRequestTime + 2s; Clock::now() < until; ++probes) {
        const Answer page = ask(port, request(port, "GET", "/"));
        const Answer control = ask(port, request(port, "POST", "/api/pace?x=2"));
        if (page.status != 200 || page.text.find("<title>navsim live") == std::string::npos) {
            failed.push_back("GET / after " + ms(page.took) + ": " + page.text.substr(0, 80));
        }
        if (control.status != 200) failed.push_back("POST /api/pace after " + ms(control.took) + ": " + control.text);
        slowest = std::max({slowest, page.took, control.took});
        std::this_thread::sleep_for(100ms);
    }
    done = true;
    tabs_read.join();
    slow.join();
    big.join();

    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << 2 * probes << " failed; the first: " << failed.front();
    EXPECT_LT(slowest, 1s) << "the slowest answer took " << ms(slowest);
    std::size_t streaming = 0;
    for (const std::string &t : seen) {
        streaming += status_of(t) == 200 && t.find("event: hello") != std::string::npos;
    }
    EXPECT_EQ(streaming, kTabs) << "tabs that got their stream";
    EXPECT_GE(dropped, kSlow) << "slow clients dropped";
    EXPECT_LT(longest_slow, live::Server::kRequestTime + 1s) << "a slow client held on for " << ms(longest_slow);
    EXPECT_EQ(big_status, 413) << "after " << big_sent << " bytes of body";
    const long peak_after = kib(s.pid(), "VmHWM");
    EXPECT_LT(peak_after - peak_before, 64 * 1024) << "peak RSS " << peak_before << " -> " << peak_after << " KiB";
    std::printf("[ measures ] %d probes, slowest %s; peak RSS %ld -> %ld KiB; %d slow clients dropped, the longest "
                "held %s; 413 after %llu bytes of body\n",
                probes, ms(slowest).c_str(), peak_before, peak_after, dropped, ms(longest_slow).c_str(),
                static_cast<unsigned long long>(big_sent));
}

TEST(LiveServerPort, NoOtherProcessCanShareThePort)
{
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const std::string port = std::to_string(s.port());
    // Another navsim is told, as on a port in use; `timeout` bounds it had it
    // been let in.
    const NavsimResult other =
        run_command(std::string("timeout 10 ") + NAVSIM_PATH + " --serve " + port + " --quiet --console /dev/null");
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("cannot serve the live page on 127.0.0.1:" + port + " (is the port in use?"),
              std::string::npos)
        << other.err;
    // Nor can any socket that asks to share it: with SO_REUSEPORT on both,
    // the kernel would split the page's connections between them.
    for (const bool reuse_port : {true, false}) {
        SCOPED_TRACE(reuse_port ? "SO_REUSEPORT" : "SO_REUSEADDR");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(s.port()));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
        const int err = errno;
        ::close(fd);
        EXPECT_EQ(bound, -1);
        EXPECT_EQ(err, EADDRINUSE);
    }
    EXPECT_EQ(ask(s.port(), request(s.port(), "GET", "/")).status, 200);
}

// A signal to the serving navsim ends it, and with it every connection,
// however far each is: a request still trickling in, a tab's stream, an
// idle connection kept for the next request.
class LiveServerStop : public ::testing::TestWithParam<int> {};

TEST_P(LiveServerStop, EndsEveryConnectionWithinASecond)
{
    const int signo = GetParam();
    Served s("--pace 1 --seconds 3600");
    ASSERT_NE(s.port(), 0);
    const int port = s.port();

    Peer trickling(port);
    trickling.send("GET / HTTP/1.1\r\n");
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        for (int i = 0; trickle && trickling.send("X-" + std::to_string(i) + ": 1\r\n"); ++i) {
            std::this_thread::sleep_for(100ms);
        }
    });
    Peer tab(port);
    tab.send(request(port, "GET", "/events"));
    EXPECT_NE(tab.read([](const std::string &g) { return g.find("event: hello") != std::string::npos; },
                       Clock::now() + 5s)
                  .find("event: hello"),
              std::string::npos);
    Peer idle(port);
    idle.send(request(port, "GET", "/"));
    EXPECT_EQ(status_of(idle.read(whole, Clock::now() + 2s)), 200);
    std::this_thread::sleep_for(300ms);

    const auto t0 = Clock::now();
    ASSERT_EQ(::kill(s.pid(), signo), 0);
    const std::optional<int> code = s.wait_exit(10s);
    const auto took = Clock::now() - t0;
    trickle = false;
    trickler.join();
    EXPECT_EQ(code, 128 + signo);
    EXPECT_LT(took, 1s) << "navsim took " << ms(took) << " to end";
    for (Peer *p : {&trickling, &tab, &idle}) EXPECT_TRUE(p->ended_by(t0 + 1s));
    std::printf("[ measures ] signal %d: navsim ended %s after it\n", signo, ms(took).c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveServerStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

namespace {

// A run paused from the page still ends at a signal, as a running one does:
// the pause waits on the page and on the signals alike.
TEST(LiveServerStop, APausedRunEndsAtASignalWithinASecond)
{
    Served s("--pace 1 --seconds 3600");
    // The run must be under way to take the control.
    s.events([](const std::string &g) { return g.find("event: state") != std::string::npos; });
    auto c = s.client();
    auto r = c.Post("/api/pause");
    ASSERT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) + " " + r->body : "no answer");
    const std::string paused = s.events([](const std::string &g) { return g.find("\"paused\":true") != std::string::npos; });
    ASSERT_NE(paused.find("\"paused\":true"), std::string::npos);
    const auto t0 = Clock::now();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    const std::optional<int> code = s.wait_exit(10s);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(code, 128 + SIGTERM) << s.err();
    EXPECT_LT(took, 1s) << "navsim took " << ms(took) << " to end";
}

}  // namespace
