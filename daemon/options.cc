/*
 * Gathers the start-up choices into Options, from the arguments and then from environment
 * variables. The strings are not copied: Options points into argv, the environment or constants,
 * so these must stay in place while it is used. That also sets the order: make_paths_absolute
 * rewrites variables and has to run before read_environment takes pointers to them, and
 * socket_paths_fit judges the paths that come out at the end.
 */
#include "options.h"

#include <getopt.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unix_address.h"

namespace {

constexpr char kVersion[] = TESSVOLD_VERSION;

// With a null flag field getopt_long returns the last field, so a long option lands in the same
// case as its short letter. The all-zero entry ends the table.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"daemon", no_argument, nullptr, 'd'},
    {"withoutLIRC", no_argument, nullptr, 'l'},
    {"name", required_argument, nullptr, 'n'},
    {"lircdconfig", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
    std::printf(
        "Usage: %s [options] [config_file]\n"
        "\t-d --daemon\t\tRun in background\n"
        "\t-h --help\t\tDisplay usage summary\n"
        "\t-v --version\t\tDisplay version\n"
        "\t-l --withoutLIRC\tProgram will work without IR control\n"
        "\t-n --name=progname\tUse this program name for lircrc matching\n"
        "\t-c --lircdconfig=configfile\tLIRCD config file\n",
        prog);
}

// Returns getenv's own pointer, valid until the variable is changed. An empty value counts as
// unset, so changing or removing an empty variable later does not touch the result.
const char* path_from(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value != nullptr && value[0] != '\0') ? value : fallback;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    Options& o = line.options;
    optind = 0;  // full re-initialisation, so the parser can run again
    int c;
    // Options are handled in order, and -h, -v or a bad option returns at once, leaving whatever
    // follows unread.
    while ((c = getopt_long(argc, argv, "hvdln:c:", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'h':
                print_usage(argv[0]);
                line.exit_status = 0;
                return line;
            case 'v':
                std::printf("%s %s", kProgramName, kVersion);
                line.exit_status = 0;
                return line;
            case 'd':
                o.detach = true;
                break;
            case 'l':
                std::puts("Without LIRC.\n");
                o.with_lirc = false;
                break;
            case 'n':
                o.lirc_name = optarg;
                break;
            case 'c':
                o.lircd_config = optarg;
                break;
            default:
                print_usage(argv[0]);
                line.exit_status = 1;
                return line;
        }
    }
    // getopt_long has moved the plain arguments behind the options, and optind is the first of
    // them. For "prog -l a b", argc is 4 and optind 2, so two are left: one too many.
    if (argc - optind > 1) {
        std::fputs("Too many arguments\n", stderr);
        line.exit_status = 1;
        return line;
    }
    if (optind < argc) o.lircrc = argv[optind];
    return line;
}

bool make_paths_absolute() {
    struct {
        const char* variable;
        const char* prefix;  // before the path in the value
    } const overrides[] = {
        {"TESSVOLD_SOCKET", ""},
        {"TESSVOLD_STATE_FILE", ""},
        {"LIRC_SOCKET_PATH", ""},
        {"TESSVOLD_BOARD", "sim:"},
    };
    for (const auto& o : overrides) {
        const char* value = std::getenv(o.variable);
        const size_t skip = std::strlen(o.prefix);
        // An empty prefix matches every value, so only TESSVOLD_BOARD can be passed over here,
        // when it doesn't begin with "sim:".
        if (value == nullptr || std::strncmp(value, o.prefix, skip) != 0) continue;
        const char* path = value + skip;
        if (path[0] == '\0' || path[0] == '/') continue;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            std::fprintf(stderr, "Cannot make %s absolute: %s\n", o.variable, std::strerror(errno));
            return false;
        }
        // In the root directory cwd is already "/", and adding another slash would give "//path".
        // Elsewhere, "sim:relays" started in /srv becomes "sim:/srv/relays".
        const bool at_root = std::strcmp(cwd, "/") == 0;
        const std::string absolute = std::string(o.prefix) + (at_root ? "" : cwd) + "/" + path;
        // setenv copies the string, so absolute may go away after this. On failure, variables
        // already rewritten keep their new values.
        if (setenv(o.variable, absolute.c_str(), 1) != 0) {
            std::fprintf(stderr, "Cannot make %s absolute: %s\n", o.variable, std::strerror(errno));
            return false;
        }
    }
    return true;
}

void read_environment(Options& options) {
    // The clients' rule, with nothing configured.
    options.control_socket = control_socket_path();
    // The fallback is the value options already holds, so the defaults are written just once, in
    // the struct.
    options.state_file = path_from("TESSVOLD_STATE_FILE", options.state_file);
    options.lircd_socket = path_from("LIRC_SOCKET_PATH", options.lircd_socket);
    options.board = choose_board(std::getenv("TESSVOLD_BOARD"), std::getenv("TESSVOLD_I2C_DEVICE"));
}

// Run before any socket is used, so a path that is too long is reported with the variable to
// change.
bool socket_paths_fit(const Options& options) {
    struct {
        const char* variable;
        const char* path;
    } const paths[] = {
        {"TESSVOLD_SOCKET", options.control_socket},
        {"LIRC_SOCKET_PATH", options.lircd_socket},
    };
    for (const auto& p : paths) {
        UnixAddress address;
        if (!address.assign(p.path)) {
            std::fprintf(stderr, "Socket path too long (%s, at most %zu bytes): %s\n", p.variable,
                         UnixAddress::kMaxPath, p.path);
            return false;
        }
    }
    return true;
}
