#include "server.h"

// Boost 1.74's Asio uses std::exchange in C++20 without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>

#include "page_files.h"

namespace live {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A tab's stream says something at least this often, so that a tab gone
// is found and one that waits knows navsim is there.
constexpr std::chrono::milliseconds kStreamBeat{1000};
// A request refused while it is still coming: the client has this long to
// read the refusal before its connection is dropped, unread data and all.
constexpr std::chrono::seconds kLinger{1};
constexpr std::size_t kDrainChunk = 64 * 1024;
// Out of descriptors: the next accept waits this long.
constexpr std::chrono::milliseconds kAcceptRetry{50};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response text(http::status status, std::string body, unsigned version = 11)
{
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response refusal(http::status status, const std::string &why, unsigned version = 11)
{
    return text(status, "navsim: " + why + "\n", version);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A broken escape stays as written: the control's own check refuses it.
std::string decoded(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_http_error(const error_code &ec) { return ec.category() == make_error_code(http::error::bad_target).category(); }

}  // namespace

std::map<std::string, std::string> form_fields(std::string_view text)
{
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view field = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (field.empty()) continue;
        const std::size_t eq = field.find('=');
        out.emplace(decoded(field.substr(0, eq)),
                    eq == std::string_view::npos ? std::string{} : decoded(field.substr(eq + 1)));
    }
    return out;
}

// Everything runs on the serving thread but stop(), which hands its work
// over to it. The connections know the server; the server knows its
// connections by plain pointers, which each connection takes back out as
// it goes.
class Server::Impl {
public:
    Impl(Feed &feed, ControlSink controls) : feed_(feed), controls_(std::move(controls)) {}
    ~Impl() { feed_.on_change(nullptr); }

    int bind(int port);
    void run();
    void stop();

private:
    class Exchange;
    class EventStream;

    void accept();
    void beat();
    void wake_streams();
    // What a request is answered; nullopt: it is a tab's event stream.
    std::optional<Response> respond(const Request &req);
    Response control(const Request &req, std::string_view action, std::string_view query);
    bool host_allowed(const Request &req) const;
    // A connection begins to wait for its next request.
    void waits(Exchange &e);
    // The one that has waited longest goes, when too many wait.
    void make_room();

    Feed &feed_;
    ControlSink controls_;
    int port_ = 0;
    bool stopping_ = false;
    // Oldest wait first; `waiting_` of them are waiting.
    std::list<Exchange *> exchanges_;
    std::size_t waiting_ = 0;
    std::list<EventStream *> streams_;
    std::atomic<bool> woken_{false};
    // A comment line, for a stream with nothing new.
    const Feed::Text nothing_new_ = std::make_shared<const std::string>(":\n\n");
    // After the lists: the connections its handlers own take themselves out
    // of them as they go.
    net::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    net::steady_timer beat_{io_}, retry_{io_};
};

// A connection that asks and is answered, a request at a time, until it
// goes, or it becomes an event stream.
class Server::Impl::Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(Impl &server, tcp::socket socket) : server_(server), stream_(std::move(socket))
    {
        at_ = server_.exchanges_.insert(server_.exchanges_.end(), this);
    }
    ~Exchange()
    {
        leave_waiting();
        server_.exchanges_.erase(at_);
    }

    bool waiting() const { return waiting_; }
    void close() { stream_.close(); }
    // Made to go for another that waits.
    void evict()
    {
        leave_waiting();
        close();
    }
    void read();

private:
    friend class Impl;
    enum class Then { Next, Close, Linger };

    void leave_waiting()
    {
        if (!waiting_) return;
        waiting_ = false;
        --server_.waiting_;
    }
    void on_read(error_code ec);
    void send(Response res, Then then);
    void drain();

    Impl &server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    std::unique_ptr<char[]> drained_;
    std::list<Exchange *>::iterator at_;
    bool waiting_ = false;
};

// A tab's event stream: the feed's text past its cursor, written as fast as
// the tab takes it, never more than one write at a time.
class Server::Impl::EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(Impl &server, beast::tcp_stream stream, unsigned version)
        : server_(server), stream_(std::move(stream)), chunked_(version >= 11), head_{http::status::ok, version}
    {
        at_ = server_.streams_.insert(server_.streams_.end(), this);
    }
    ~EventStream() { server_.streams_.erase(at_); }

    void start();
    // The feed changed, or a beat is due.
    void pump(bool beat);
    void close()
    {
        closed_ = true;
        stream_.close();
    }

private:
    void written(error_code ec);

    Impl &server_;
    beast::tcp_stream stream_;
    bool chunked_;
    http::response<http::empty_body> head_;
    http::response_serializer<http::empty_body> serializer_{head_};
    Feed::Cursor cursor_;
    Feed::Text out_;  // being written
    bool writing_ = true, ending_ = false, closed_ = false;
    Clock::time_point last_write_ = Clock::now();
    char probe_ = 0;
    std::list<EventStream *>::iterator at_;
};

