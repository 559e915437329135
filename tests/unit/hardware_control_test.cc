// What a key event line does when its lircrc entry says "hardware_control":
// the first of the three key names found anywhere in the line acts on the
// attenuator.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "core/attenuator.h"
#include "lirc/lirc_input.h"
#include "sim_board_fixture.h"

namespace {

struct KeyLine {
    const char* name;
    const char* line;
    bool local;
    AttenuatorState after;  // from step 31, sound on
};

void PrintTo(const KeyLine& k, std::ostream* os) {
    *os << k.name;
}

const KeyLine kLines[] = {
    {"volume_up", "0000000000010002 00 KEY_VOLUMEUP demo", true, {32, false}},
    {"volume_down", "0000000000010003 00 KEY_VOLUMEDOWN demo", true, {30, false}},
    {"mute", "0000000000010004 00 KEY_MUTE demo", true, {31, true}},
    {"other_key", "0000000000010005 00 KEY_PLAY demo", false, {31, false}},
    {"lower_case_is_another_key", "0000000000010002 00 key_volumeup demo", false, {31, false}},
    // The whole line is searched, the remote's name included, in this order.
    {"key_name_in_the_remote_name", "0000000000010005 00 KEY_PLAY KEY_MUTE_box", true, {31, true}},
    {"up_before_mute_whatever_comes_first",
     "0000000000010004 00 KEY_MUTE KEY_VOLUMEUP_box",
     true,
     {32, false}},
    {"empty_line", "", false, {31, false}},
};

class HardwareControl : public SimBoardTest, public testing::WithParamInterface<KeyLine> {};

TEST_P(HardwareControl, KeyLine) {
    const KeyLine& k = GetParam();
    sigset_t mask;
    sigemptyset(&mask);
    const std::string lircd = dir.file("lircd");
    LircInput lirc(attenuator, "tessvold", lircd.c_str(), mask);
    EXPECT_EQ(lirc.hardware_control(k.line), k.local);
    EXPECT_EQ(attenuator.state(), k.after);
}

INSTANTIATE_TEST_SUITE_P(Lines, HardwareControl, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
