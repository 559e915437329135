/*
 * Cuts the setting at its commas in one pass, and parse_entry sorts each trimmed piece by its
 * form. The pieces are views into value until a name or path is copied into spec.text. One bad
 * entry empties the list, so a caller gets all entries or none.
 */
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

bool parse_entry(std::string_view entry, InputSpec& spec) {
    // Taken off first and only once: grab:name:Knob gives the name Knob with grab set, while
    // grab:grab:auto is rejected.
    if (entry.starts_with(kGrab)) {
        spec.grab = true;
        entry.remove_prefix(kGrab.size());
    }
    if (entry == "auto") {
        spec.kind = InputSpec::Kind::any;
    } else if (entry.starts_with(kName)) {
        entry.remove_prefix(kName.size());
        if (entry.empty() || entry.size() > kMaxInputNameLength) return false;
        spec.kind = InputSpec::Kind::name;
        spec.text = entry;
    } else if (entry.starts_with('/') && entry.size() < PATH_MAX) {
        // PATH_MAX counts the terminating null, hence the strict bound.
        spec.kind = InputSpec::Kind::path;
        spec.text = entry;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool parse_input_specs(const char* value, std::vector<InputSpec>& specs) {
    specs.clear();
    if (value == nullptr || value[0] == '\0') return true;
    std::string_view rest = value;
    for (;;) {
        const size_t comma = rest.find(',');
        InputSpec spec;
        if (specs.size() == kMaxInputSpecs || !parse_entry(trimmed(rest.substr(0, comma)), spec)) {
            specs.clear();
            return false;
        }
        specs.push_back(std::move(spec));
        // After a trailing comma rest is empty and the loop runs again, so "auto," fails on its
        // empty entry.
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}
