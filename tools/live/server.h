// The live page's server: 127.0.0.1 only. It serves the page's own files,
// the event stream of the run (a Feed) and the controls, which it checks
// before handing them on; every other request is refused.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "control.h"
#include "feed.h"

namespace live {

struct ServeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
public:
    // Takes a checked control; answers what stands in its way, or "".
    using ControlSink = std::function<std::string(const Control &)>;

    Server(Feed &feed, ControlSink controls);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds 127.0.0.1:port (0: any free one); the port bound. ServeError if
    // it cannot.
    int bind(int port);
    // Serves on a thread of its own until stop().
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace live
