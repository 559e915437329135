// The bytes the relay expander gets for each state the control protocol can
// set: one table for the attenuator's unit test and the system test that
// reads the simulated board's relay log.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tt {

struct Setting {
    enum class What { step, mute };
    What what;
    int value;
    // The request that makes it: "SET_VOLUME=31", "SET_MUTE=1".
    std::string request() const;
};

struct RelayCase {
    std::vector<Setting> before;  // after step 31 with sound on
    Setting setting;
    std::vector<uint8_t> bytes;  // what the setting puts on the bus
};

void PrintTo(const RelayCase& c, std::ostream* os);

const std::vector<RelayCase>& relay_cases();

// "3f e0 " for {0x3f, 0xe0}.
std::string hex(const std::vector<uint8_t>& bytes);

}  // namespace tt
