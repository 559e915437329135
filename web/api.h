// The web remote's own handling of a request: which page or API call a
// method and path name, the JSON body of a change, the rules of origin,
// host and token, and the state as JSON. No sockets and no HTTP library
// here, so that all of it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace web {

// What the page and the API show: the daemon's state as the last WATCH
// line gave it, or not connected.
struct Shown {
    bool connected = false;
    int step = 0;
    bool mute = false;
};

enum class Action {
    page,          // GET /
    token_cookie,  // GET /?token=...: the cookie set, then on to /
    state,         // GET /api/state
    events,        // GET /api/events: a stream of states
    set_step,      // POST /api/step {"step": n}
    step_up,       // POST /api/up
    step_down,     // POST /api/down
    set_mute,      // POST /api/mute {"mute": true|false}
    toggle_mute,   // POST /api/mute with no body
};

constexpr bool changes_state(Action a) {
    return a >= Action::set_step;
}

// A request's verdict: an action to run, or a 4xx with its reason.
struct Route {
    int status = 0;               // 0: run action; else the error status
    const char* error = nullptr;  // the reason, for the JSON error body
    const char* allow = nullptr;  // the methods a 405 names
    Action action = Action::page;
    int value = 0;  // the step of set_step, 1 (muted) or 0 of set_mute
};

// Bodies beyond this are refused (413) before they are parsed.
constexpr size_t kMaxBody = 256;

// The method and path (query already split off by the server), and the
// body: changes take a small JSON object, reads take none.
Route route_request(std::string_view method, std::string_view path, std::string_view body);

// What the server knows of a request, its headers absent or as sent.
struct Request {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> cookie;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> query_token;  // ?token= of a URL
};

struct Policy {
    bool loopback_only = true;  // bound to a loopback address alone
    std::string_view token;     // empty: changes need none
};

// The whole verdict: host and origin rules, the route, and the token for
// changes (a change without the right token: 401).
Route decide(const Request& request, const Policy& policy);

// Host header rules. A server bound to loopback answers only requests
// whose Host is a loopback name, so that a page of another site cannot
// reach it under a name of its own that resolves to 127.0.0.1.
bool host_is_loopback(std::string_view host);
// A browser's Origin header, when there is one, must be this server as the
// page was loaded from it: "http://" and the Host header.
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// The token as the page's cookie or a script's "Authorization: Bearer"
// header holds it.
constexpr std::string_view kTokenCookie = "tessvol_token";
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);
std::optional<std::string_view> bearer_token(std::string_view authorization);
// Compares in time that depends only on the lengths.
bool token_equal(std::string_view expected, std::string_view given);
// A token fit for a cookie and a header: 16 to 128 characters of
// letters, digits, '-' and '_'.
bool token_well_formed(std::string_view token);

// The state as the API and the event stream send it, for example
// {"connected":true,"step":40,"mute":false,"relays":"d7","db":-23.0};
// "db" only with a dB per step configured, 0 dB at step 63. Writes at
// most n bytes with a zero; the length, or 0 when n is too small.
constexpr size_t kMaxStateJson = 128;
size_t format_state(char* out, size_t n, const Shown& shown, std::optional<double> db_per_step);
// {"error":"<reason>"}; reason is one of this file's fixed texts.
size_t format_error(char* out, size_t n, const char* reason);

}  // namespace web
