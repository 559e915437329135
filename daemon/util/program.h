// The name the daemon gives itself in its reports ("tessvold: timeout").
#pragma once

// Not called `progname`: liblirc exports a writable variable of that name.
inline constexpr char kProgramName[] = "tessvold";