void Server::Impl::Exchange::read()
{
    if (server_.stopping_) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderMax);
    parser_->body_limit(kBodyMax);
    server_.waits(*this);
    stream_.expires_after(kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
}

void Server::Impl::Exchange::on_read(error_code ec)
{
    leave_waiting();
    // Gone, too slow, made room for another, or the server stops.
    if (server_.stopping_ || ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted) {
        return close();
    }
    if (ec == http::error::body_limit) {
        return send(refusal(http::status::payload_too_large,
                            "a control takes at most " + std::to_string(kBodyMax) + " bytes of body",
                            parser_->get().version()),
                    Then::Linger);
    }
    if (ec == http::error::header_limit) {
        return send(refusal(http::status::request_header_fields_too_large,
                            "a request's line and headers take at most " + std::to_string(kHeaderMax) + " bytes"),
                    Then::Linger);
    }
    if (ec) {
        if (is_http_error(ec) && ec != http::error::partial_message) {
            return send(refusal(http::status::bad_request, "not a request the live page understands"), Then::Close);
        }
        return close();
    }
    Request req = parser_->release();
    std::optional<Response> res = server_.respond(req);
    if (!res) {
        std::make_shared<EventStream>(server_, std::move(stream_), req.version())->start();
        return;
    }
    res->keep_alive(req.keep_alive());
    send(std::move(*res), req.keep_alive() ? Then::Next : Then::Close);
}

void Server::Impl::Exchange::send(Response res, Then then)
{
    response_ = std::move(res);
    if (then != Then::Next) response_->keep_alive(false);
    stream_.expires_after(kAnswerTime);
    http::async_write(stream_, *response_, [self = shared_from_this(), then](error_code ec, std::size_t) {
        if (ec || self->server_.stopping_) return self->close();
        error_code ignored;
        switch (then) {
        case Then::Next:
            return self->read();
        case Then::Close:
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return self->close();
        case Then::Linger:
            // Closed now, the rest of the body coming would reset the
            // connection and take the answer with it.
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drained_ = std::make_unique<char[]>(kDrainChunk);
            self->stream_.expires_after(kLinger);
            return self->drain();
        }
    });
}

void Server::Impl::Exchange::drain()
{
    stream_.async_read_some(net::buffer(drained_.get(), kDrainChunk),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec || self->server_.stopping_) return self->close();
                                self->drain();
                            });
}

void Server::Impl::EventStream::start()
{
    head_.set(http::field::content_type, "text/event-stream");
    head_.set(http::field::cache_control, "no-cache");
    if (chunked_) {
        head_.chunked(true);
    } else {
        head_.keep_alive(false);  // the stream ends with the connection
    }
    // A tab sends nothing once it has asked for its stream: whatever comes
    // now, its end above all, means it is gone.
    stream_.expires_never();
    stream_.async_read_some(net::buffer(&probe_, 1), [self = shared_from_this()](error_code, std::size_t) {
        self->close();
    });
    // With the read under way, this deadline is the writes' alone.
    stream_.expires_after(kAnswerTime);
    http::async_write_header(stream_, serializer_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
}

void Server::Impl::EventStream::written(error_code ec)
{
    writing_ = false;
    out_.reset();
    if (ec || ending_ || server_.stopping_) return close();
    last_write_ = Clock::now();
    pump(false);
}

void Server::Impl::EventStream::pump(bool beat)
{
    if (writing_ || closed_) return;
    auto done = [self = shared_from_this()](error_code ec, std::size_t) { self->written(ec); };
    if (server_.feed_.closed()) {
        ending_ = true;
        if (!chunked_) return close();
        writing_ = true;
        stream_.expires_after(kAnswerTime);
        net::async_write(stream_, http::make_chunk_last(), std::move(done));
        return;
    }
    out_ = server_.feed_.take(cursor_);
    if (!out_ || out_->empty()) {
        if (!beat || Clock::now() - last_write_ < kStreamBeat / 2) return;
        out_ = server_.nothing_new_;
    }
    writing_ = true;
    stream_.expires_after(kAnswerTime);
    if (chunked_) {
        net::async_write(stream_, http::make_chunk(net::buffer(*out_)), std::move(done));
    } else {
        net::async_write(stream_, net::buffer(*out_), std::move(done));
    }
}

int Server::Impl::bind(int port)
{
    error_code ec;
    const tcp::endpoint at{net::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    acceptor_.open(at.protocol(), ec);
    // Lets a port the last navsim left in TIME_WAIT be taken at once, but
    // never one that a socket listens on. Without SO_REUSEPORT, no other
    // socket can share the port with this one and take part of its
    // connections.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw ServeError("cannot serve the live page on 127.0.0.1:" + std::to_string(port) +
                         " (is the port in use? --serve 0 takes any free one)");
    }
    port_ = acceptor_.local_endpoint().port();
    feed_.on_change([this] { wake_streams(); });
    return port_;
}

