// The live page's server: 127.0.0.1 only. It serves the page's own files,
// the event stream of the run (a Feed) and the controls, which it checks
// before handing them on; every other request is refused.
//
// One thread serves every connection, none of them can hold it: a request
// comes whole within a deadline or its connection goes, a body is no
// larger than a control needs, an event stream is written only as fast as
// its tab takes it, and a stop ends every connection at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "control.h"
#include "feed.h"

namespace live {

struct ServeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fields of a query or a form body ("kind=gps-dropout&seconds=10"),
// %-escapes and '+' decoded; a name given twice counts as first given.
std::map<std::string, std::string> form_fields(std::string_view text);

class Server {
public:
    // Takes a checked control; answers what stands in its way, or "".
    using ControlSink = std::function<std::string(const Control &)>;

    // A request's line and headers, at most (431 beyond).
    static constexpr std::size_t kHeaderMax = 16 * 1024;
    // A request's body, at most (413 beyond): a control's parameters, as
    // a form would send them, fit many times over.
    static constexpr std::size_t kBodyMax = 1024;
    // From a connection's start, or its last answer, until its next request
    // is in whole; a connection that takes longer goes.
    static constexpr std::chrono::seconds kRequestTime{5};
    // An answer not taken by then ends its connection; for an event
    // stream, a tab that has taken nothing that long is gone.
    static constexpr std::chrono::seconds kAnswerTime{10};
    // Event streams at once (503 beyond): far more tabs than anyone opens.
    static constexpr std::size_t kStreamsMax = 256;
    // Connections waiting for a request at once; beyond, the one that has
    // waited longest goes, so a crowd of idle or slow clients never keeps
    // a new one out.
    static constexpr std::size_t kWaitingMax = 256;

    Server(Feed &feed, ControlSink controls);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds 127.0.0.1:port (0: any free one) for this process alone; the
    // port bound. ServeError if it cannot (another process has it).
    int bind(int port);
    // Serves on a thread of its own until stop().
    void start();
    // Ends every connection and the serving thread, at once.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace live
