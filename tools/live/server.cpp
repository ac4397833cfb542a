#include "server.h"

#include <httplib.h>

#include <array>

#include "page_files.h"

namespace live {

namespace {

// A tab's stream wakes this often when nothing happens, to find out
// whether the tab is still there.
constexpr std::chrono::milliseconds kStreamWait{1000};
// Streams and controls of a few tabs at once.
constexpr std::size_t kThreads = 16;

void refuse(httplib::Response &res, int status, const std::string &why)
{
    res.status = status;
    res.set_content("navsim: " + why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct Server::Impl {
    Feed &feed;
    ControlSink controls;
    httplib::Server http;
    int port = 0;

    Impl(Feed &f, ControlSink c) : feed(f), controls(std::move(c)) { routes(); }
    void routes();
    bool host_allowed(const httplib::Request &req) const;
};

// A page on another site may point a browser here; only requests that
// name this server as their host are answered, and a browser's request
// from another site's page (its Origin) drives nothing: a form posted
// there needs no leave of ours to be sent.
bool Server::Impl::host_allowed(const httplib::Request &req) const
{
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    if (!req.has_header("Origin")) return true;  // not from a page: curl, a test
    const std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void Server::Impl::routes()
{
    http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, 403, "the live page answers only at 127.0.0.1:" + std::to_string(port));
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const PageFile &f : page_files()) {
        http.Get(std::string(f.path), [&f](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string(f.body), std::string(f.type));
            res.set_header("Cache-Control", "no-cache");
        });
    }
    http.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [this, cursor = Feed::Cursor{}](std::size_t,
                                                                                           httplib::DataSink &sink) mutable {
            std::string text = feed.next(cursor, kStreamWait);
            if (feed.closed()) {
                sink.done();
                return true;
            }
            // A comment line keeps the stream going and finds a tab gone.
            if (text.empty()) text = ":\n\n";
            return sink.write(text.data(), text.size());
        });
    });
    http.Post(R"(/api/([a-z-]+))", [this](const httplib::Request &req, httplib::Response &res) {
        auto param = [&req](const std::string &name) -> std::optional<std::string> {
            if (!req.has_param(name.c_str())) return std::nullopt;
            return req.get_param_value(name.c_str());
        };
        auto parsed = parse_request(req.matches[1].str(), param);
        if (auto *why = std::get_if<std::string>(&parsed)) return refuse(res, 400, *why);
        if (std::string why = controls(std::get<Control>(parsed)); !why.empty()) return refuse(res, 409, why);
        res.set_content("ok\n", "text/plain; charset=utf-8");
    });
    // Everything else: refused, with a word on where the page is.
    auto elsewhere = [](const httplib::Request &req, httplib::Response &res) {
        refuse(res, 404, "no such page here: " + req.path + " (the live page is at /)");
    };
    http.Get(".*", elsewhere);
    http.Post(".*", elsewhere);
    http.Put(".*", elsewhere);
    http.Patch(".*", elsewhere);
    http.Delete(".*", elsewhere);
}

Server::Server(Feed &feed, ControlSink controls) : impl_(std::make_unique<Impl>(feed, std::move(controls))) {}

Server::~Server() { stop(); }

int Server::bind(int port)
{
    const int p = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1") : port;
    if (p <= 0 || (port != 0 && !impl_->http.bind_to_port("127.0.0.1", port))) {
        throw ServeError("cannot serve the live page on 127.0.0.1:" + std::to_string(port) +
                         " (is the port in use? --serve 0 takes any free one)");
    }
    impl_->port = p;
    return p;
}

void Server::start()
{
    thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
}

void Server::stop()
{
    if (!thread_.joinable()) return;
    impl_->feed.close();
    impl_->http.stop();
    thread_.join();
}

}  // namespace live
