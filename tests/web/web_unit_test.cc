// The web remote's own request rules and configuration, without a server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "web/api.h"
#include "web/config.h"

namespace {

using web::Action;

TEST(WebHostTest, OnlyLoopbackNamesAreLoopback) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"127.0.0.1", true},
        {"127.0.0.1:80", true},
        {"127.255.0.9:1", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"", false},
        {"127.0.0.256", false},
        {"127.1", false},
        {"127.0.0.1.evil.example", false},
        {"128.0.0.1", false},
        {"localhost.evil.example", false},
        {"[::1]x", false},
        {"[::1", false},
        {"0127.0.0.1", false},
        {"127.063.0.1", false},
        {"127.0.0.01", false},
        {"127.0.0.0", true},
        {"evil.example", false},
        {"::1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(web::host_is_loopback(c.host), c.loopback) << c.host;
}

TEST(WebOriginTest, TheOriginMustBeThisServer) {
    struct Case {
        // Optional, because a header that is absent is treated differently from one that is there
        // with some other value.
        std::optional<std::string_view> origin, host;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, "pi:8080", true},
        {"http://pi:8080", "pi:8080", true},
        {"http://PI:8080", "pi:8080", true},
        {"http://pi:8080", std::nullopt, false},
        {"https://pi:8080", "pi:8080", false},
        {"http://pi:8081", "pi:8080", false},
        {"http://pi:8080/", "pi:8080", false},
        {"null", "pi:8080", false},
        {"http://pi", "pi:8080", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::origin_allowed(c.origin, c.host), c.allowed)
            << c.origin.value_or("(none)") << " for " << c.host.value_or("(none)");
    }
}

TEST(WebTokenTest, CookieAndBearerAreFound) {
    EXPECT_EQ(web::cookie_value("tessvol_token=abc", "tessvol_token"), "abc");
    // The pair a=1 is passed over, then the spaces on both sides of the second pair are trimmed
    // before its name is compared.
    EXPECT_EQ(web::cookie_value("a=1;  tessvol_token=abc ; b=2", "tessvol_token"), "abc");
    EXPECT_EQ(web::cookie_value("tessvol_token=\"abc\"", "tessvol_token"), "abc");
    // Names are compared whole, so neither a longer prefix nor a longer suffix counts as the
    // cookie.
    EXPECT_EQ(web::cookie_value("xtessvol_token=abc; tessvol_tokenx=def", "tessvol_token"),
              std::nullopt);
    // A pair without an equals sign has no value and is skipped, which is not the same as a cookie
    // with an empty value.
    EXPECT_EQ(web::cookie_value("tessvol_token", "tessvol_token"), std::nullopt);
    EXPECT_EQ(web::cookie_value("", "tessvol_token"), std::nullopt);
    EXPECT_EQ(web::bearer_token("Bearer abc"), "abc");
    // The scheme is matched without regard to case, and extra spaces around the token are dropped.
    EXPECT_EQ(web::bearer_token("bearer  abc "), "abc");
    // The text must be longer than the seven characters of the scheme and its space, so this gives
    // none rather than an empty token.
    EXPECT_EQ(web::bearer_token("Bearer "), std::nullopt);
    EXPECT_EQ(web::bearer_token("Basic abc"), std::nullopt);
}

TEST(WebTokenTest, EqualOnlyWhenWhole) {
    EXPECT_TRUE(web::token_equal("abcdef", "abcdef"));
    // Same length, different last character: the comparison must reach the end of the string.
    EXPECT_FALSE(web::token_equal("abcdef", "abcdeg"));
    EXPECT_FALSE(web::token_equal("abcdef", "abcde"));
    EXPECT_FALSE(web::token_equal("abcdef", "abcdefg"));
    // No token configured is never matched, not even by an empty one.
    EXPECT_FALSE(web::token_equal("", ""));
    // The length limits are tested from both sides: 16 and 128 characters are accepted, 15 and 129
    // refused.
    EXPECT_TRUE(web::token_well_formed("0123456789abcdef"));
    EXPECT_TRUE(web::token_well_formed(std::string(128, 'Z')));
    EXPECT_FALSE(web::token_well_formed("0123456789abcde"));
    EXPECT_FALSE(web::token_well_formed(std::string(129, 'Z')));
    // This and the next are 16 characters long, so it is the semicolon or the space that refuses
    // them, not the length.
    EXPECT_FALSE(web::token_well_formed("0123456789abcde;"));
    EXPECT_FALSE(web::token_well_formed("0123456789 abcde"));
}

// 20 characters, within the limits for a well-formed token. The wrong tokens below end in 4
// instead of 3, so they differ from it in the last character alone.
constexpr std::string_view kToken = "0123456789abcdef0123";

