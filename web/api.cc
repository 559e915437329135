/*
 * Decides what a request to the web remote may do, and writes the state and the errors as JSON.
 * decide() checks the Host, then the Origin, then path, method and body through route_request(),
 * and the token last; the first check that fails gives the answer. The outcome is a Route: status
 * 0 with an action and its value to run, or an HTTP status with an error text. No state is kept
 * between calls. The views that cookie_value() and bearer_token() return point into the header
 * they were given, so that text must outlive them.
 */
#include "web/api.h"

#include <jansson.h>

#include <cstdio>
#include <memory>

#include "common/relay_byte.h"

namespace web {

namespace {

constexpr const char* kNoSuchCall = "no such page or call";
constexpr const char* kMethod = "method not allowed";
constexpr const char* kNotObject = "body must be a JSON object";
// The 63 is written out here but the check uses kMaxStep, so the two must change together.
constexpr const char* kStepValue = "step must be an integer from 0 to 63";
constexpr const char* kMuteValue = "mute must be true or false";
constexpr const char* kUnknownMember = "unknown member in body";
constexpr const char* kBodyOnRead = "a read takes no body";
constexpr const char* kHost = "host not allowed";
constexpr const char* kOrigin = "cross-origin request refused";
constexpr const char* kToken = "a valid token is needed for changes";

// The methods handed to refuse() with a 405, which in HTTP must name the allowed ones.
constexpr const char* kRead = "GET, HEAD";
constexpr const char* kChange = "POST";

// Gives back the one reference that json_loadb returned; unique_ptr does not call it for null.
struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

Route refuse(int status, const char* error, const char* allow = nullptr) {
    Route r;
    r.status = status;
    r.error = error;
    r.allow = allow;
    return r;
}

// Leaves status at its default, which decide() reads as accepted when it is 0. The value is the
// step for set_step, 1 or 0 for set_mute, and unused by the other actions.
Route run(Action action, int value = 0) {
    Route r;
    r.action = action;
    r.value = value;
    return r;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An empty body counts as blank too.
bool blank(std::string_view body) {
    for (char c : body) {
        if (!is_space(c)) return false;
    }
    return true;
}

// The body as a JSON object; null when it is none (or is not JSON).
Json parse_object(std::string_view body) {
    json_error_t error;
    // The length is passed along, so the body needs no terminating zero. With duplicates rejected,
    // {"step":1,"step":2} is an error instead of quietly taking one of the two.
    Json j(json_loadb(body.data(), body.size(), JSON_REJECT_DUPLICATES, &error));
    if (!j || !json_is_object(j.get())) return nullptr;
    return j;
}

// A body with at most the one member `name`: the member (null when it is
// absent), or the refusal.
struct Member {
    // Owns the parsed tree. The value below is a borrowed pointer into it, so it is valid only as
    // long as this Member lives.
    Json object;
    json_t* value = nullptr;
    const char* error = nullptr;
};

// An empty or blank body gives the same result as {}: no value and no error. Callers must test
// error first, because {"step":5,"x":1} can leave both value and error set. With a null name, any
// member is refused.
Member only_member(std::string_view body, const char* name) {
    Member m;
    if (blank(body)) return m;
    m.object = parse_object(body);
    if (!m.object) {
        m.error = kNotObject;
        return m;
    }
    const char* key;
    json_t* value;
    json_object_foreach(m.object.get(), key, value) {
        if (name && std::string_view(key) == name) {
            m.value = value;
        } else {
            m.error = kUnknownMember;
            return m;
        }
    }
    return m;
}

Route route_change(Action action, std::string_view body) {
    switch (action) {
        case Action::set_step: {
            const Member m = only_member(body, "step");
            if (m.error) return refuse(400, m.error);
            // The step is required here, unlike the mute member below. A JSON 5.0 is a real number
            // to jansson and "5" a string, so both are refused.
            if (!m.value || !json_is_integer(m.value)) return refuse(400, kStepValue);
            const json_int_t step = json_integer_value(m.value);
            // The range is checked in the wide type before the cast to int, so a huge number is
            // refused and not cut down to one that looks valid.
            if (step < 0 || step > kMaxStep) return refuse(400, kStepValue);
            return run(Action::set_step, static_cast<int>(step));
        }
        case Action::toggle_mute: {
            const Member m = only_member(body, "mute");
            if (m.error) return refuse(400, m.error);
            // No member means toggle, while {"mute":true} becomes set_mute with 1, which gives the
            // same result however often it is sent.
            if (!m.value) return run(Action::toggle_mute);
            if (!json_is_boolean(m.value)) return refuse(400, kMuteValue);
            return run(Action::set_mute, json_is_true(m.value) ? 1 : 0);
        }
        default: {
            // The step up and step down calls take no member, so only a blank body or {} gets
            // through.
            const Member m = only_member(body, nullptr);
            if (m.error) return refuse(400, m.error);
            return run(action);
        }
    }
}

struct Call {
    std::string_view path;
    Action action;
};

// A POST to /api/mute without a member toggles; route_change sorts it out.
constexpr Call kCalls[] = {
    {"/", Action::page},
    {"/api/state", Action::state},
    {"/api/events", Action::events},
    {"/api/step", Action::set_step},
    {"/api/up", Action::step_up},
    {"/api/down", Action::step_down},
    {"/api/mute", Action::toggle_mute},
};

// host:port, [v6]:port or a name alone: the name or address part.
std::string_view host_name(std::string_view host) {
    // The brackets stay in the result, as in [::1] from [::1]:8080, and host_is_loopback compares
    // with them. After the closing bracket only a colon or the end may follow; otherwise the name
    // is empty and matches nothing.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// 127.0.0.0/8 written as four decimal parts.
bool ipv4_loopback(std::string_view name) {
    int parts = 0;
    size_t i = 0;
    // The test is <= so that a dot at the end starts one more, empty part: 127.0.0.1. is refused
    // there instead of passing with four parts.
    while (i <= name.size()) {
        size_t j = i;
        int value = 0;
        // At most three digits are taken, so value cannot overflow. In 1270.0.0.1 the fourth digit
        // then stands where a dot must be, and the name is refused.
        while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 3) {
            value = value * 10 + (name[j] - '0');
            ++j;
        }
        // Written as a browser writes it: no leading zeros, which other
        // parsers read as octal.
        if (j == i || value > 255 || (name[i] == '0' && j - i > 1)) return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (j == name.size()) break;
        if (name[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

}  // namespace

Route route_request(std::string_view method, std::string_view path, std::string_view body) {
    // The path is matched first and exactly, so an unknown path is 404 whatever the method, and a
    // known one with the wrong method is 405.
    for (const Call& call : kCalls) {
        if (call.path != path) continue;
        if (!changes_state(call.action)) {
            if (method != "GET" && method != "HEAD") return refuse(405, kMethod, kRead);
            // Stricter than for changes: even a body of blanks is refused on a read.
            if (!body.empty()) return refuse(400, kBodyOnRead);
            return run(call.action);
        }
        if (method != "POST") return refuse(405, kMethod, kChange);
        return route_change(call.action, body);
    }
    return refuse(404, kNoSuchCall);
}

Route decide(const Request& request, const Policy& policy) {
    if (policy.loopback_only && !(request.host && host_is_loopback(*request.host))) {
        return refuse(403, kHost);
    }
    // Applies to reads as well as changes, and before any routing.
    if (!origin_allowed(request.origin, request.host)) return refuse(403, kOrigin);
    Route route = route_request(request.method, request.path, request.body);
    // Refusals from routing go out before the token is looked at, so a bad path or body gives 404
    // or 400 even without a token.
    if (route.status != 0 || policy.token.empty()) return route;

    // A token in the query counts for the page alone; a change must bring it in a header or a
    // cookie.
    if (route.action == Action::page && request.query_token) {
        if (!token_equal(policy.token, *request.query_token)) return refuse(401, kToken);
        route.action = Action::token_cookie;
        return route;
    }
    if (!changes_state(route.action)) return route;
    std::optional<std::string_view> given;
    if (request.authorization) given = bearer_token(*request.authorization);
    // Another scheme, such as Basic, gives no bearer token and so still lets the cookie be tried.
    // A bearer token that is there but wrong does not.
    if (!given && request.cookie) given = cookie_value(*request.cookie, kTokenCookie);
    if (!given || !token_equal(policy.token, *given)) return refuse(401, kToken);
    return route;
}

bool host_is_loopback(std::string_view host) {
    const std::string_view name = host_name(host);
    return ascii_iequal(name, "localhost") || ascii_iequal(name, "[::1]") || ipv4_loopback(name);
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
    if (!origin) return true;
    constexpr std::string_view scheme = "http://";
    // Equal lengths are required before the text is cut. This keeps substr within range and
    // refuses anything before or after the host: for pi:8080 the origin must have 7 + 7 = 14
    // characters.
    if (!host || origin->size() != scheme.size() + host->size()) return false;
    return origin->substr(0, scheme.size()) == scheme &&
           ascii_iequal(origin->substr(scheme.size()), *host);
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        // Moves past this pair before it is examined, so the continue below cannot loop on the
        // same one. Without a further semicolon the header becomes empty and the loop ends.
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string_view value = pair.substr(eq + 1);
        // The length test keeps a value of one single quote mark from being taken as both the
        // opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.size() <= scheme.size() ||
        !ascii_iequal(authorization.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    std::string_view token = authorization.substr(scheme.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return token;
}

// Differences are gathered over the whole length instead of stopping at the first, so the time
// taken does not tell how many leading characters were right. The lengths must match first, which
// also keeps the index within both strings.
bool token_equal(std::string_view expected, std::string_view given) {
    if (expected.empty() || expected.size() != given.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    }
    return diff == 0;
}

bool token_well_formed(std::string_view token) {
    if (token.size() < 16 || token.size() > 128) return false;
    for (char c : token) {
        // These characters need no quoting or escaping in a cookie, a header or a URL.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

size_t format_state(char* out, size_t n, const Shown& shown, std::optional<double> db_per_step) {
    int len;
    if (!shown.connected) {
        len = std::snprintf(out, n, "{\"connected\":false}");
    } else {
        char db[32] = "";
        if (db_per_step) {
            // The top step is 0 dB and lower ones are negative: step 40 at 0.5 dB gives (40 - 63)
            // * 0.5 = -11.5. Without a dB value the text stays empty and the member is left out.
            std::snprintf(db, sizeof db, ",\"db\":%.1f", (shown.step - kMaxStep) * *db_per_step);
        }
        len = std::snprintf(
            out, n, "{\"connected\":true,\"step\":%d,\"mute\":%s,\"relays\":\"%02x\"%s}",
            shown.step, shown.mute ? "true" : "false", relay_byte(shown.step, shown.mute), db);
    }
    // snprintf returns the length the whole text would have had, so a result of n or more means it
    // was cut. The caller then gets 0; the terminating zero is not counted in the length.
    return len > 0 && static_cast<size_t>(len) < n ? static_cast<size_t>(len) : 0;
}

// The reason goes between the quotes unescaped, so it must contain no quote marks, backslashes or
// control characters.
size_t format_error(char* out, size_t n, const char* reason) {
    const int len = std::snprintf(out, n, "{\"error\":\"%s\"}", reason);
    return len > 0 && static_cast<size_t>(len) < n ? static_cast<size_t>(len) : 0;
}

}  // namespace web
