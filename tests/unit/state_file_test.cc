// The state file: what each kind of content gives at start, what a save
// leaves behind, and that a save that cannot be made keeps the old step.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/state_file.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class StateFileTest : public testing::Test {
  protected:
    std::vector<std::string> entries(const std::string& path) const {
        std::vector<std::string> names;
        DIR* d = opendir(path.c_str());
        if (d == nullptr) return names;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        return names;
    }

    tt::ScopedTempDir dir;
    std::string state = dir.file("davuv.conf");
    StateFile file{state.c_str()};
};

struct Content {
    const char* text;
    int step;
};

// Read with "%x" into an integer that starts at 0; above 63 gives 31.
const Content kContents[] = {
    {"1f", 31},
    {"5", 5},
    {"0", 0},
    {"3f", 63},
    {"3F", 63},
    {"40", 31},
    {"ff", 31},
    {"", 0},
    {"zz", 0},
    {"\n", 0},
    {"1f\n", 31},
    {"  \n\ta", 10},
    {"0x1a", 26},
    {"0X1A", 26},
    {"+a", 10},
    {"-1", 31},
    {"-0", 0},
    {"1fzz", 31},
    {"2 3", 2},
    {"0000000003f", 63},
    // Wider than the scan's integer: still above 3f, never wrapped into range.
    {"100000028", 31},
    {"10000000000000000028", 31},
};

void PrintTo(const Content& c, std::ostream* os) {
    *os << '"' << tt::printable(c.text) << '"';
}

class LoadStepTest : public StateFileTest, public testing::WithParamInterface<Content> {};

TEST_P(LoadStepTest, ContentGivesStep) {
    tt::write_file(state, GetParam().text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.load_step(), GetParam().step);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Contents, LoadStepTest, testing::ValuesIn(kContents),
                         [](const auto& info) {
                             return tt::case_name(info.index, info.param.text);
                         });

TEST_F(StateFileTest, MissingFileGivesDefaultStep) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.load_step(), 31);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot retrive Volume\n");
}

TEST_F(StateFileTest, SaveWritesLowerCaseHexWithoutLineEnd) {
    const struct {
        int step;
        const char* text;
    } saves[] = {{5, "5"}, {31, "1f"}, {0, "0"}, {63, "3f"}, {10, "a"}};
    for (const auto& s : saves) {
        testing::internal::CaptureStderr();
        file.store_step(s.step);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(tt::read_file(state), s.text) << "step " << s.step;
        // Replaced, not appended to, and no temporary file left beside it.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"davuv.conf"});
    }
}

TEST_F(StateFileTest, EveryStepComesBack) {
    for (int step = 0; step <= 63; ++step) {
        file.store_step(step);
        EXPECT_EQ(file.load_step(), step);
    }
}

// Saving through a symbolic link updates the file it points to.
TEST_F(StateFileTest, SymbolicLinkIsKept) {
    tt::write_file(dir.file("real.conf"), "1f");
    ASSERT_EQ(symlink("real.conf", state.c_str()), 0);
    file.store_step(7);
    struct stat st;
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tt::read_file(dir.file("real.conf")), "7");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST_F(StateFileTest, MissingDirectoryCannotSave) {
    const std::string gone = dir.file("gone/davuv.conf");
    const StateFile in_gone(gone.c_str());
    testing::internal::CaptureStderr();
    in_gone.store_step(5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot save Volume\n");
    EXPECT_TRUE(entries(dir.path()).empty());
}

// What may stand at the state path besides a regular file. Each is left
// exactly as it was, and the refusal is reported once, however often the
// step is saved.
struct NotRegular {
    const char* name;
    // Makes the thing at path (dir: the test's directory); false to skip.
    bool (*make)(const std::string& path, const std::string& dir);
};

const NotRegular kNotRegular[] = {
    {"directory",
     [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0755) == 0; }},
    {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0666) == 0; }},
    {"link_to_fifo",
     [](const std::string& p, const std::string& d) {
         return mkfifo((d + "/fifo").c_str(), 0666) == 0 && symlink("fifo", p.c_str()) == 0;
     }},
    {"dangling_link",
     [](const std::string& p, const std::string&) { return symlink("nowhere", p.c_str()) == 0; }},
    // A private copy of /dev/null: saving must never make it a file.
    {"character_device",
     [](const std::string& p, const std::string&) {
         return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     }},
    {"link_to_character_device",
     [](const std::string& p, const std::string& d) {
         return mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                symlink("null", p.c_str()) == 0;
     }},
};

void PrintTo(const NotRegular& n, std::ostream* os) {
    *os << n.name;
}

class NotRegularTest : public StateFileTest, public testing::WithParamInterface<NotRegular> {};

