// tessvold's command line: parse_options returns instead of exiting.
#include <getopt.h>

#include <cstring>

#include "fuzz_support.h"
#include "lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Args args("tessvold", data, size);
    opt_daemonize = 0;
    opt_progname = progname;
    opt_lircdconfig = "/etc/lirc/lircd.conf";
    ir_Enable = true;

    const int status = parse_options(args.argc(), args.argv());
    FUZZ_CHECK(status == -1 || status == 0 || status == 1);
    FUZZ_CHECK(optind >= 1 && optind <= args.argc());
    if (status == -1) FUZZ_CHECK(args.argc() - optind <= 1);
    // Values point into the argument vector, never copied or cut.
    FUZZ_CHECK(opt_progname == progname || args.owns(opt_progname));
    FUZZ_CHECK(std::strcmp(opt_lircdconfig, "/etc/lirc/lircd.conf") == 0 ||
               args.owns(opt_lircdconfig));
    FUZZ_CHECK(opt_daemonize == 0 || opt_daemonize == 1);
    return 0;
}
