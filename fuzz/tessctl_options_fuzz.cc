// tessctl's command line. client/tessctl.cc is compiled into this target
// with its main renamed; the socket path is too long to use, so every run
// ends before a socket is made and main returns instead of exiting.
#include <getopt.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"

int tessctl_main(int argc, char** argv);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TESSVOLD_SOCKET", std::string(200, 's').c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Args args("tessctl", data, size);
    optind = 0;  // a fresh process starts with getopt's state new
    const int status = tessctl_main(args.argc(), args.argv());
    FUZZ_CHECK(status == 0 || status == 1);
    return 0;
}
