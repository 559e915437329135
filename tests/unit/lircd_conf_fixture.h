// lircd.conf and lircrc texts for unit tests, read by LIRC's own parsers.
#pragma once

#include <lirc_client.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "lirc/lircrc.h"
#include "lirc/parse_child.h"

namespace keys {

// Start-up waits in a test: no signals let in, never stopped.
inline StartupWait no_stop() {
    StartupWait wait{{}, [] { return false; }};
    pthread_sigmask(SIG_SETMASK, nullptr, &wait.mask);
    return wait;
}

// One remote; codes are {name, code} in file order.
inline std::string remote(const std::string& name, int bits, int pre_data_bits,
                          const std::string& pre_data,
                          const std::vector<std::pair<std::string, std::string>>& codes) {
    std::string text = "begin remote\n  name " + name + "\n  bits " + std::to_string(bits) +
                       "\n  flags SPACE_ENC|CONST_LENGTH\n  one 560 1690\n  zero 560 560\n";
    if (pre_data_bits > 0) {
        text +=
            "  pre_data_bits " + std::to_string(pre_data_bits) + "\n  pre_data " + pre_data + "\n";
    }
    text += "  gap 108000\n  begin codes\n";
    for (const auto& [key, code] : codes) text += "    " + key + " " + code + "\n";
    return text + "  end codes\nend remote\n";
}

// KEY_SYNC is for the tests' own use, as a sentinel.
inline std::string demo_remote() {
    return remote("demo", 16, 16, "0x1",
                  {{"KEY_VOLUMEUP", "0x2"},
                   {"KEY_VOLUMEDOWN", "0x3"},
                   {"KEY_MUTE", "0x4"},
                   {"KEY_PLAY", "0x5"},
                   {"KEY_SYNC", "0x9"}});
}

inline std::string lircrc_entry(const std::string& fields) {
    return "begin\n  prog = tessvold\n" + fields + "end\n";
}
inline std::string lircrc_entry(const std::string& button, const std::string& config) {
    return lircrc_entry("  button = " + button + "\n  config = " + config + "\n");
}

// DIR/lircd.conf holding text; its path.
inline std::string write_lircd_conf(const tt::ScopedTempDir& dir, const std::string& text) {
    std::string path = dir.file("lircd.conf");
    tt::write_file(path, text);
    return path;
}

using Lircrc = std::unique_ptr<lirc_config, decltype(&lirc_freeconfig)>;

// The daemon's reading of the text; null when liblirc_client refuses it.
inline Lircrc read_lircrc(const tt::ScopedTempDir& dir, const std::string& text) {
    const std::string path = dir.file("lircrc");
    tt::write_file(path, text);
    return Lircrc(::read_lircrc(path.c_str()), lirc_freeconfig);
}

}  // namespace keys