TEST(WebDecideTest, ChangesBeyondLoopbackNeedTheToken) {
    struct Case {
        const char* name;
        web::Request request;
        int status;
        Action action;
    };
    // A change sent to a host that is not loopback. No origin is set, so that check lets it
    // through and the result rests on the two credentials.
    auto post = [](std::optional<std::string_view> authorization,
                   std::optional<std::string_view> cookie) {
        web::Request r;
        r.method = "POST";
        r.path = "/api/up";
        r.host = "pi:8080";
        r.authorization = authorization;
        r.cookie = cookie;
        return r;
    };
    auto page = [](std::optional<std::string_view> query_token) {
        web::Request r;
        r.method = "GET";
        r.path = "/";
        r.host = "pi:8080";
        r.query_token = query_token;
        return r;
    };
    // The cookie is looked at only when the Authorization header holds no bearer token, so a wrong
    // bearer gives 401 even beside the right cookie. The page itself needs no token, but one given
    // in the query has to be right; it then turns the action into token_cookie.
    const Case cases[] = {
        {"no token", post(std::nullopt, std::nullopt), 401, Action::step_up},
        {"bearer", post("Bearer 0123456789abcdef0123", std::nullopt), 0, Action::step_up},
        {"cookie", post(std::nullopt, "tessvol_token=0123456789abcdef0123"), 0, Action::step_up},
        {"wrong bearer, right cookie",
         post("Bearer 0123456789abcdef0124", "tessvol_token=0123456789abcdef0123"), 401,
         Action::step_up},
        {"page", page(std::nullopt), 0, Action::page},
        {"page with the token", page(kToken), 0, Action::token_cookie},
        {"page with another", page("0123456789abcdef0124"), 401, Action::page},
    };
    const web::Policy policy{false, kToken};
    for (const Case& c : cases) {
        const web::Route r = web::decide(c.request, policy);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A refusal carries no action of its own, so the action column says nothing in the rows
        // with a 401.
        if (r.status == 0) {
            EXPECT_EQ(r.action, c.action) << c.name;
        }
    }
    // On loopback no token is asked for, and none is taken from a URL.
    const web::Policy loopback{true, ""};
    web::Request up = post(std::nullopt, std::nullopt);
    up.host = "localhost:8080";
    EXPECT_EQ(web::decide(up, loopback).status, 0);
    // With no token in the policy, decide returns before it looks at the query, so the link gives
    // the plain page and not token_cookie.
    web::Request link = page(kToken);
    link.host = "localhost:8080";
    EXPECT_EQ(web::decide(link, loopback).action, Action::page);
    // Without a Host header a loopback server answers nothing.
    up.host.reset();
    EXPECT_EQ(web::decide(up, loopback).status, 403);
}

TEST(WebStateTest, JsonOfTheState) {
    char out[web::kMaxStateJson];
    struct Case {
        web::Shown shown;
        std::optional<double> db_per_step;
        const char* json;
    };
    // The db member is (step - 63) times the dB per step: step 63 gives 0.0, and step 0 at 1.25
    // gives -78.75, printed as -78.8. When not connected, the step, mute and db members are left
    // out even though values are there.
    const Case cases[] = {
        {{true, 40, false},
         std::nullopt,
         R"({"connected":true,"step":40,"mute":false,"relays":"d7"})"},
        {{true, 31, true},
         std::nullopt,
         R"({"connected":true,"step":31,"mute":true,"relays":"a0"})"},
        {{true, 63, false},
         0.5,
         R"({"connected":true,"step":63,"mute":false,"relays":"c0","db":0.0})"},
        {{true, 0, true},
         1.25,
         R"({"connected":true,"step":0,"mute":true,"relays":"bf","db":-78.8})"},
        {{false, 40, true}, 1.0, R"({"connected":false})"},
    };
    for (const Case& c : cases) {
        const size_t len = web::format_state(out, sizeof out, c.shown, c.db_per_step);
        EXPECT_EQ(std::string(out, len), c.json);
    }
    // The longest state fits the size the server gives it; a smaller room
    // gives nothing rather than half a document.
    const web::Shown longest{true, 0, false};
    EXPECT_GT(web::format_state(out, sizeof out, longest, 10.0), 0u);
    // The text is longer than 20 characters, so it would be cut; the function reports that as
    // length 0.
    EXPECT_EQ(web::format_state(out, 20, longest, std::nullopt), 0u);
}

class WebConfigTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no test sees the files of another.
    tt::ScopedTempDir dir;
    // The name is the same on each call, so a file must be loaded before the next one is written.
    std::string write(const std::string& text) {
        std::string path = dir.file("web.conf");
        tt::write_file(path, text);
        return path;
    }
};

