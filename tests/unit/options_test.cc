// What the daemon is told: the command line, the paths from the
// environment, and Unix addresses that are built whole or refused, never
// cut.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/unix_address.h"
#include "harness.h"
#include "options.h"

namespace {

// Checks how the daemon gathers its settings and whether its socket paths can be used. Rows of a
// table drive read_environment into a fresh Options, while make_paths_absolute is judged by what
// it leaves in the environment itself. Command lines go through Argv into parse_command_line, and
// the last tests cover UnixAddress and the check that applies its limit to both socket paths.
// Environment and working directory belong to the whole process, so the tests that change them put
// them back.
struct PathVariable {
    const char* variable;
    // A pointer to member, so one test body can read a different field of Options for each row.
    const char* Options::*path;
    const char* fallback;
};

const PathVariable kPaths[] = {
    {"TESSVOLD_SOCKET", &Options::control_socket, "/tmp/tess"},
    {"TESSVOLD_STATE_FILE", &Options::state_file, "/etc/davuv.conf"},
    {"LIRC_SOCKET_PATH", &Options::lircd_socket, "/var/run/lirc/lircd"},
};

// googletest finds this by argument-dependent lookup and names a failing row by its variable
// instead of dumping the struct's bytes.
void PrintTo(const PathVariable& p, std::ostream* os) {
    *os << p.variable;
}

// Starts from a new Options on each call, so nothing from an earlier environment carries over. The
// pointer is used after options is gone, so the field must point at text stored outside the
// struct.
const char* read_path(const PathVariable& p) {
    Options options;
    read_environment(options);
    return options.*p.path;
}

class PathOverrideTest : public testing::TestWithParam<PathVariable> {
  protected:
    // Runs after a failed ASSERT too, so a value set by one row does not reach the next test.
    void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(PathOverrideTest, UnsetOrEmptyMeansDefault) {
    const PathVariable& p = GetParam();
    ASSERT_EQ(unsetenv(p.variable), 0);
    EXPECT_STREQ(read_path(p), p.fallback);
    // Set but empty differs from unset for getenv, which returns "" and not null; both must lead
    // to the default.
    ASSERT_EQ(setenv(p.variable, "", 1), 0);
    EXPECT_STREQ(read_path(p), p.fallback);
    ASSERT_EQ(setenv(p.variable, "/run/test/elsewhere", 1), 0);
    EXPECT_STREQ(read_path(p), "/run/test/elsewhere");
}

TEST_P(PathOverrideTest, OverridesAreIndependent) {
    // Clears all three first, since a value inherited from the shell would look like one override
    // leaking into another.
    for (const PathVariable& other : kPaths) unsetenv(other.variable);
    ASSERT_EQ(setenv(GetParam().variable, "/x", 1), 0);
    for (const PathVariable& other : kPaths) {
        if (std::strcmp(other.variable, GetParam().variable) != 0) {
            EXPECT_STREQ(read_path(other), other.fallback) << other.variable;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variables, PathOverrideTest, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.variable); });

// Before detaching: only relative paths change, each taken from the
// working directory; "linux" names no directory.
TEST(MakePathsAbsoluteTest, RelativeOverridesBecomeAbsolute) {
    struct Case {
        const char* variable;
        const char* value;
        std::string expected;
    };
    tt::ScopedTempDir dir;
    const std::string& d = dir.path();
    // The "sim:" prefix stays in front and the path behind it is what becomes absolute. "./lircd"
    // is joined as it stands, without tidying, and an empty value stays empty, so it still means
    // the default.
    const Case cases[] = {
        {"TESSVOLD_SOCKET", "tess", d + "/tess"},
        {"TESSVOLD_STATE_FILE", "etc/davuv.conf", d + "/etc/davuv.conf"},
        {"LIRC_SOCKET_PATH", "./lircd", d + "/./lircd"},
        {"TESSVOLD_BOARD", "sim:board", "sim:" + d + "/board"},
        {"TESSVOLD_SOCKET", "/run/tess", "/run/tess"},
        {"TESSVOLD_STATE_FILE", "", ""},
        {"TESSVOLD_BOARD", "linux", "linux"},
        {"TESSVOLD_BOARD", "sim:/srv/board", "sim:/srv/board"},
        {"TESSVOLD_BOARD", "sim:", "sim:"},
    };
    // Kept so that the test can go back before dir is destroyed.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
        EXPECT_TRUE(make_paths_absolute());
        // Read again after the call, because the result is delivered through the environment and
        // an older getenv pointer may be stale.
        EXPECT_EQ(std::string(std::getenv(c.variable)), c.expected);
        unsetenv(c.variable);
    }
    // At the root no second slash.
    ASSERT_EQ(chdir("/"), 0);
    // Joining "/" and "tess" with a slash between them would give "//tess".
    ASSERT_EQ(setenv("TESSVOLD_SOCKET", "tess", 1), 0);
    EXPECT_TRUE(make_paths_absolute());
    EXPECT_STREQ(std::getenv("TESSVOLD_SOCKET"), "/tess");
    unsetenv("TESSVOLD_SOCKET");
    ASSERT_EQ(chdir(here), 0);
}

// argv as getopt wants it: writable words.
class Argv {
  public:
    // The pointers are taken once the words are in their final place. Short strings keep their
    // text inside the string object, so words_ must not grow or move afterwards.
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) pointers_.push_back(w.data());
        // C promises that argv[argc] is null; argc() counts words_ and so leaves this entry out.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

TEST(CommandLineTest, OptionsAndTheLircrcArgument) {
    Argv args({"tessvold", "-d", "--name=other", "-c", "/etc/x.conf", "my.lircrc"});
    testing::internal::CaptureStdout();
    // args stays alive past the checks, so the option strings may point into its words.
    const CommandLine line = parse_command_line(args.argc(), args.argv());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(line.exit_status);
    EXPECT_TRUE(line.options.detach);
    EXPECT_TRUE(line.options.with_lirc);
    EXPECT_STREQ(line.options.lirc_name, "other");
    EXPECT_STREQ(line.options.lircd_config, "/etc/x.conf");
    EXPECT_STREQ(line.options.lircrc, "my.lircrc");
}

TEST(CommandLineTest, Defaults) {
    Argv args({"tessvold", "-l"});
    testing::internal::CaptureStdout();
    const CommandLine line = parse_command_line(args.argc(), args.argv());
    // Turning LIRC off with -l announces itself on stdout; the other settings keep their defaults.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Without LIRC.\n\n");
    EXPECT_FALSE(line.exit_status);
    EXPECT_FALSE(line.options.detach);
    EXPECT_FALSE(line.options.with_lirc);
    EXPECT_STREQ(line.options.lirc_name, "tessvold");
    EXPECT_STREQ(line.options.lircd_config, "/etc/lirc/lircd.conf");
    EXPECT_EQ(line.options.lircrc, nullptr);
}

TEST(CommandLineTest, NothingToRunGivesTheExitStatus) {
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"tessvold", "-h"}, 0}, {{"tessvold", "--version"}, 0}, {{"tessvold", "-x"}, 1},
        {{"tessvold", "-n"}, 1}, {{"tessvold", "a", "b"}, 1},
    };
    // getopt keeps its scan position in globals, so several command lines in one process also
    // require the parser to start afresh each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        Argv args(c.words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const CommandLine line = parse_command_line(args.argc(), args.argv());
        // The text is dropped, but each capture has to end before the next pass, as googletest
        // allows one capture per stream at a time.
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(line.exit_status, c.status);
    }
}