TEST_P(NotRegularTest, SaveLeavesItAsItIsAndSaysSoOnce) {
    if (!GetParam().make(state, dir.path())) {
        GTEST_SKIP() << "cannot make a " << GetParam().name
                     << " here (a device node needs root): " << std::strerror(errno);
    }
    struct stat before;
    ASSERT_EQ(lstat(state.c_str(), &before), 0);
    const std::vector<std::string> names_before = entries(dir.path());

    testing::internal::CaptureStderr();
    for (int step : {5, 6, 7}) file.store_step(step);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot save Volume: " + state + " is not a regular file; left as it is\n");

    struct stat after;
    ASSERT_EQ(lstat(state.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(entries(dir.path()), names_before) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Saves, NotRegularTest, testing::ValuesIn(kNotRegular),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the path is a regular file again, a later refusal is reported anew.
TEST_F(StateFileTest, RefusalIsReportedAgainAfterASave) {
    ASSERT_EQ(mkfifo(state.c_str(), 0666), 0);
    testing::internal::CaptureStderr();
    file.store_step(5);
    ASSERT_EQ(unlink(state.c_str()), 0);
    file.store_step(6);
    ASSERT_EQ(tt::read_file(state), "6");
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(mkfifo(state.c_str(), 0666), 0);
    file.store_step(7);
    const std::string refused =
        "Cannot save Volume: " + state + " is not a regular file; left as it is\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + refused);
}

TEST_F(StateFileTest, DirectoryAtThePathStartsAsWithNoFile) {
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.load_step(), 31);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot retrive Volume: " + state + ": Is a directory\n");
}

// A FIFO with no writer would block a plain open for ever.
TEST_F(StateFileTest, FifoAtThePathIsReadWithoutWaiting) {
    ASSERT_EQ(mkfifo(state.c_str(), 0666), 0);
    auto load = std::async(std::launch::async, [this] { return file.load_step(); });
    if (load.wait_for(10s) != std::future_status::ready) {
        // Let the blocked open go, so the test can end.
        const int writer = open(state.c_str(), O_WRONLY);
        close(writer);
        FAIL() << "load_step blocked on a FIFO";
    }
    EXPECT_EQ(load.get(), 0) << "nothing to read: as an empty file";
}

// Two savers at once (two daemons on one file, or two threads) never take
// each other's temporary file: every save succeeds.
TEST_F(StateFileTest, SavesAtOnceEachSucceed) {
    const StateFile other(state.c_str());
    testing::internal::CaptureStderr();
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) file.store_step(i % 64);
    });
    for (int i = 0; i < 200; ++i) other.store_step((i + 7) % 64);
    a.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"davuv.conf"});
}

// What saves cut short by a kill left beside the file goes at start; a
// temporary file a save is still writing (locked), and every other name,
// stays.
TEST_F(StateFileTest, LeftoversOfSavesCutShortAreRemoved) {
    const std::vector<std::string> kept = {
        "davuv.conf",           "davuv.conf.bak",      "davuv.conf.12.new",
        "davuv.conf.1.2.new.x", "davuv.conf.a.2.new",  "davuv.conf.1.2.old",
        "other.conf.12.3.new",  "davuv.conf.77.0.new",  // locked below
    };
    for (const std::string& name : kept) tt::write_file(dir.file(name), "1");
    tt::write_file(state, "14");
    for (const char* name : {"davuv.conf.12.3.new", "davuv.conf.4567.0.new"}) {
        tt::write_file(dir.file(name), "3f");
    }
    ASSERT_EQ(mkdir(dir.file("davuv.conf.5.5.new").c_str(), 0755), 0);
    const int in_use = open(dir.file("davuv.conf.77.0.new").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(flock(in_use, LOCK_EX), 0);

    file.remove_leftovers();
    close(in_use);
    std::vector<std::string> want = kept;
    want.push_back("davuv.conf.5.5.new");
    std::vector<std::string> left = entries(dir.path());
    std::sort(want.begin(), want.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(tt::read_file(state), "14");
}

// Runs fn in a child without root's right to write anything, and gives back
// what it wrote to standard error.
std::string stderr_of_unprivileged(const std::function<void()>& fn) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(3);
        fn();
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + text;
    return text;
}

struct Unwritable {
    const char* name;
    mode_t dir_mode;
    mode_t file_mode;
    bool file_owned_by_user;
};

// The directory is open to everybody in the first case, so only the
// file's own protection stops the save (a rename over it would succeed).
// In the second neither may be written, though the file is the user's own.
const Unwritable kUnwritable[] = {
    {"write_protected_file", 0777, 0444, false},
    {"unwritable_directory_and_file", 0755, 0444, true},
};

void PrintTo(const Unwritable& u, std::ostream* os) {
    *os << u.name;
}

class UnwritableTest : public StateFileTest, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableTest, CannotSaveAndOldContentStays) {
    const Unwritable& u = GetParam();
    tt::write_file(state, "1f");
    ASSERT_EQ(chmod(state.c_str(), u.file_mode), 0);
    if (u.file_owned_by_user && geteuid() == 0) {
        ASSERT_EQ(chown(state.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), u.dir_mode), 0);

    EXPECT_EQ(stderr_of_unprivileged([this] { file.store_step(5); }), "Cannot save Volume\n");
    EXPECT_EQ(tt::read_file(state), "1f");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"davuv.conf"});
    chmod(dir.path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Saves, UnwritableTest, testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateFileTest, UnreadableFileGivesDefaultStep) {
    tt::write_file(state, "5");
    ASSERT_EQ(chmod(state.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string err = stderr_of_unprivileged([this] { _exit(file.load_step() == 31 ? 0 : 4); });
    EXPECT_EQ(err, "Cannot retrive Volume\n");
    chmod(dir.path().c_str(), 0700);
}

}  // namespace
