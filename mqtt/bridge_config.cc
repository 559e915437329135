/*
 * Turns the INI file into a BridgeConfig in one pass. load_config hands the stream to libinih,
 * which pulls lines through read_line and passes each setting to on_setting; that looks it up in
 * kSettings, and the row tells how to check the value and which field takes it. The two callbacks
 * share one Reading. Rules that span several settings, and the defaults, wait until the parse has
 * succeeded.
 */
#include "bridge_config.h"

#include <ini.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace {

using Check = bool (*)(const char* value, std::string& why);

// Shared by the check on a configured id and by device_id_from_host, so a derived id passes the
// same rule. Plain ranges keep the locale out of it.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Lets an empty value through, which then counts as not set. Integer and flag rows name it only to
// fill the position; on_setting calls no check for them.
bool any_text(const char*, std::string&) {
    return true;
}

// Without this, an empty name or client_id in the file would be silently replaced by its default.
bool not_empty(const char* value, std::string& why) {
    if (value[0] != '\0') return true;
    why = "must not be empty";
    return false;
}

// Home Assistant's rule for the ids in a discovery topic.
bool device_id(const char* value, std::string& why) {
    const size_t n = std::strlen(value);
    bool ok = n > 0 && n <= 64;
    for (size_t i = 0; ok && i < n; ++i) ok = is_id_char(value[i]);
    if (!ok) why = "must be 1 to 64 of the characters A-Z a-z 0-9 _ -";
    return ok;
}

// A topic that every topic of ours is made from, by appending "/" and a
// name: no wildcards, no empty first or last level.
bool topic_prefix(const char* value, std::string& why) {
    const size_t n = std::strlen(value);
    // The test for n == 0 has to come first, as value[n - 1] would otherwise read before the
    // string. A prefix "a/" would give topics like "a//x", with an empty level.
    if (n == 0 || value[0] == '/' || value[n - 1] == '/' ||
        mosquitto_pub_topic_check(value) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(value, static_cast<int>(n)) != MOSQ_ERR_SUCCESS) {
        why = "must be an MQTT topic without + or #, not beginning or ending with /";
        return false;
    }
    return true;
}

