// The state file: what each kind of content gives at start, what a save
// leaves behind, and that a save that cannot be made keeps the old step.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/state_file.h"
#include "harness.h"

namespace {

constexpr uid_t kNobody = 65534;

class StateFileTest : public testing::Test {
  protected:
    void use_state_file(const std::string& path) {
        state = path;
        file = StateFile(state.c_str());
    }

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
    {"1f", 31},   {"5", 5},        {"0", 0},     {"3f", 63},   {"3F", 63},
    {"40", 31},   {"ff", 31},      {"", 0},      {"zz", 0},    {"\n", 0},
    {"1f\n", 31}, {"  \n\ta", 10}, {"0x1a", 26}, {"0X1A", 26}, {"+a", 10},
    {"-1", 31},   {"-0", 0},       {"1fzz", 31}, {"2 3", 2},   {"0000000003f", 63},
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
    use_state_file(dir.file("gone/davuv.conf"));
    testing::internal::CaptureStderr();
    file.store_step(5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot save Volume\n");
    EXPECT_TRUE(entries(dir.path()).empty());
}

// A rename that fails (here over a directory) leaves no temporary file.
TEST_F(StateFileTest, FailedReplaceLeavesNoTemporaryFile) {
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    file.store_step(5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot save Volume\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"davuv.conf"});
    EXPECT_TRUE(entries(state).empty());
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
