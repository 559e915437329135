#include "lirc/parse_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/clock.h"
#include "common/unique_fd.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSVOLD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSVOLD_SANITIZED 1
#endif
#endif

namespace {

// Every descriptor but 0-2 and those in keep (sorted, at most 8).
void close_all_but(int* keep, size_t count) {
    std::sort(keep, keep + count);
    unsigned next = 3;
    for (size_t i = 0; i < count; ++i) {
        const unsigned fd = static_cast<unsigned>(keep[i]);
        if (fd < next) continue;
        if (fd > next) close_range(next, fd - 1, 0);
        next = fd + 1;
    }
    close_range(next, ~0U, 0);
}

[[noreturn]] void run_child(ParseWork work, void* context, const int* keep, size_t keep_count,
                            int out, const ParseLimits& limits, pid_t parent) {
    // An orphan must not go on spinning, nor hold anything of the daemon's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int fds[9];
    size_t n = 0;
    for (size_t i = 0; i < keep_count && n < 8; ++i) fds[n++] = keep[i];
    fds[n++] = out;
    close_all_but(fds, n);

    const rlim_t seconds = static_cast<rlim_t>(limits.time_ms) / 1000 + 1;
    const rlimit cpu{seconds, seconds};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef TESSVOLD_SANITIZED
    // Far more than LIRC's parsers take for any real file, far less than a
    // machine has. (A sanitizer's shadow memory is larger than that.)
    constexpr rlim_t kChildMemory = rlim_t{256} << 20;
    const rlimit memory{kChildMemory, kChildMemory};
    setrlimit(RLIMIT_AS, &memory);
#endif
    _exit(work(out, context) ? 0 : 1);
}

}  // namespace

ParseOutcome parse_in_child(ParseWork work, void* context, const int* keep, size_t keep_count,
                            const ParseLimits& limits, const StartupWait& wait,
                            std::string& output) {
    output.clear();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ParseOutcome::failed;
    unique_fd in(pipe_fds[0]);
    unique_fd out(pipe_fds[1]);
    // Nothing buffered may be written twice.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return ParseOutcome::failed;
    if (child == 0) run_child(work, context, keep, keep_count, out.get(), limits, parent);
    out.reset();

    const Deadline deadline = Deadline::after_ms(limits.time_ms);
    ParseOutcome outcome = ParseOutcome::done;
    for (;;) {
        if (wait.stop()) {
            outcome = ParseOutcome::stopped;
            break;
        }
        if (deadline.passed()) {
            outcome = ParseOutcome::too_slow;
            break;
        }
        const int left_ms = deadline.poll_ms();
        const timespec left{left_ms / 1000, (left_ms % 1000) * 1000000L};
        pollfd pfd{in.get(), POLLIN, 0};
        // The loop's signals are unblocked only inside this wait, as in the
        // event loop: a stop that comes after the test above still ends it.
        if (ppoll(&pfd, 1, &left, &wait.mask) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(in.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the child has ended, or closed its end
        if (output.size() + static_cast<size_t>(got) > limits.output_bytes) {
            outcome = ParseOutcome::too_big;
            break;
        }
        output.append(chunk, static_cast<size_t>(got));
    }
    if (outcome != ParseOutcome::done) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (outcome == ParseOutcome::done && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        outcome = ParseOutcome::failed;
    }
    if (outcome != ParseOutcome::done) output.clear();
    return outcome;
}
