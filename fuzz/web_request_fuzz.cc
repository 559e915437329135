// The web remote's verdict on a request (route, JSON body, host, origin and
// token rules) and the JSON of a state. The input is a policy byte, then
// the request's fields separated by zero bytes: method, path, body, Host,
// Origin, Cookie, Authorization, ?token= (a field missing at the end, or
// one that is a lone 0x01, is a header not sent). Each verdict is checked
// against rules written here apart from the code: no change passes without
// the token where one is needed, a loopback server answers only loopback
// names, values are in range, and the state is always whole JSON.
#include <arpa/inet.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/api.h"

namespace {

constexpr std::string_view kToken = "0123456789abcdefghij";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "web_request_fuzz: %s\n", what);
    std::abort();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The host part of a Host header, by the rules of RFC 3986 for the two
// forms this server knows.
bool model_loopback_host(std::string_view host) {
    std::string name;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        if (close + 1 < host.size() && host[close + 1] != ':') return false;
        return host.substr(1, close - 1) == "::1";
    }
    name = std::string(host.substr(0, host.find(':')));
    if (lower(name) == "localhost") return true;
    in_addr a;
    // inet_pton takes the dotted quad alone, without leading zeros.
    return inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool model_has_token(const std::optional<std::string_view>& authorization,
                     const std::optional<std::string_view>& cookie) {
    const std::string token(kToken);
    if (authorization && lower(authorization->substr(0, 7)) == "bearer ") {
        std::string_view t = authorization->substr(7);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        // A header that names a bearer token decides alone.
        if (!t.empty()) return t == kToken;
    }
    // Looser than the server, which reads only the first pair of the name:
    // the check is that nothing passes without the token anywhere.
    if (!cookie) return false;
    std::string_view c = *cookie;
    while (!c.empty()) {
        const size_t end = c.find(';');
        std::string_view pair = c.substr(0, end);
        c = end == std::string_view::npos ? std::string_view{} : c.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
        if (pair == "tessvol_token=" + token || pair == "tessvol_token=\"" + token + "\"")
            return true;
    }
    return false;
}

void check_state_json(const web::Shown& shown, std::optional<double> db) {
    char out[web::kMaxStateJson];
    const size_t len = web::format_state(out, sizeof out, shown, db);
    if (len == 0) fail("a state did not fit");
    json_error_t error;
    json_t* j = json_loadb(out, len, 0, &error);
    if (!j) fail("state JSON does not parse");
    if (json_is_true(json_object_get(j, "connected")) != shown.connected)
        fail("connected is wrong");
    if (shown.connected) {
        const json_t* step = json_object_get(j, "step");
        if (!json_is_integer(step) || json_integer_value(step) != shown.step) fail("step is wrong");
        if (json_is_true(json_object_get(j, "mute")) != shown.mute) fail("mute is wrong");
        char relays[3];
        std::snprintf(relays, sizeof relays, "%02x", (shown.mute ? 0xBF : 0xFF) - shown.step);
        const char* r = json_string_value(json_object_get(j, "relays"));
        if (!r || std::strcmp(r, relays) != 0) fail("relays are wrong");
        if ((json_object_get(j, "db") != nullptr) != db.has_value())
            fail("db where none is configured");
    }
    json_decref(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t policy_byte = data[0];
    std::vector<std::optional<std::string_view>> fields;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (fields.size() < 8) {
        const size_t end = rest.find('\0');
        const std::string_view field = rest.substr(0, end);
        fields.emplace_back(field == "\x01" ? std::nullopt
                                            : std::optional<std::string_view>(field));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    fields.resize(8);
    web::Request request;
    request.method = fields[0].value_or("GET");
    request.path = fields[1].value_or("/");
    request.body = fields[2].value_or("");
    request.host = fields[3];
    request.origin = fields[4];
    request.cookie = fields[5];
    request.authorization = fields[6];
    request.query_token = fields[7];
    if (request.body.size() > web::kMaxBody) request.body = request.body.substr(0, web::kMaxBody);

    web::Policy policy;
    policy.loopback_only = policy_byte & 1;
    if (policy_byte & 2) policy.token = kToken;

    const web::Route route = web::decide(request, policy);
    switch (route.status) {
        case 0:
            break;
        case 400:
        case 401:
        case 403:
        case 404:
        case 405:
            if (!route.error) fail("a refusal without its reason");
            if (route.status == 405 && !route.allow) fail("a 405 without Allow");
            break;
        default:
            fail("a status outside the API's");
    }
    if (route.status == 0) {
        if (policy.loopback_only && !(request.host && model_loopback_host(*request.host))) {
            fail("a loopback server answered another name");
        }
        if (request.origin &&
            !(request.host && lower(*request.origin) == "http://" + lower(*request.host))) {
            fail("another origin was let through");
        }
        if (web::changes_state(route.action)) {
            if (request.method != "POST") fail("a change by another method than POST");
            if (!policy.token.empty() && !model_has_token(request.authorization, request.cookie)) {
                fail("a change without the token");
            }
        } else if (request.method != "GET" && request.method != "HEAD") {
            fail("a read by another method");
        }
        if (route.action == web::Action::set_step && (route.value < 0 || route.value > 63)) {
            fail("a step out of range");
        }
        if (route.action == web::Action::set_mute && route.value != 0 && route.value != 1) {
            fail("a mute that is neither 0 nor 1");
        }
        if (route.action == web::Action::token_cookie &&
            (policy.token.empty() ||
             request.query_token != std::optional<std::string_view>(kToken))) {
            fail("a cookie for a wrong token");
        }
    }

    // The state of the same bytes: any step and mute, any dB per step the
    // configuration allows.
    const web::Shown shown{(policy_byte & 4) != 0, (policy_byte >> 2) & 63,
                           (policy_byte & 0x80) != 0};
    std::optional<double> db;
    if (size >= 2 && data[1] != 0) db = data[1] / 25.5;
    check_state_json(shown, db);
    return 0;
}
