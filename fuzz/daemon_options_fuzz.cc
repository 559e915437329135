// tessvold's command line: parse_command_line returns instead of exiting.
#include <getopt.h>

#include <cstring>

#include "fuzz_support.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Args args("tessvold", data, size);
    const CommandLine line = parse_command_line(args.argc(), args.argv());
    const Options& o = line.options;
    FUZZ_CHECK(!line.exit_status || *line.exit_status == 0 || *line.exit_status == 1);
    FUZZ_CHECK(optind >= 1 && optind <= args.argc());
    if (!line.exit_status) {
        FUZZ_CHECK(args.argc() - optind <= 1);
        // The argument is the lircrc, when there is one.
        FUZZ_CHECK(o.lircrc == (optind < args.argc() ? args.argv()[optind] : nullptr));
    }
    // Values point into the argument vector, never copied or cut.
    FUZZ_CHECK(o.lirc_name == kProgramName || args.owns(o.lirc_name));
    FUZZ_CHECK(std::strcmp(o.lircd_config, "/etc/lirc/lircd.conf") == 0 ||
               args.owns(o.lircd_config));
    return 0;
}
