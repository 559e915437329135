// The daemon's command line: what each option prints and the exit status,
// for the runs that end before the daemon starts serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string usage() {
    return std::string("Usage: ") + TESSVOLD_BIN +
           " [options] [config_file]\n\t-d --daemon\t\tRun in background\n\t-h --help\t\tDisplay "
           "usage summary\n\t-v --version\t\tDisplay version\n\t-l --withoutLIRC\tProgram will "
           "work without IR control\n\t-n --name=progname\tUse this program name for lircrc "
           "matching\n\t-c --lircdconfig=configfile\tLIRCD config file\n";
}

const std::string kVersion = "tessvold 0.9.1";
const std::string kWithoutLirc = "Without LIRC.\n\n";

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_part;  // "" : standard error stays empty
};

TEST(DaemonCommandLine, OptionsPrintAndExitWithTheirStatus) {
    const Case cases[] = {
        {{"-v"}, 0, kVersion, ""},
        {{"--version"}, 0, kVersion, ""},
        {{"--vers"}, 0, kVersion, ""},
        {{"-l", "-v"}, 0, kWithoutLirc + kVersion, ""},
        {{"-lv"}, 0, kWithoutLirc + kVersion, ""},
        {{"-v", "-l"}, 0, kVersion, ""},
        {{"-h"}, 0, usage(), ""},
        {{"--help"}, 0, usage(), ""},
        {{"-l", "--he"}, 0, kWithoutLirc + usage(), ""},
        // All options are handled before the arguments are counted.
        {{"a", "b", "-h"}, 0, usage(), ""},
        {{"-n", "x", "-c", "y", "-v"}, 0, kVersion, ""},
        {{"--name=x", "--lircdconfig", "y", "-v"}, 0, kVersion, ""},

        {{"-x"}, 1, usage(), "invalid option"},
        {{"--bogus"}, 1, usage(), "unrecognized option"},
        {{"-n"}, 1, usage(), "requires an argument"},
        {{"-c"}, 1, usage(), "requires an argument"},
        {{"--name"}, 1, usage(), "requires an argument"},
        {{"-l", "-x", "-v"}, 1, kWithoutLirc + usage(), "invalid option"},
        {{"a", "b"}, 1, "", "Too many arguments\n"},
        {{"-l", "a", "b", "c"}, 1, kWithoutLirc, "Too many arguments\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE("tessvold " + line);

        tt::ScopedTempDir dir;
        tt::SimBoard board(dir.file("board"));
        std::vector<std::string> argv{TESSVOLD_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const tt::ProcessResult r =
            tt::run_program(argv, {{"TESSVOLD_BOARD", board.board_env()},
                                   {"TESSVOLD_SOCKET", dir.file("tess")},
                                   {"TESSVOLD_STATE_FILE", dir.file("state")},
                                   {"LIRC_SOCKET_PATH", dir.file("lircd")}});
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err_part.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        }
        // None of these gets as far as the board, the socket or the state.
        EXPECT_FALSE(tt::file_exists(board.dir() + "/relay.log"));
        EXPECT_FALSE(tt::file_exists(dir.file("tess")));
        EXPECT_FALSE(tt::file_exists(dir.file("state")));
    }
}

}  // namespace
