/*
 * Answers HTTP requests and feeds event streams from within the owner's calls to run, publish and
 * stop; there is no thread or lock here, so those calls belong on one thread. The library hands a
 * request to Callbacks::request in pieces, and once the body is complete answer has decide judge
 * it and sends a reply, runs a change through Controls or opens a stream. Streams compare their
 * own counter with generation_: publish raises it and resumes them, and stream_read sends the
 * state once and suspends again. A second epoll set notices clients that leave while suspended.
 */
#include "web/http_server.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/page.h"

namespace web {

// One request on its way in: the body, bounded.
struct HttpServer::Exchange {
    // Not zero-terminated: only the first body_len bytes are set.
    char body[kMaxBody];
    size_t body_len = 0;
    bool body_too_large = false;
    bool answered = false;  // refused at the first call
};

// One open event stream.
struct HttpServer::Stream {
    HttpServer* server;
    MHD_Connection* connection;
    unsigned long sent = 0;  // the generation last sent; 0 before the first
    bool suspended = false;
    bool hung_up = false;  // its client closed it: it ends
    int fd = -1;           // its socket while suspended
};

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kTooLarge = "body too large";
constexpr const char* kNotConnected = "not connected";
constexpr const char* kRefused = "refused by the daemon";
constexpr const char* kBadRequest = "bad request";

// Nothing on the page comes from elsewhere, and no other site may frame it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The view points into the library's memory for this request and must not be kept beyond it. An
// absent header gives nullopt, one sent empty an empty view.
std::optional<std::string_view> header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
    const char* value = MHD_lookup_connection_value(c, kind, name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// Takes over the caller's reference to the response. Queueing adds the library's own reference, so
// the destroy here frees the response only if queueing failed; otherwise it lives until it has
// been sent. A null response gives MHD_NO, on which the library closes the connection.
MHD_Result send(MHD_Connection* c, unsigned status, MHD_Response* response) {
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    const MHD_Result r = MHD_queue_response(c, status, response);
    MHD_destroy_response(response);
    return r;
}

// The text is copied because callers pass buffers on their stack, which are gone before the reply
// is written.
MHD_Response* json_response(const char* text, size_t len) {
    MHD_Response* r =
        MHD_create_response_from_buffer(len, const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
    if (r) MHD_add_response_header(r, "Content-Type", kJson);
    return r;
}

MHD_Result send_error(MHD_Connection* c, unsigned status, const char* reason,
                      const char* allow = nullptr) {
    char text[128];
    const size_t len = format_error(text, sizeof text, reason);
    MHD_Response* r = json_response(text, len);
    if (r && allow) MHD_add_response_header(r, "Allow", allow);
    return send(c, status, r);
}

}  // namespace

struct HttpServer::Callbacks {
    // Called several times for one request: first with an empty context, then for each piece of
    // the body with *upload_size above 0, and at last with 0, when the answer is due. The Exchange
    // kept in *context ties these calls together.
    static MHD_Result request(void* self, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* upload, size_t* upload_size,
                              void** context) {
        auto* exchange = static_cast<Exchange*>(*context);
        if (!exchange) {
            *context = exchange = new Exchange;
            // A body said to be too large is refused before it is read.
            const char* length =
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // An early check only: a chunked body has no length, and text that is no number reads
            // as 0. The count of bytes that really arrive is checked below.
            if (length && std::strtoull(length, nullptr, 10) > kMaxBody) {
                exchange->answered = true;
                return send_error(c, 413, kTooLarge);
            }
            return MHD_YES;
        }
        if (exchange->answered) {
            *upload_size = 0;
            return MHD_YES;
        }
        if (*upload_size > 0) {
            const size_t room = sizeof exchange->body - exchange->body_len;
            // With 200 bytes stored, room is 56, so a piece of 100 sets the flag. The rest is
            // still taken in and dropped, because the library accepts no response in the middle of
            // an upload; answer sends the 413 at the end.
            if (*upload_size > room) {
                exchange->body_too_large = true;
            } else {
                std::memcpy(exchange->body + exchange->body_len, upload, *upload_size);
                exchange->body_len += *upload_size;
            }
            *upload_size = 0;
            return MHD_YES;
        }
        return static_cast<HttpServer*>(self)->answer(c, url, method, *exchange) ? MHD_YES : MHD_NO;
    }

    static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        delete static_cast<Exchange*>(*context);
        *context = nullptr;
    }

    // Called by the library whenever a stream's connection can take more data. It writes one whole
    // event, ends the stream, or suspends it.
    static ssize_t stream_read(void* cls, uint64_t, char* buf, size_t max) {
        auto* stream = static_cast<Stream*>(cls);
        HttpServer& server = *stream->server;
        if (server.stopping_ || stream->hung_up) return MHD_CONTENT_READER_END_OF_STREAM;
        // Nothing new to send. The 0 must go with the suspension: without it the library would ask
        // again on each run and keep the loop busy. States published between two reads merge: with
        // sent 5 and generation_ 8, one event goes out, holding the newest state.
        if (stream->sent == server.generation_) {
            server.suspend(stream);
            return 0;
        }
        char json[kMaxStateJson];
        const size_t json_len =
            format_state(json, sizeof json, server.shown_, server.settings_.db_per_step);
        // The first event tells the browser how soon to come back after a
        // break.
        const int len =
            std::snprintf(buf, max, "%sdata: %.*s\n\n", stream->sent == 0 ? "retry: 1000\n" : "",
                          static_cast<int>(json_len), json);
        // A result of max or more means the text was cut, so the stream breaks off instead of
        // sending half an event. The longest event is 147 bytes: 12 for the retry line, 6 for
        // "data: ", up to 127 of JSON and 2 line ends.
        if (len <= 0 || static_cast<size_t>(len) >= max) return MHD_CONTENT_READER_END_WITH_ERROR;
        stream->sent = server.generation_;
        return len;
    }

    // Runs when the library drops the last reference to the stream's response. Once open_stream
    // has its response, this is the one place that deletes the Stream, and it also takes the
    // pointer out of streams_.
    static void stream_free(void* cls) {
        auto* stream = static_cast<Stream*>(cls);
        std::erase(stream->server->streams_, stream);
        delete stream;
    }
};

// Binds nothing yet. controls is kept by reference and must outlive the server.
HttpServer::HttpServer(ServerSettings settings, Controls& controls)
    : settings_(std::move(settings)), controls_(controls) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start() {
    hangups_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!hangups_) {
        std::perror("tessvol-web: epoll_create1");
        return false;
    }
    // No threading flag is given, so the library works only when it is called. Suspending a
    // connection is allowed only with the flag for it.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (settings_.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // Event streams write a line at a time: small blocks and pools keep
    // a hundred of them under a megabyte.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::request, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&settings_.address), MHD_OPTION_CONNECTION_LIMIT,
        settings_.max_connections, MHD_OPTION_CONNECTION_TIMEOUT, settings_.idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(6144), MHD_OPTION_NOTIFY_COMPLETED,
        &Callbacks::completed, this, MHD_OPTION_END);
    if (!daemon_) {
        std::fprintf(stderr, "tessvol-web: cannot listen on the configured address and port\n");
        return false;
    }
    return true;
}