TEST(UnixAddressTest, LengthIsFamilyPlusPath) {
    const std::string longest(UnixAddress::kMaxPath, 'p');
    for (const std::string& path : {std::string("/tmp/tess"), std::string("/a"), longest}) {
        UnixAddress address;
        ASSERT_TRUE(address.assign(path)) << path;
        // Two bytes of family plus the path, with no terminating zero counted: "/tmp/tess" has 9
        // bytes and gives 11.
        EXPECT_EQ(address.size(), 2 + path.size()) << path;
        const auto* addr = reinterpret_cast<const sockaddr_un*>(address.get());
        EXPECT_EQ(addr->sun_family, AF_UNIX);
        EXPECT_EQ(std::string(addr->sun_path, path.size()), path);
        for (size_t i = path.size(); i < sizeof addr->sun_path; ++i) {
            ASSERT_EQ(addr->sun_path[i], '\0') << path << " byte " << i;
        }
    }
    UnixAddress address;
    ASSERT_TRUE(address.assign("/tmp/tess"));
    EXPECT_EQ(address.size(), 11u);
    EXPECT_STREQ(address.path(), "/tmp/tess");
}

TEST(UnixAddressTest, PathThatDoesNotFitIsRefused) {
    for (size_t size : {UnixAddress::kMaxPath + 1, UnixAddress::kMaxPath + 2, size_t{300}}) {
        const std::string path(size, 'p');
        UnixAddress address;
        // A good path goes in first, so the empty path below shows that a refusal clears what was
        // there.
        ASSERT_TRUE(address.assign("/tmp/tess"));
        errno = 0;
        EXPECT_FALSE(address.assign(path)) << size;
        EXPECT_EQ(errno, ENAMETOOLONG) << size;
        EXPECT_STREQ(address.path(), "") << "a refused path leaves the address empty";
    }
}

class SocketPathCheckTest : public testing::Test {
  protected:
    // 5 + (kMaxPath - 4) is kMaxPath + 1, the shortest length that is refused; longest is 5 +
    // (kMaxPath - 5), exactly the limit.
    const std::string too_long = "/tmp/" + std::string(UnixAddress::kMaxPath - 4, 'x');
    const std::string longest = "/tmp/" + std::string(UnixAddress::kMaxPath - 5, 'x');
};

TEST_F(SocketPathCheckTest, EachSocketPathIsChecked) {
    struct {
        const char* variable;
        std::string control;
        std::string lircd;
        bool ok;
    } const cases[] = {
        {"", "/tmp/tess", "/var/run/lirc/lircd", true},
        {"", longest, longest, true},
        {"TESSVOLD_SOCKET", too_long, "/x", false},
        {"LIRC_SOCKET_PATH", "/x", too_long, false},
    };
    for (const auto& c : cases) {
        Options options;
        // Options borrows these pointers; the strings belong to the case table, which outlives it.
        options.control_socket = c.control.c_str();
        options.lircd_socket = c.lircd.c_str();
        testing::internal::CaptureStderr();
        EXPECT_EQ(socket_paths_fit(options), c.ok) << c.variable;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(err, "");
        } else {
            // Just one path is too long in each failing row, so the message must name the right
            // variable as well as the path.
            EXPECT_NE(err.find(c.variable), std::string::npos) << err;
            EXPECT_NE(err.find(too_long), std::string::npos) << err;
        }
    }
}

}  // namespace