TEST_F(WebConfigTest, DefaultsAreLoopbackOnPort8080) {
    web::Config c;
    // The second argument says whether the file has to exist. With false, a missing file is no
    // error and leaves the defaults.
    ASSERT_TRUE(web::load_config(dir.file("none.conf"), false, c));
    EXPECT_TRUE(c.loopback_only);
    // The address is kept in a form that fits both families, so the family is checked along with
    // the IPv4 fields. Port and address are in network byte order, while INADDR_LOOPBACK is in
    // host order, hence ntohs and ntohl.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&c.address);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4->sin_port), 8080);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_FALSE(c.db_per_step);
    // Named on the command line, it must be there.
    EXPECT_FALSE(web::load_config(dir.file("none.conf"), true, c));
}

TEST_F(WebConfigTest, KeysAndWhereTheyListen) {
    struct Case {
        const char* text;
        bool loopback;
        int family;
    };
    const Case cases[] = {
        {"listen = 0.0.0.0\n", false, AF_INET},
        {"listen = 192.168.1.20\n", false, AF_INET},
        {"listen = 127.0.0.2\n", true, AF_INET},
        {"listen = ::1\n", true, AF_INET6},
        {"listen = ::\n", false, AF_INET6},
        {"# a comment\n; another\n\nport = 80\n", true, AF_INET},
    };
    for (const Case& k : cases) {
        // A new Config for each row, so that nothing set by the row before can satisfy the checks.
        web::Config c;
        ASSERT_TRUE(web::load_config(write(k.text), true, c)) << k.text;
        EXPECT_EQ(c.loopback_only, k.loopback) << k.text;
        EXPECT_EQ(c.address.ss_family, k.family) << k.text;
    }
    web::Config c;
    ASSERT_TRUE(web::load_config(
        write("db_per_step = 0.5\nmax_connections = 16\nsocket = /run/t\n"), true, c));
    EXPECT_EQ(c.db_per_step, 0.5);
    EXPECT_EQ(c.max_connections, 16u);
    EXPECT_EQ(c.socket, "/run/t");
}

TEST_F(WebConfigTest, BadValuesAreRefused) {
    // Each text is refused for one thing: a port out of range, trailing characters, an empty
    // value, a host name or a port in listen, a number outside its limits, an unknown key, a
    // section header, or a line without an equals sign. The port = 80 under [web] is accepted by
    // itself in the test above, so it is the header that fails.
    const char* cases[] = {
        "port = 65536\n",      "port = -1\n",
        "port = 80x\n",        "port =\n",
        "listen = pi.local\n", "listen = 127.0.0.1:80\n",
        "db_per_step = 0\n",   "db_per_step = 11\n",
        "db_per_step = nan\n", "max_connections = 3\n",
        "colour = red\n",      "[web]\nport = 80\n",
        "just words\n",        "socket = \n",
    };
    for (const char* text : cases) {
        web::Config c;
        EXPECT_FALSE(web::load_config(write(text), true, c)) << text;
    }
    web::Config c;
    // A path of 201 characters; a Unix socket address on Linux has room for 108 bytes.
    EXPECT_FALSE(web::load_config(write("socket = /" + std::string(200, 'x') + "\n"), true, c));
}

TEST_F(WebConfigTest, TokenFileOnlyItsOwnerMayRead) {
    const std::string path = dir.file("token");
    struct Case {
        const char* text;
        mode_t mode;
        bool ok;
    };
    // Owner-only modes 0600 and 0400 pass; a read bit for the group (0640) or for others (0604)
    // refuses the same text. A final newline is optional and not part of the token, but a second
    // line, a token that is too short and an empty file are refused.
    const Case cases[] = {
        {"0123456789abcdef\n", 0600, true},
        {"0123456789abcdef", 0400, true},
        {"0123456789abcdef\n", 0640, false},
        {"0123456789abcdef\n", 0604, false},
        {"short\n", 0600, false},
        {"0123456789abcdef\nmore\n", 0600, false},
        {"", 0600, false},
    };
    for (const Case& k : cases) {
        tt::write_file(path, k.text);
        // chmod is not subject to the umask, so the file gets exactly the mode of the row.
        chmod(path.c_str(), k.mode);
        // Declared inside the loop so that an accepted row cannot pass on a token left by an
        // earlier one.
        std::string token;
        EXPECT_EQ(web::load_token(path, token), k.ok) << k.text << " mode " << std::oct << k.mode;
        if (k.ok) {
            EXPECT_EQ(token, "0123456789abcdef");
        }
    }
    std::string token;
    EXPECT_FALSE(web::load_token(dir.file("missing"), token));
}

}  // namespace