unsigned HttpServer::port() const {
    const MHD_DaemonInfo* info =
        daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

// -1 before start and after stop, which poll ignores as a descriptor.
int HttpServer::fd() const {
    const MHD_DaemonInfo* info =
        daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    return info ? info->epoll_fd : -1;
}

// 0 means that run is due now. The cap keeps the value within an int; waking early, say after
// 60000 ms of 90000, costs one idle run.
int HttpServer::timeout_ms() const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (!daemon_ || MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// Needs a running daemon, which run has checked before it calls this.
unsigned HttpServer::connections() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return info ? info->num_connections : 0;
}

void HttpServer::run() {
    if (!daemon_) return;
    // Before MHD_run, so that the streams whose clients left end in this same pass.
    resume_hung_up();
    // Taken before the run, since connections close during it: 128 of 128 before and 127 after
    // calls for the second run.
    const bool at_limit = connections() >= settings_.max_connections;
    MHD_run(daemon_);
    // At the limit the library takes its listening socket out of its epoll
    // set, and puts it back only at the start of a run: once connections
    // have closed, that run must come now, or those waiting in the backlog
    // wait for some other event.
    if (at_limit && connections() < settings_.max_connections) MHD_run(daemon_);
}

// Called from stream_read, inside the library's run. The hang-up set reports a state, not a
// change, so a client that closed just before its socket is added is still noticed.
void HttpServer::suspend(Stream* stream) {
    stream->suspended = true;
    MHD_suspend_connection(stream->connection);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(stream->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    stream->fd = info ? info->connect_fd : -1;
    epoll_event e{};
    e.events = EPOLLRDHUP;
    e.data.ptr = stream;
    if (stream->fd >= 0 && epoll_ctl(hangups_.get(), EPOLL_CTL_ADD, stream->fd, &e) != 0) {
        // Not watched, so resume has nothing to remove. The stream still wakes at the next publish
        // or stop.
        stream->fd = -1;
    }
}

// For suspended streams only. The library carries on with the connection in its next run, so
// callers must see that one follows.
void HttpServer::resume(Stream* stream) {
    // Out of the hang-up set before the library may close the socket.
    if (stream->fd >= 0) epoll_ctl(hangups_.get(), EPOLL_CTL_DEL, stream->fd, nullptr);
    stream->fd = -1;
    stream->suspended = false;
    MHD_resume_connection(stream->connection);
}

void HttpServer::resume_streams() {
    // Resuming frees no stream at this point; that happens in a later run, so streams_ does not
    // change under the loop.
    for (Stream* stream : streams_) {
        if (stream->suspended) resume(stream);
    }
}

void HttpServer::resume_hung_up() {
    // Such a stream ends; the library then finds the socket closed and
    // frees the connection and its place.
    epoll_event events[16];
    // Returns at once. Of 20 hang-ups 16 are handled here, and the other 4 keep hangup_fd readable
    // for the next run. On an error n is -1 and the loop does nothing.
    const int n = epoll_wait(hangups_.get(), events, 16, 0);
    for (int i = 0; i < n; ++i) {
        auto* stream = static_cast<Stream*>(events[i].data.ptr);
        stream->hung_up = true;
        resume(stream);
    }
}

// The state and its generation are set before the streams wake, as stream_read reads both.
// Publishing an equal state still sends an event. Not to be called from Controls::change, which
// already runs inside MHD_run.
void HttpServer::publish(const Shown& shown) {
    shown_ = shown;
    ++generation_;
    resume_streams();
    run();
}

void HttpServer::stop() {
    if (!daemon_) return;
    // A suspended stream must be resumed before the library stops; it then
    // ends itself.
    stopping_ = true;
    resume_streams();
    MHD_run(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

int HttpServer::answer(MHD_Connection* c, const char* url, const char* method, Exchange& exchange) {
    // Ahead of decide, because the stored body is incomplete and must not be parsed.
    if (exchange.body_too_large) return send_error(c, 413, kTooLarge);
    Request request;
    request.method = method;
    request.path = url;
    request.body = std::string_view(exchange.body, exchange.body_len);
    request.host = header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    request.origin = header(c, MHD_HEADER_KIND, "Origin");
    request.cookie = header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE);
    request.authorization = header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    request.query_token = header(c, MHD_GET_ARGUMENT_KIND, "token");
    Policy policy;
    policy.loopback_only = settings_.loopback_only;
    policy.token = settings_.token;

    // The views in request and policy point into the exchange, the library's memory and settings_,
    // all of which outlast this call.
    const Route route = decide(request, policy);
    if (route.status != 0)
        return send_error(c, route.status, route.error ? route.error : kBadRequest, route.allow);

    switch (route.action) {
        case Action::page: {
            MHD_Response* r = MHD_create_response_from_buffer(kPageSize, const_cast<char*>(kPage),
                                                              MHD_RESPMEM_PERSISTENT);
            if (r) {
                MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
                MHD_add_response_header(r, "Content-Security-Policy", kPagePolicy);
            }
            return send(c, 200, r);
        }
        case Action::token_cookie: {
            // The token leaves the address bar; the cookie keeps it. A year,
            // renewed by every visit of a bookmark that carries the token.
            std::string cookie = std::string(kTokenCookie) + "=" + settings_.token +
                                 "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict";
            // The library copies header values, so the local cookie string may go out of scope
            // before the reply is sent.
            MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            if (r) {
                MHD_add_response_header(r, "Set-Cookie", cookie.c_str());
                MHD_add_response_header(r, "Location", "/");
            }
            return send(c, 303, r);
        }
        case Action::state: {
            const Shown shown = shown_;
            char json[kMaxStateJson];
            const size_t len = format_state(json, sizeof json, shown, settings_.db_per_step);
            // While the daemon is away the JSON still goes out, with 503, so a client can go by
            // the status or by the body.
            return send(c, shown.connected ? 200 : 503, json_response(json, len));
        }
        case Action::events:
            return open_stream(c);
        // The actions that change state. The call waits for the daemon, and other requests and
        // streams wait with it. shown_ is left alone: streams learn of the change through publish.
        default: {
            Controls::Failure reason = Controls::Failure::not_connected;
            const std::optional<Shown> after = controls_.change(route.action, route.value, reason);
            if (!after) {
                const bool away = reason == Controls::Failure::not_connected;
                return send_error(c, away ? 503 : 409, away ? kNotConnected : kRefused);
            }
            char json[kMaxStateJson];
            const size_t len = format_state(json, sizeof json, *after, settings_.db_per_step);
            return send(c, 200, json_response(json, len));
        }
    }
}

int HttpServer::open_stream(MHD_Connection* c) {
    auto* stream = new Stream{this, c};
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 512, &Callbacks::stream_read, stream, &Callbacks::stream_free);
    // Without a response stream_free will not be called, so the stream is deleted here.
    if (!r) {
        delete stream;
        return MHD_NO;
    }
    // Listed before send: if queueing fails, send drops the last reference and stream_free runs at
    // once, and a later push would leave a dangling pointer.
    streams_.push_back(stream);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    return send(c, 200, r);
}

}  // namespace web