void Server::Impl::run()
{
    accept();
    beat();
    io_.run();
}

void Server::Impl::stop()
{
    feed_.on_change(nullptr);
    net::post(io_, [this] {
        stopping_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        beat_.cancel();
        retry_.cancel();
        for (Exchange *e : exchanges_) e->close();
        for (EventStream *s : streams_) s->close();
    });
}

void Server::Impl::accept()
{
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping_ || ec == net::error::operation_aborted) return;
        if (!ec) {
            std::make_shared<Exchange>(*this, std::move(socket))->read();
        } else if (ec == net::error::no_descriptors || ec.value() == ENFILE) {
            make_room();
            retry_.expires_after(kAcceptRetry);
            retry_.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        accept();
    });
}

void Server::Impl::beat()
{
    beat_.expires_after(kStreamBeat);
    beat_.async_wait([this](error_code ec) {
        if (ec || stopping_) return;
        for (EventStream *s : streams_) s->pump(true);
        beat();
    });
}

// From the thread that changed the feed: one wake on the way is enough.
void Server::Impl::wake_streams()
{
    if (woken_.exchange(true)) return;
    net::post(io_, [this] {
        woken_ = false;
        for (EventStream *s : streams_) s->pump(false);
    });
}

void Server::Impl::waits(Exchange &e)
{
    exchanges_.splice(exchanges_.end(), exchanges_, e.at_);
    if (!e.waiting_) {
        e.waiting_ = true;
        ++waiting_;
    }
    if (waiting_ > kWaitingMax) make_room();
}

void Server::Impl::make_room()
{
    for (Exchange *e : exchanges_) {
        if (e->waiting()) return e->evict();
    }
}

// A page on another site may point a browser here; only requests that
// name this server as their host are answered, and a browser's request
// from another site's page (its Origin) drives nothing: a form posted
// there needs no leave of ours to be sent.
bool Server::Impl::host_allowed(const Request &req) const
{
    const std::string p = ":" + std::to_string(port_);
    const std::string_view host = req[http::field::host];
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    if (req.find(http::field::origin) == req.end()) return true;  // not from a page: curl, a test
    const std::string_view origin = req[http::field::origin];
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::optional<Response> Server::Impl::respond(const Request &req)
{
    const unsigned v = req.version();
    if (!host_allowed(req)) {
        return refusal(http::status::forbidden, "the live page answers only at 127.0.0.1:" + std::to_string(port_), v);
    }
    const std::string_view target = req.target();
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    const bool head = req.method() == http::verb::head;
    if (req.method() == http::verb::get || head) {
        for (const PageFile &f : page_files()) {
            if (path != f.path) continue;
            Response res = text(http::status::ok, std::string(f.body), v);
            res.set(http::field::content_type, f.type);
            res.set(http::field::cache_control, "no-cache");
            if (head) res.body().clear();  // the length stays the file's
            return res;
        }
        if (path == "/events" && !head) {
            if (streams_.size() < kStreamsMax) return std::nullopt;
            return refusal(http::status::service_unavailable,
                           "the live page has " + std::to_string(kStreamsMax) +
                               " tabs open already; close one and reload this one",
                           v);
        }
    }
    constexpr std::string_view api = "/api/";
    if (req.method() == http::verb::post && path.starts_with(api)) {
        const std::string_view action = path.substr(api.size());
        const bool word = !action.empty() && std::all_of(action.begin(), action.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || c == '-';
        });
        if (word) return control(req, action, query);
    }
    // Everything else: refused, with a word on where the page is.
    return refusal(http::status::not_found,
                   "no such page here: " + std::string(path) + " (the live page is at /)", v);
}

Response Server::Impl::control(const Request &req, std::string_view action, std::string_view query)
{
    std::map<std::string, std::string> fields = form_fields(query);
    if (req[http::field::content_type].starts_with("application/x-www-form-urlencoded")) {
        fields.merge(form_fields(req.body()));  // the query's word first
    }
    auto param = [&fields](const std::string &name) -> std::optional<std::string> {
        auto it = fields.find(name);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };
    const unsigned v = req.version();
    auto parsed = parse_request(action, param);
    if (auto *why = std::get_if<std::string>(&parsed)) return refusal(http::status::bad_request, *why, v);
    if (std::string why = controls_(std::get<Control>(parsed)); !why.empty()) {
        return refusal(http::status::conflict, why, v);
    }
    return text(http::status::ok, "ok\n", v);
}

Server::Server(Feed &feed, ControlSink controls) : impl_(std::make_unique<Impl>(feed, std::move(controls))) {}

Server::~Server() { stop(); }

int Server::bind(int port) { return impl_->bind(port); }

void Server::start()
{
    thread_ = std::thread([this] { impl_->run(); });
}

void Server::stop()
{
    if (!thread_.joinable()) return;
    impl_->stop();
    thread_.join();
}

}  // namespace live
