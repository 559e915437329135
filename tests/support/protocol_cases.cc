/*
 * Builds one fixed table of control requests and hands out a reference to it, so that tests can
 * hold the protocol to the same answers. A row reads as a run: the step is set to 31, the requests
 * in its first field are made in order, then the row's own request is sent. The other fields give
 * the exact reply, the step and mute state that must follow, and whether a relay byte goes out.
 * Rows do not build on each other, so a new one can go in anywhere.
 */
#include "protocol_cases.h"

namespace tt {

using namespace std::string_literals;

// GoogleTest finds this overload through the namespace of ProtocolCase and uses it to show a case
// in its messages. Requests in the table hold tabs, newlines and zero bytes, so the text goes
// through printable() first. The setup is not shown: SET_VOLUME=20 prints alike whether it follows
// muted or at_20_muted.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << '"' << printable(c.request) << '"';
}

// To trace a row, take {muted, "VOLUME_UP", "32", "32", "0", true}: step 31, then SET_MUTE=1, then
// the key. The reply is the new step 32, the step reads 32, mute reads 0 because the key un-mutes,
// and a byte is written. A row with {} for its setup starts at step 31 with sound on. The values
// after the request are text, compared as the protocol sends them, so "0" and "00" would differ.
const std::vector<ProtocolCase>& protocol_cases() {
    // Leaves step 31 with mute on. A refused request must change nothing, and this setup shows it
    // for mute as well: SET_VOLUME=64 must still leave 31 and 1, whereas an accepted SET_VOLUME
    // would turn the sound back on. With {} as the setup, a wrongful un-mute would go unnoticed.
    const std::vector<std::string> muted = {"SET_MUTE=1"};
    // Moves the step off 31 for the rows with unreadable numbers. If "abc" were taken as 0 the
    // step would read 0, and if the setup had not worked it would read 31, so 20 can only mean
    // that the request left the step alone. "0x" is the contrast: its leading 0 counts, and the
    // step goes from 20 to 0.
    const std::vector<std::string> at_20 = {"SET_VOLUME=20"};
    // The order matters: SET_VOLUME turns the sound back on, so the mute has to come second.
    // Swapped, the two would leave step 20 with sound on. Setting step 20 again from here tells
    // two commands apart: SET_VOLUME=20 ends with mute 0, SET_STEP=20 with mute 1.
    const std::vector<std::string> at_20_muted = {"SET_VOLUME=20", "SET_MUTE=1"};
    // Built on the first call only; the setup lists above are copied into the rows then. The last
    // field follows a pattern to keep in new rows: false for FAILURE and for getters, true for
    // SUCCESS even when the state stays the same, as with SET_MUTE=1 when muted. The volume keys
    // reply with a step, so at a limit it is false though the reply is "63" or "0". Strings with
    // \0 need the s suffix, or they would end there, and "5\0" "0" is split because \00 would be
    // one octal escape. The long rows add up to 1024: 11 + 1013, 11 + 1011 + 2, 10 + 1014 and 1015
    // + 9.
    static const std::vector<ProtocolCase> cases = {
        {{}, "GET_VOLUME", "31", "31", "0", false},
        {{"SET_VOLUME=0"}, "GET_VOLUME", "0", "0", "0", false},
        {{"SET_VOLUME=63", "SET_MUTE=1"}, "GET_VOLUME", "63", "63", "1", false},
        {{}, "GET_MUTE", "0", "31", "0", false},
        {muted, "GET_VOLUME", "31", "31", "1", false},
        {muted, "GET_MUTE", "1", "31", "1", false},

        {{}, "SET_VOLUME=0", "SUCCESS", "0", "0", true},
        {{}, "SET_VOLUME=63", "SUCCESS", "63", "0", true},
        {muted, "SET_VOLUME=64", "FAILURE", "31", "1", false},
        {muted, "SET_VOLUME=-1", "FAILURE", "31", "1", false},
        {muted, "SET_VOLUME=20", "SUCCESS", "20", "0", true},
        {at_20_muted, "SET_VOLUME=20", "SUCCESS", "20", "0", true},  // un-mutes

        {{}, "SET_MUTE=1", "SUCCESS", "31", "1", true},
        {muted, "SET_MUTE=0", "SUCCESS", "31", "0", true},
        {muted, "SET_MUTE=1", "SUCCESS", "31", "1", true},
        {muted, "SET_MUTE=2", "FAILURE", "31", "1", false},
        {{}, "SET_MUTE=-1", "FAILURE", "31", "0", false},

        // Setters without a value.
        {{}, "SET_VOLUME", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME=", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME=   ", "FAILURE", "31", "0", false},
        {{}, "SET_MUTE", "FAILURE", "31", "0", false},
        {muted, "SET_MUTE", "FAILURE", "31", "1", false},
        {muted, "SET_MUTE=", "FAILURE", "31", "1", false},

        // A value that begins with a number is read as atoi reads it.
        {{}, "SET_VOLUME=12abc", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME= 12", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME=12 34", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME=12=5", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME=+12", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME=\t12", "SUCCESS", "12", "0", true},  // a tab is no separator
        {{}, "SET_VOLUME=0000000000000000000012", "SUCCESS", "12", "0", true},
        {{}, "SET_VOLUME=5\n", "SUCCESS", "5", "0", true},
        {{}, "SET_MUTE=1\n", "SUCCESS", "31", "1", true},
        {{}, "SET_MUTE=1\t", "SUCCESS", "31", "1", true},
        {{}, "SET_VOLUME=\v7", "SUCCESS", "7", "0", true},
        {{}, "SET_VOLUME=-0", "SUCCESS", "0", "0", true},

        // Any other value text is no number: never 0, never a success.
        {at_20, "SET_VOLUME=abc", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=max", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME==5", "FAILURE", "20", "0", false},  // value text "=5"
        {at_20, "SET_VOLUME=\t", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=\n", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=-", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=+", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=+-5", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=- 5", "FAILURE", "20", "0", false},  // value text "-"
        {at_20, "SET_VOLUME=x12", "FAILURE", "20", "0", false},
        {at_20, "SET_VOLUME=0x", "SUCCESS", "0", "0", true},  // begins with 0
        {muted, "SET_MUTE=on", "FAILURE", "31", "1", false},
        {muted, "SET_MUTE=true", "FAILURE", "31", "1", false},
        {muted, "SET_MUTE=yes", "FAILURE", "31", "1", false},
        {muted, "SET_MUTE=off", "FAILURE", "31", "1", false},
        {{}, "SET_MUTE=\t", "FAILURE", "31", "0", false},
        {{}, "GET_VOLUME=abc", "FAILURE", "31", "0", false},
        {muted, "GET_MUTE=x", "FAILURE", "31", "1", false},

        // Beyond the 32-bit range: the nearest limit, never a wrapped value.
        {{}, "SET_VOLUME=99999999999", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME=-99999999999", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME=4294967308", "FAILURE", "31", "0", false},  // 2^32 + 12
        {{}, "SET_MUTE=4294967297", "FAILURE", "31", "0", false},    // 2^32 + 1

        // Getters ignore their value.
        {{}, "GET_VOLUME=5", "31", "31", "0", false},
        {{}, "GET_MUTE=1", "0", "31", "0", false},
        {muted, "GET_MUTE=0", "1", "31", "1", false},

        // The command word is matched exactly.
        {{}, "get_volume", "FAILURE", "31", "0", false},
        {{}, " GET_VOLUME", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME 5", "FAILURE", "31", "0", false},
        {{}, "GET_VOLUME\n", "FAILURE", "31", "0", false},
        {{}, "GET_VOLUMEGET_MUTE", "FAILURE", "31", "0", false},
        {{}, "SET_VOLUMES=5", "FAILURE", "31", "0", false},
        {{}, "=GET_VOLUME", "31", "31", "0", false},
        {{}, "==SET_VOLUME=5", "SUCCESS", "5", "0", true},
        {{}, "==SET_VOLUME=7", "SUCCESS", "7", "0", true},

        // Nothing to read as a command word.
        {{}, "\0GET_VOLUME"s, "FAILURE", "31", "0", false},
        {{}, "=", "FAILURE", "31", "0", false},
        {{}, "===", "FAILURE", "31", "0", false},

        // The request ends at its first zero byte.
        {{}, "GET_VOLUME\0SET_VOLUME=1"s, "31", "31", "0", false},
        {{}, "GET_MUTE\0SET_MUTE=1"s, "0", "31", "0", false},
        {{},
         "SET_VOLUME=5\0"
         "0"s,
         "SUCCESS",
         "5",
         "0",
         true},

        // The step alone: mute stays as it is.
        {{}, "SET_STEP=20", "SUCCESS", "20", "0", true},
        {muted, "SET_STEP=20", "SUCCESS", "20", "1", true},
        {muted, "SET_STEP=0", "SUCCESS", "0", "1", true},
        {muted, "SET_STEP=63", "SUCCESS", "63", "1", true},
        {at_20_muted, "SET_STEP=20", "SUCCESS", "20", "1", true},
        {muted, "SET_STEP=12abc", "SUCCESS", "12", "1", true},
        {muted, "SET_STEP= 12 34", "SUCCESS", "12", "1", true},
        {muted, "SET_STEP=64", "FAILURE", "31", "1", false},
        {muted, "SET_STEP=-1", "FAILURE", "31", "1", false},
        {muted, "SET_STEP=99999999999", "FAILURE", "31", "1", false},
        {muted, "SET_STEP", "FAILURE", "31", "1", false},
        {muted, "SET_STEP=", "FAILURE", "31", "1", false},
        {muted, "SET_STEP=max", "FAILURE", "31", "1", false},
        {muted, "SET_STEP==5", "FAILURE", "31", "1", false},
        {{}, "set_step=5", "FAILURE", "31", "0", false},
        {{}, "SET_STEP 5", "FAILURE", "31", "0", false},
        {{}, "=SET_STEP=5", "SUCCESS", "5", "0", true},

        // The limit, 63 unless the daemon is told otherwise.
        {{}, "GET_MAX_STEP", "63", "31", "0", false},
        {{}, "GET_MAX_STEP=", "FAILURE", "31", "0", false},
        {{}, "GET_MAX_STEP=63", "FAILURE", "31", "0", false},
        {{}, "GET_MAX_STEP\n", "FAILURE", "31", "0", false},

        // Steps as the remote's keys: un-mute, nothing at the limits.
        {{}, "VOLUME_UP", "32", "32", "0", true},
        {muted, "VOLUME_UP", "32", "32", "0", true},
        {{"SET_VOLUME=62"}, "VOLUME_UP", "63", "63", "0", true},
        {{"SET_VOLUME=63"}, "VOLUME_UP", "63", "63", "0", false},
        {{"SET_VOLUME=63", "SET_MUTE=1"}, "VOLUME_UP", "63", "63", "1", false},
        {{}, "VOLUME_DOWN", "30", "30", "0", true},
        {muted, "VOLUME_DOWN", "30", "30", "0", true},
        {{"SET_VOLUME=1"}, "VOLUME_DOWN", "0", "0", "0", true},
        {{"SET_VOLUME=0"}, "VOLUME_DOWN", "0", "0", "0", false},
        {{"SET_VOLUME=0", "SET_MUTE=1"}, "VOLUME_DOWN", "0", "0", "1", false},
        {{}, "TOGGLE_MUTE", "1", "31", "1", true},
        {muted, "TOGGLE_MUTE", "0", "31", "0", true},
        {{"SET_VOLUME=63", "SET_MUTE=1"}, "TOGGLE_MUTE", "0", "63", "0", true},
        {{}, "GET_STATUS", "31 0", "31", "0", false},
        {{"SET_VOLUME=0"}, "GET_STATUS", "0 0", "0", "0", false},
        {{"SET_VOLUME=63", "SET_MUTE=1"}, "GET_STATUS", "63 1", "63", "1", false},
        {{}, "=VOLUME_UP", "32", "32", "0", true},
        {{}, "==GET_STATUS", "31 0", "31", "0", false},
        {{}, "GET_STATUS\0=1"s, "31 0", "31", "0", false},

        // The five without a value take none, not even an empty one.
        {{}, "VOLUME_UP=", "FAILURE", "31", "0", false},
        {{}, "VOLUME_UP=1", "FAILURE", "31", "0", false},
        {{}, "VOLUME_DOWN=", "FAILURE", "31", "0", false},
        {{}, "VOLUME_DOWN= ", "FAILURE", "31", "0", false},
        {muted, "TOGGLE_MUTE=", "FAILURE", "31", "1", false},
        {{}, "TOGGLE_MUTE=0", "FAILURE", "31", "0", false},
        {{}, "GET_STATUS=", "FAILURE", "31", "0", false},
        {{}, "GET_STATUS==", "FAILURE", "31", "0", false},
        {{}, "WATCH=", "FAILURE", "31", "0", false},
        {{}, "WATCH=1", "FAILURE", "31", "0", false},
        {{}, "=WATCH=", "FAILURE", "31", "0", false},

        // Matched exactly, as the four are.
        {{}, "volume_up", "FAILURE", "31", "0", false},
        {{}, "VOLUME_UP\n", "FAILURE", "31", "0", false},
        {{}, "VOLUME_UP ", "FAILURE", "31", "0", false},
        {{}, "VOLUME", "FAILURE", "31", "0", false},
        {{}, "TOGGLE_MUTE\n", "FAILURE", "31", "0", false},
        {{}, "GET_STATUS\n", "FAILURE", "31", "0", false},
        {{}, "WATCH\n", "FAILURE", "31", "0", false},
        {{}, "watch", "FAILURE", "31", "0", false},
        {{}, "VOLUME_UPVOLUME_UP", "FAILURE", "31", "0", false},

        // A full 1024-byte request.
        {{}, "SET_VOLUME=" + std::string(1013, ' '), "FAILURE", "31", "0", false},
        {{}, "SET_VOLUME=" + std::string(1011, '0') + "42", "SUCCESS", "42", "0", true},
        {{}, "VOLUME_UP=" + std::string(1014, ' '), "FAILURE", "31", "0", false},
        {{}, std::string(1015, '=') + "VOLUME_UP", "32", "32", "0", true},
    };
    // The reference stays good until static objects are destroyed at exit, so callers may keep it
    // or point into it. As the table is made on first use, it can also be asked for while other
    // files' static objects are being set up.
    return cases;
}

}  // namespace tt
