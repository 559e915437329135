// The bridge's pieces that need no broker and no daemon: its configuration
// file, the command payloads and the discovery messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "harness.h"
#include "mqtt/bridge_config.h"
#include "mqtt/command_payload.h"
#include "mqtt/discovery.h"
#include "mqtt/topics.h"

namespace {

// A directory of its own for each instance. dir must be declared before path, whose initialiser
// uses it.
struct ConfigFile {
    tt::ScopedTempDir dir;
    std::string path = dir.file("tessvol-mqtt.conf");

    // Replaces the file on each call, so one test can load several texts in turn. The mode is set
    // explicitly so that the umask has no say in the permission tests; the default host gives the
    // device id pi-living.
    bool load(const std::string& text, BridgeConfig& out, std::string& error, mode_t mode = 0600,
              const char* host = "pi-living.local") {
        tt::write_file(path, text);
        chmod(path.c_str(), mode);
        return load_config(path.c_str(), host, out, error);
    }
};

// The host name is cut at its first dot, so pi-living.local becomes pi-living, and the prefix, the
// client id and the display name are all built from that.
TEST(MqttConfig, AnEmptyFileGivesTheDefaultsFromTheHostName) {
    ConfigFile f;
    BridgeConfig c;
    std::string error;
    ASSERT_TRUE(f.load("", c, error)) << error;
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.broker_port(), 1883);
    EXPECT_EQ(c.keepalive, 60);
    EXPECT_EQ(c.device_id, "pi-living");
    EXPECT_EQ(c.prefix, "tessvol/pi-living");
    EXPECT_EQ(c.client_id, "tessvol-mqtt-pi-living");
    EXPECT_EQ(c.name, "Attenuator pi-living");
    EXPECT_TRUE(c.discovery);
    EXPECT_EQ(c.discovery_prefix, "homeassistant");
    EXPECT_TRUE(c.socket.empty());
}

// Loads the file named by the build's macro directly, with the mode it has there. An edit that
// changes one of the values checked here fails the test.
TEST(MqttConfig, TheInstalledFileHoldsTheDefaults) {
    BridgeConfig c;
    std::string error;
    ASSERT_TRUE(load_config(TESSVOL_MQTT_CONF, "den", c, error)) << error;
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.prefix, "tessvol/den");
    EXPECT_TRUE(c.password.empty());
    EXPECT_TRUE(c.discovery);
}

// Every value differs from its default, so a setting that was read but dropped would show. The
// name prefix appears in two sections and must reach two different fields.
TEST(MqttConfig, ReadsEverySetting) {
    ConfigFile f;
    BridgeConfig c;
    std::string error;
    ASSERT_TRUE(
        f.load("# the den\n"
               "[broker]\n"
               "host = broker.lan\n"
               "port = 1884\n"
               "client_id = den-bridge\n"
               "username = hifi\n"
               "password = s3cret=!\n"
               "cafile = /etc/ssl/ca.pem\n"
               "keepalive = 30\n"
               "[board]\n"
               "id = den_2\n"
               "name = Den \"amp\"\n"
               "prefix = house/den/amp\n"
               "socket = /run/tessvold/tess\n"
               "[homeassistant]\n"
               "discovery = no\n"
               "prefix = ha\n",
               c, error))
        << error;
    EXPECT_EQ(c.host, "broker.lan");
    // The cafile alone would mean 8883; the port given wins.
    EXPECT_EQ(c.broker_port(), 1884);
    EXPECT_EQ(c.client_id, "den-bridge");
    EXPECT_EQ(c.username, "hifi");
    // Only the first equals sign separates name and value, so the password keeps its own.
    EXPECT_EQ(c.password, "s3cret=!");
    EXPECT_EQ(c.cafile, "/etc/ssl/ca.pem");
    EXPECT_EQ(c.keepalive, 30);
    EXPECT_EQ(c.device_id, "den_2");
    // Quotation marks are part of the value, not stripped from around it.
    EXPECT_EQ(c.name, "Den \"amp\"");
    EXPECT_EQ(c.prefix, "house/den/amp");
    EXPECT_EQ(c.socket, "/run/tessvold/tess");
    EXPECT_FALSE(c.discovery);
    EXPECT_EQ(c.discovery_prefix, "ha");
}

