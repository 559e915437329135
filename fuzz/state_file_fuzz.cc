// The state file reader: any file content gives a step 0..63, the one the
// "%x" rules give (31 above 63, however many digits; 0 without a number).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/state_file.h"
#include "fuzz_support.h"

namespace {
std::string state_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state_path = fuzz::temp_dir() + "/davuv.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = open(state_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);

    const int step = StateFile(state_path.c_str()).load_step();
    FUZZ_CHECK(step >= 0 && step <= 63);

    // The same scan on the text up to its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned long long number = 0;
    if (std::sscanf(text.c_str(), "%llx", &number) != 1) number = 0;
    FUZZ_CHECK(step == (number > 63 ? 31 : static_cast<int>(number)));
    return 0;
}
