// The daemon's paths: defaults, environment overrides, and Unix addresses
// that are built whole or refused, never cut.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event_loop.h"
#include "harness.h"
#include "paths.h"

namespace {

// Checks the path functions and the socket address code that uses their results. Each row pairs a
// variable with the function that reads it, so the tests change the environment and call the
// function again. make_paths_absolute rewrites the variables in place, make_unix_address fills a
// caller's sockaddr_un, and check_socket_paths and open_socket are then tried with paths at or
// past the limit. Variables and working directory are shared by the whole process and are restored
// after use.
struct PathVariable {
    const char* variable;
    // A plain function pointer: the path is looked up at the call, not when the table is built.
    const char* (*path)();
    const char* fallback;
};

const PathVariable kPaths[] = {
    {"TESSVOLD_SOCKET", control_socket_path, "/tmp/tess"},
    {"TESSVOLD_STATE_FILE", state_file_path, "/etc/davuv.conf"},
    {"LIRC_SOCKET_PATH", lircd_socket_path, "/var/run/lirc/lircd"},
};

class PathOverrideTest : public testing::TestWithParam<PathVariable> {
  protected:
    // Cleans up after a failed ASSERT as well, so the next row starts without this override.
    void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(PathOverrideTest, UnsetOrEmptyMeansDefault) {
    const PathVariable& p = GetParam();
    ASSERT_EQ(unsetenv(p.variable), 0);
    EXPECT_STREQ(p.path(), p.fallback);
    // An empty value has to act like an unset one, not as an empty path.
    ASSERT_EQ(setenv(p.variable, "", 1), 0);
    EXPECT_STREQ(p.path(), p.fallback);
    ASSERT_EQ(setenv(p.variable, "/run/test/elsewhere", 1), 0);
    EXPECT_STREQ(p.path(), "/run/test/elsewhere");
}

TEST_P(PathOverrideTest, OverridesAreIndependent) {
    // Removes inherited values too; the other two functions can then return nothing but their
    // defaults.
    for (const PathVariable& other : kPaths) unsetenv(other.variable);
    ASSERT_EQ(setenv(GetParam().variable, "/x", 1), 0);
    for (const PathVariable& other : kPaths) {
        if (std::strcmp(other.variable, GetParam().variable) != 0) {
            EXPECT_STREQ(other.path(), other.fallback) << other.variable;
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
    // Relative values gain the directory, "sim:board" behind its prefix. Absolute values, "linux",
    // a bare "sim:" and the empty string come back unchanged.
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
    // The working directory is process-wide, so it is saved here and restored at the end, before
    // dir is destroyed.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(d.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
        EXPECT_TRUE(make_paths_absolute());
        EXPECT_EQ(std::string(std::getenv(c.variable)), c.expected);
        // Leaves one variable set per pass, so each row is converted alone.
        unsetenv(c.variable);
    }
    // At the root no second slash.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(setenv("TESSVOLD_SOCKET", "tess", 1), 0);
    EXPECT_TRUE(make_paths_absolute());
    EXPECT_STREQ(std::getenv("TESSVOLD_SOCKET"), "/tess");
    unsetenv("TESSVOLD_SOCKET");
    ASSERT_EQ(chdir(here), 0);
}

TEST(UnixAddressTest, LengthIsFamilyPlusPath) {
    // One byte of sun_path is left for the terminating zero.
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
    for (const std::string& path : {std::string("/tmp/tess"), std::string("/a"), longest}) {
        sockaddr_un addr;
        std::memset(&addr, 0xa5, sizeof addr);  // every byte not set must come out zero
        socklen_t len = 0;
        ASSERT_TRUE(make_unix_address(path.c_str(), addr, len)) << path;
        EXPECT_EQ(len, 2 + path.size()) << path;
        EXPECT_EQ(addr.sun_family, AF_UNIX);
        // Built with an explicit length, so the comparison does not depend on a terminator; the
        // loop below checks the zeros separately.
        EXPECT_EQ(std::string(addr.sun_path, path.size()), path);
        for (size_t i = path.size(); i < sizeof addr.sun_path; ++i) {
            ASSERT_EQ(addr.sun_path[i], '\0') << path << " byte " << i;
        }
    }
    sockaddr_un addr;
    socklen_t len = 0;
    ASSERT_TRUE(make_unix_address("/tmp/tess", addr, len));
    EXPECT_EQ(len, 11u);
}

TEST(UnixAddressTest, PathThatDoesNotFitIsRefused) {
    // The first size fills sun_path completely and leaves no room for the zero, which makes it the
    // shortest refused length.
    for (size_t size :
         {sizeof(sockaddr_un::sun_path), sizeof(sockaddr_un::sun_path) + 1, size_t{300}}) {
        const std::string path(size, 'p');
        sockaddr_un addr;
        socklen_t len = 12345;
        // Cleared so that ENAMETOOLONG must come from this call and not from an earlier pass.
        errno = 0;
        EXPECT_FALSE(make_unix_address(path.c_str(), addr, len)) << size;
        EXPECT_EQ(errno, ENAMETOOLONG) << size;
    }
}

class SocketPathCheckTest : public testing::Test {
  protected:
    void TearDown() override {
        unsetenv("TESSVOLD_SOCKET");
        unsetenv("LIRC_SOCKET_PATH");
    }
    // 5 + (sizeof - 5) fills sun_path exactly, one byte too many once the zero is counted; longest
    // is one byte shorter and just fits.
    const std::string too_long = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path) - 5, 'x');
    const std::string longest = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path) - 6, 'x');
};

TEST_F(SocketPathCheckTest, EachSocketPathIsChecked) {
    struct {
        const char* variable;
        std::string control;
        std::string lircd;
        bool ok;
    } const cases[] = {
        {"", "", "", true},
        {"", longest, longest, true},
        {"TESSVOLD_SOCKET", too_long, "", false},
        {"LIRC_SOCKET_PATH", "", too_long, false},
    };
    for (const auto& c : cases) {
        // An empty string selects the default path, so a row with one long path tests that
        // variable alone.
        setenv("TESSVOLD_SOCKET", c.control.c_str(), 1);
        setenv("LIRC_SOCKET_PATH", c.lircd.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_socket_paths(), c.ok) << c.variable;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.ok) {
            EXPECT_EQ(err, "");
        } else {
            // The message must tell the user which variable to change and show the whole path, not
            // a shortened one.
            EXPECT_NE(err.find(c.variable), std::string::npos) << err;
            EXPECT_NE(err.find(too_long), std::string::npos) << err;
        }
    }
}

// A socket path one byte too long must not be bound under its first 107.
TEST(OpenSocketTest, PathTooLongIsNotCut) {
    tt::ScopedTempDir dir;
    std::string path = dir.path() + "/";
    // Pads the name to the full size of sun_path. With 108 bytes there and 21 used by the
    // directory and slash, 87 are added. The directory must be shorter than sun_path, or the
    // unsigned subtraction would wrap.
    path += std::string(sizeof(sockaddr_un::sun_path) - path.size(), 's');
    ASSERT_EQ(path.size(), sizeof(sockaddr_un::sun_path));
    testing::internal::CaptureStderr();
    const int fd = open_socket(path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    // Closed before the checks, so a socket opened against expectation does not leak into later
    // tests.
    if (fd >= 0) close(fd);
    EXPECT_NE(err.find("binding socket"), std::string::npos) << err;
    // Drops the last byte to get the name that a cut address would have bound, and expects no such
    // file.
    EXPECT_FALSE(tt::file_exists(path.substr(0, path.size() - 1)));
}

}  // namespace