// The second load gives 1883, the same number as the default without TLS. The port must therefore
// remember whether it was set, or this case would turn into 8883.
TEST(MqttConfig, TlsTakesPort8883UnlessOneIsGiven) {
    ConfigFile f;
    BridgeConfig c;
    std::string error;
    ASSERT_TRUE(f.load("[broker]\ncafile = /ca.pem\n", c, error)) << error;
    EXPECT_EQ(c.broker_port(), 8883);
    ASSERT_TRUE(f.load("[broker]\ncafile = /ca.pem\nport = 1883\n", c, error)) << error;
    EXPECT_EQ(c.broker_port(), 1883);
}

TEST(MqttConfig, RefusesWhatIsNoSettingWithItsLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[broker]\nhots = x\n", ":2: unknown setting hots in [broker]"},
        {"host = x\n", ":1: unknown setting host in []"},
        {"[board]\nhost = x\n", ":2: unknown setting host in [board]"},
        {"[broker]\nport = 1\nport = 2\n", ":3: port in [broker] is set twice"},
        {"[broker]\nport = 0\n", ":2: port in [broker] must be a whole number from 1 to 65535"},
        {"[broker]\nport = 65536\n", "must be a whole number from 1 to 65535"},
        {"[broker]\nport = 18 83\n", "must be a whole number"},
        {"[broker]\nport = 0x50\n", "must be a whole number"},
        {"[broker]\nkeepalive = 4\n", "keepalive in [broker] must be a whole number from 5"},
        {"[broker]\nhost =\n", "host in [broker] must not be empty"},
        {"[board]\nid = living room\n", "id in [board] must be 1 to 64 of the characters"},
        {"[board]\nid = amp/1\n", "id in [board] must be 1 to 64"},
        {"[board]\nprefix = house/+/amp\n", "prefix in [board] must be an MQTT topic"},
        {"[board]\nprefix = house/#\n", "must be an MQTT topic"},
        {"[board]\nprefix = /house\n", "must be an MQTT topic"},
        {"[board]\nprefix = house/\n", "must be an MQTT topic"},
        {"[homeassistant]\ndiscovery = maybe\n",
         "discovery in [homeassistant] must be true or false"},
        {"[homeassistant]\nprefix = home+\n", "prefix in [homeassistant] must be an MQTT topic"},
        {"[broker]\nthis line has no equals sign\n",
         ":2: neither a [section] nor a name = value line"},
        {"[broker\nhost = x\n", ":1: neither a [section]"},
        {"[broker]\npassword = x\n", "a password in [broker] needs a username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigFile f;
        BridgeConfig config;
        std::string error;
        EXPECT_FALSE(f.load(c.text, config, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The message must begin with the file's path, which together with the fragment gives
        // path:2: and the reason.
        EXPECT_EQ(error.rfind(f.path, 0), 0u) << error;
    }
}

TEST(MqttConfig, APasswordOthersMayReadIsRefusedWithoutShowingIt) {
    const char* text = "[broker]\nusername = hifi\npassword = Tr0ub4dor\n";
    // 0640 opens the file to the group alone and 0604 to the others alone, so a check that looks
    // at only one of the two bits fails here. 0400 shows that the owner need not have write
    // permission.
    const struct {
        mode_t mode;
        bool ok;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false}};
    for (const auto& c : cases) {
        // Printed in decimal: a failure for 0640 shows as 416.
        SCOPED_TRACE(c.mode);
        ConfigFile f;
        BridgeConfig config;
        std::string error;
        EXPECT_EQ(f.load(text, config, error, c.mode), c.ok) << error;
        // An accepted file leaves no message to look at.
        if (c.ok) continue;
        EXPECT_NE(error.find("holds a password but others may read it"), std::string::npos)
            << error;
        EXPECT_NE(error.find("chmod 600 " + f.path), std::string::npos) << error;
        // The message may end up in a log, so it must name the file and the cure but not the
        // password.
        EXPECT_EQ(error.find("Tr0ub4dor"), std::string::npos) << error;
    }
    // Without a password the file may be read by anyone.
    ConfigFile f;
    BridgeConfig config;
    std::string error;
    EXPECT_TRUE(f.load("[broker]\nhost = x\n", config, error, 0644)) << error;
}

// Both messages are compared whole, since neither has a line number to give.
TEST(MqttConfig, AFileThatCannotBeReadSaysWhy) {
    tt::ScopedTempDir dir;
    BridgeConfig c;
    std::string error;
    EXPECT_FALSE(load_config(dir.file("none").c_str(), "h", c, error));
    EXPECT_EQ(error, dir.file("none") + ": No such file or directory");
    // Opening a directory for reading succeeds on Linux, so the type of the file needs a check of
    // its own.
    EXPECT_FALSE(load_config(dir.path().c_str(), "h", c, error));
    EXPECT_EQ(error, dir.path() + ": not a regular file");
}

TEST(MqttConfig, DeviceIdFromTheHostName) {
    // Each byte outside the permitted characters becomes one underscore, so the two UTF-8 bytes of
    // the umlaut give two. The literal is split because a hex escape takes every hex digit after
    // it, and the c of che is one. With nothing before the first dot the id falls back to tessvol.
    const struct {
        const char* host;
        const char* id;
    } cases[] = {
        {"pi-living", "pi-living"},
        {"den.example.org", "den"},
        {"Pi_3", "Pi_3"},
        {"k\xc3\xbc"
         "che",
         "k__che"},
        {"", "tessvol"},
        {".local", "tessvol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(device_id_from_host(c.host), c.id);
    }
    // 100 characters are cut to 64, the longest id that the setting in [board] accepts, so a
    // derived id keeps the same limit.
    EXPECT_EQ(device_id_from_host(std::string(100, 'a').c_str()).size(), 64u);
}

TEST(MqttCommandPayload, EachPayloadIsOneRequestOrRefused) {
    using T = CommandTopic;
    // Steps run from 0 to 63, with white space around them and a fraction of zeros allowed; the
    // twenty nines would overflow 64 bits and must not wrap into the range. The payload is a
    // std::string so that the zero byte after 40 is really passed: three bytes, not two. The last
    // row is 42 bytes long and refused, though trimming its 33 spaces would leave a valid command.
    const struct {
        T topic;
        std::string payload;
        const char* request;  // nullptr: refused
    } cases[] = {
        {T::step, "0", "SET_STEP=0"},
        {T::step, "63", "SET_STEP=63"},
        {T::step, "40", "SET_STEP=40"},
        {T::step, " 40\n", "SET_STEP=40"},
        {T::step, "007", "SET_STEP=7"},
        {T::step, "40.0", "SET_STEP=40"},
        {T::step, "40.00", "SET_STEP=40"},
        {T::step, "64", nullptr},
        {T::step, "100", nullptr},
        {T::step, "99999999999999999999", nullptr},
        {T::step, "-1", nullptr},
        {T::step, "+5", nullptr},
        {T::step, "40.5", nullptr},
        {T::step, "40.", nullptr},
        {T::step, ".5", nullptr},
        {T::step, "4 0", nullptr},
        {T::step, "40abc", nullptr},
        {T::step, "0x10", nullptr},
        {T::step, "", nullptr},
        {T::step, "   ", nullptr},
        {T::step, std::string("40\0", 3), nullptr},
        {T::mute, "ON", "SET_MUTE=1"},
        {T::mute, "on", "SET_MUTE=1"},
        {T::mute, "1", "SET_MUTE=1"},
        {T::mute, "OFF", "SET_MUTE=0"},
        {T::mute, "Off\r\n", "SET_MUTE=0"},
        {T::mute, "0", "SET_MUTE=0"},
        {T::mute, "TOGGLE", "TOGGLE_MUTE"},
        {T::mute, "2", nullptr},
        {T::mute, "ONN", nullptr},
        {T::mute, "O N", nullptr},
        {T::mute, "", nullptr},
        {T::command, "VOLUME_UP", "VOLUME_UP"},
        {T::command, "volume_down", "VOLUME_DOWN"},
        {T::command, "TOGGLE_MUTE", "TOGGLE_MUTE"},
        {T::command, "SET_VOLUME=63", nullptr},
        {T::command, "VOLUME_UP VOLUME_UP", nullptr},
        {T::command, "WATCH", nullptr},
        {T::command, "GET_STATUS", nullptr},
        {T::command, std::string(33, ' ') + "VOLUME_UP", nullptr},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The index tells apart rows with the same payload, such as the empty one for step and for
        // mute.
        SCOPED_TRACE(tt::case_name(i, c.payload));
        // Fresh for each row, so the request of the row before cannot pass for this one's.
        Request out{};
        // nullptr means accepted, with the request in out; otherwise the result is the reason for
        // the refusal.
        const char* why = parse_command(c.topic, c.payload.data(), c.payload.size(), out);
        if (c.request != nullptr) {
            EXPECT_EQ(why, nullptr) << why;
            EXPECT_STREQ(out.text, c.request);
        } else {
            EXPECT_NE(why, nullptr) << out.text;
        }
    }
}

// As libmosquitto hands an empty payload over.
TEST(MqttCommandPayload, AnEmptyPayloadWithoutBytesIsRefused) {
    // The empty rows of the table above pass a valid pointer with length 0. Here the pointer
    // itself is null, which the parser must not read through for any topic.
    for (const CommandTopic topic :
         {CommandTopic::step, CommandTopic::mute, CommandTopic::command}) {
        Request out{};
        EXPECT_NE(parse_command(topic, nullptr, 0, out), nullptr);
    }
}

TEST(MqttTopics, CommandTopicsAreKnownExactly) {
    const Topics t("house/den");
    EXPECT_EQ(t.step, "house/den/step");
    EXPECT_EQ(t.mute, "house/den/mute");
    EXPECT_EQ(t.availability, "house/den/availability");
    // Left unset, as it is read only after command_of returned true; ASSERT_TRUE ends the test
    // before that otherwise.
    CommandTopic which;
    ASSERT_TRUE(t.command_of("house/den/step/set", which));
    EXPECT_EQ(which, CommandTopic::step);
    ASSERT_TRUE(t.command_of("house/den/mute/set", which));
    EXPECT_EQ(which, CommandTopic::mute);
    ASSERT_TRUE(t.command_of("house/den/command", which));
    EXPECT_EQ(which, CommandTopic::command);
    // Three near misses: a topic without its /set, one with a level too many, and a command of
    // another prefix.
    EXPECT_FALSE(t.command_of("house/den/step", which));
    EXPECT_FALSE(t.command_of("house/den/step/set/x", which));
    EXPECT_FALSE(t.command_of("house/kitchen/command", which));
}

// Compares after a round trip through a real parser, so it does not matter which escape
// json_string picks. JSON forbids raw characters below 0x20, which is why 0x01 and 0x1f are in the
// text. The space after \x01 keeps the f out of the escape.
TEST(MqttDiscovery, JsonStringsKeepEveryCharacter) {
    const std::string text = std::string("a\"b\\c\nd\te\x01 f\xc3\xa9/") + '\x1f';
    const nlohmann::json parsed = nlohmann::json::parse(json_string(text));
    EXPECT_EQ(parsed.get<std::string>(), text);
}

// Two boards with four messages each must give eight topics and eight unique ids, but only two
// devices. The sets live outside the loop so that a clash between the boards shows as well as one
// within a board.
TEST(MqttDiscovery, OneDeviceOfItsOwnPerBoard) {
    std::set<std::string> topics;
    std::set<std::string> unique_ids;
    std::set<std::string> devices;
    for (const char* id : {"den", "kitchen"}) {
        BridgeConfig c;
        c.device_id = id;
        c.prefix = std::string("tessvol/") + id;
        // The quotation marks would break the JSON if the name went in unescaped.
        c.name = std::string("Amp \"") + id + "\"";
        const std::vector<RetainedMessage> messages =
            discovery_messages(c, Topics(c.prefix), "1.2");
        ASSERT_EQ(messages.size(), 4u);
        for (const RetainedMessage& m : messages) {
            SCOPED_TRACE(m.topic);
            // insert reports false in second when the value was there already.
            EXPECT_TRUE(topics.insert(m.topic).second);
            const nlohmann::json j = nlohmann::json::parse(m.payload);
            EXPECT_TRUE(unique_ids.insert(j.at("unique_id").get<std::string>()).second);
            EXPECT_EQ(j.at("device").at("name"), c.name);
            EXPECT_EQ(j.at("availability_topic"), c.prefix + "/availability");
            // Not checked for being new, because the four messages of a board have to repeat its
            // identifier.
            devices.insert(j.at("device").at("identifiers").at(0).get<std::string>());
        }
    }
    // More than 2 would mean that messages of one board disagree, 1 that both boards share a
    // device.
    EXPECT_EQ(devices.size(), 2u);
}

}  // namespace
