#include "input/input_spec.h"

#include <limits.h>

#include <string_view>

namespace {

constexpr std::string_view kGrab = "grab:";
constexpr std::string_view kName = "name:";

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One entry; false with why set.
bool parse_entry(std::string_view entry, InputSpec& spec, std::string& why) {
    const std::string_view whole = entry;
    if (entry.starts_with(kGrab)) {
        spec.grab = true;
        entry.remove_prefix(kGrab.size());
    }
    const auto fail = [&](const char* reason) {
        why = std::string(reason) + ": \"" + std::string(whole) + "\"";
        return false;
    };
    if (entry == "auto") {
        spec.kind = InputSpec::Kind::any;
    } else if (entry.starts_with(kName)) {
        entry.remove_prefix(kName.size());
        if (entry.empty()) return fail("name: without a device name");
        if (entry.size() > kMaxInputNameLength) return fail("device name too long");
        spec.kind = InputSpec::Kind::name;
        spec.text = entry;
    } else if (entry.starts_with('/')) {
        if (entry.size() >= PATH_MAX) return fail("path too long");
        spec.kind = InputSpec::Kind::path;
        spec.text = entry;
    } else if (entry.empty()) {
        return fail("grab: without a device");
    } else {
        return fail("not a device path (beginning with /), name:NAME or auto");
    }
    return true;
}

}  // namespace

bool parse_input_specs(const char* value, std::vector<InputSpec>& specs, std::string& why) {
    specs.clear();
    if (value == nullptr || value[0] == '\0') return true;
    std::string_view rest = value;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view entry = trimmed(rest.substr(0, comma));
        if (entry.empty()) {
            why = "empty entry";
            specs.clear();
            return false;
        }
        if (specs.size() == kMaxInputSpecs) {
            why = "more than " + std::to_string(kMaxInputSpecs) + " entries";
            specs.clear();
            return false;
        }
        InputSpec spec;
        if (!parse_entry(entry, spec, why)) {
            specs.clear();
            return false;
        }
        specs.push_back(std::move(spec));
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}