bool number(const char* value, long low, long high, long& out, std::string& why) {
    // strtol sets errno on overflow but never clears it, so an old error would fail a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    // An empty value leaves end at value, and "12x" leaves it at the x. Both bounds are allowed
    // values.
    if (errno != 0 || end == value || *end != '\0' || v < low || v > high) {
        why = "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    out = v;
    return true;
}

bool boolean(const char* value, bool& out, std::string& why) {
    static constexpr std::pair<const char*, bool> kWords[] = {
        {"true", true},   {"yes", true}, {"on", true},   {"1", true},
        {"false", false}, {"no", false}, {"off", false}, {"0", false},
    };
    for (const auto& [word, v] : kWords) {
        if (strcasecmp(value, word) == 0) {
            out = v;
            return true;
        }
    }
    why = "must be true or false";
    return false;
}

enum class Kind { text, integer, flag };

// One row of the table. The member pointer that matches kind must be set, because on_setting uses
// it without a null test.
struct Setting {
    const char* section;
    const char* name;
    Kind kind;
    std::string BridgeConfig::*text = nullptr;
    Check check = any_text;
    int BridgeConfig::*integer = nullptr;
    // Inclusive, and must fit an int: on_setting narrows the checked long to one.
    long low = 0, high = 0;
    bool BridgeConfig::*flag = nullptr;
};

// Every setting the file may hold, as the man page lists them.
const Setting kSettings[] = {
    {"broker", "host", Kind::text, &BridgeConfig::host, not_empty},
    {"broker", "port", Kind::integer, nullptr, any_text, &BridgeConfig::port, 1, 65535},
    {"broker", "client_id", Kind::text, &BridgeConfig::client_id, not_empty},
    {"broker", "username", Kind::text, &BridgeConfig::username},
    {"broker", "password", Kind::text, &BridgeConfig::password},
    {"broker", "cafile", Kind::text, &BridgeConfig::cafile},
    // libmosquitto takes no keep-alive below 5 seconds.
    {"broker", "keepalive", Kind::integer, nullptr, any_text, &BridgeConfig::keepalive, 5, 65535},
    {"board", "id", Kind::text, &BridgeConfig::device_id, device_id},
    {"board", "name", Kind::text, &BridgeConfig::name, not_empty},
    {"board", "prefix", Kind::text, &BridgeConfig::prefix, topic_prefix},
    {"board", "socket", Kind::text, &BridgeConfig::socket},
    {"homeassistant", "discovery", Kind::flag, nullptr, any_text, nullptr, 0, 0,
     &BridgeConfig::discovery},
    {"homeassistant", "prefix", Kind::text, &BridgeConfig::discovery_prefix, topic_prefix},
};

// Lives on load_config's stack for the length of the parse. It borrows the file and does not close
// it.
struct Reading {
    Reading(BridgeConfig& c, FILE* f) : config(c), file(f) {}
    BridgeConfig& config;
    FILE* file;
    int line = 0;
    int error_line = 0;
    std::string error;  // the first one of the settings, with its line
    std::set<std::pair<std::string, std::string>> seen;
};

// fgets that counts lines, so that a setting's error names its line.
char* read_line(char* str, int num, void* stream) {
    auto* r = static_cast<Reading*>(stream);
    char* got = std::fgets(str, num, r->file);
    // The end of the file adds nothing, so line stays the number of the line being parsed.
    if (got != nullptr) ++r->line;
    return got;
}

// Returns 1 to accept and 0 to report an error, as libinih expects. It may be called again after a
// 0, so only the first message is kept.
int on_setting(void* user, const char* section, const char* name, const char* value) {
    auto* r = static_cast<Reading*>(user);
    std::string why;
    const Setting* found = nullptr;
    for (const Setting& s : kSettings) {
        if (std::strcmp(s.section, section) == 0 && std::strcmp(s.name, name) == 0) found = &s;
    }
    if (found == nullptr) {
        why = std::string("unknown setting ") + name + " in [" + section + "]";
    } else if (!r->seen.emplace(section, name).second) {
        // The pair is recorded before its value is checked, so a repeat is reported as such even
        // if the first value was bad.
        why = std::string(name) + " in [" + section + "] is set twice";
    } else {
        // An empty why means success from here on; the checks write to it only when they fail.
        switch (found->kind) {
            case Kind::text:
                if (found->check(value, why)) r->config.*found->text = value;
                break;
            case Kind::integer: {
                long v = 0;
                if (number(value, found->low, found->high, v, why)) {
                    r->config.*found->integer = static_cast<int>(v);
                }
                break;
            }
            case Kind::flag:
                boolean(value, r->config.*found->flag, why);
                break;
        }
        // Completes the sentence the check began: "port in [broker] must be a whole number from 1
        // to 65535".
        if (!why.empty()) why = std::string(found->name) + " in [" + section + "] " + why;
    }
    if (why.empty()) return 1;
    if (r->error.empty()) {
        r->error_line = r->line;
        r->error = std::to_string(r->line) + ": " + why;
    }
    return 0;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Works byte by byte: "hifi pi.lan" gives "hifi_pi", and a two-byte UTF-8 letter gives two
// underscores. The cap of 64 is the limit device_id sets.
std::string device_id_from_host(const char* host_name) {
    std::string id;
    for (const char* p = host_name; *p != '\0' && *p != '.' && id.size() < 64; ++p) {
        id += is_id_char(*p) ? *p : '_';
    }
    return id.empty() ? "tessvol" : id;
}

bool load_config(const char* path, const char* host_name, BridgeConfig& out, std::string& error) {
    BridgeConfig config;
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // On Linux fopen can open a directory for reading, so that is caught here. st is used again
    // for the password's mode check.
    if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = std::string(path) + ": not a regular file";
        return false;
    }
    Reading reading(config, file.get());
    const int rc = ini_parse_stream(read_line, &reading, on_setting, &reading);
    // libinih returns the first line in error, of either kind.
    if (!reading.error.empty() && rc == reading.error_line) {
        error = std::string(path) + ":" + reading.error;
        return false;
    }
    if (rc != 0) {
        error = rc > 0 ? std::string(path) + ":" + std::to_string(rc) +
                             ": neither a [section] nor a name = value line"
                       : std::string(path) + ": cannot be read";
        return false;
    }
    // Checked on the file that was read, not on its name again.
    if (!config.password.empty() && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        // Four octal digits and the terminator fit. Mode 0640 is refused for its group read bit,
        // 0600 passes.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = std::string(path) + " holds a password but others may read it (mode " + mode +
                "); make it readable by its owner alone: chmod 600 " + path;
        return false;
    }
    // BrokerLink hands over credentials only when there is a username, so a lone password would
    // never be sent.
    if (!config.password.empty() && config.username.empty()) {
        error = std::string(path) + ": a password in [broker] needs a username";
        return false;
    }
    // The id comes first because the other defaults are built from it: host "pi.lan" gives id
    // "pi", prefix "tessvol/pi" and client id "tessvol-mqtt-pi".
    if (config.device_id.empty()) config.device_id = device_id_from_host(host_name);
    if (config.name.empty()) config.name = "Attenuator " + config.device_id;
    if (config.prefix.empty()) config.prefix = "tessvol/" + config.device_id;
    if (config.client_id.empty()) config.client_id = "tessvol-mqtt-" + config.device_id;
    // The only write to out, so a caller's settings stay as they were on every false return.
    out = std::move(config);
    return true;
}
