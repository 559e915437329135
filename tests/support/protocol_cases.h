// The control protocol's requests, each with its exact reply and the state
// it leaves: one table for the unit test of the command table and the
// system test over a real socket.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace tt {

struct ProtocolCase {
    std::vector<std::string> before;  // after SET_VOLUME=31, each answering SUCCESS
    std::string request;              // may hold a zero byte; at most 1024 bytes
    std::string reply;
    std::string volume_after;
    std::string mute_after;
    bool writes;  // the request puts a relay byte on the bus
};

void PrintTo(const ProtocolCase& c, std::ostream* os);

// Every request of the table, in order.
const std::vector<ProtocolCase>& protocol_cases();

}  // namespace tt
