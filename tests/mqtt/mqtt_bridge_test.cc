// tessvol-mqtt against a real mosquitto on loopback and tessvold on the
// simulated board: state out, commands in, discovery, many boards, and the
// faults of both sides.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "ha_schema.h"
#include "harness.h"
#include "lircd.h"
#include "mqtt_fixture.h"

namespace {

using namespace std::chrono_literals;

// The relay byte counts down as the step goes up: step 0 is 0xff, step 40 is 0xd7, step 63 is
// 0xc0. Bit 0x40 is set over the whole range 0 to 63; step 64 would already give 0xbf, the muted
// byte of step 0.
constexpr uint8_t sound_on(int step) {
    return static_cast<uint8_t>(0xff - step);
}
// The same byte as sound_on with bit 0x40 clear: step 40 gives 0x97 instead of 0xd7.
constexpr uint8_t muted(int step) {
    return static_cast<uint8_t>(0xbf - step);
}

// One board: its daemon, its bridge, and the test's client watching its
// topics.
struct Board {
    // Starts the daemon and waits for it, but leaves the bridge configured and not started, so a
    // test can still change the configuration, its file mode or what the probe watches. A failure
    // is recorded with EXPECT because ASSERT returns, which a constructor cannot do.
    Board(int port, const std::string& id, const std::string& more = "")
        : daemon(dir), bridge(dir), id(id), prefix("tessvol/" + id) {
        daemon.start();
        EXPECT_TRUE(daemon.wait_ready()) << daemon.err();
        bridge.configure(tt::bridge_config(port, id, daemon.socket_path(), more));
    }
    std::string topic(const std::string& name) const { return prefix + "/" + name; }

    // Declared first: the daemon and the bridge are built from it, and it must outlive both.
    // Destruction runs the other way, bridge, daemon, then directory.
    tt::ScopedTempDir dir;
    tt::Daemon daemon;
    tt::BridgeProcess bridge;
    std::string id;
    std::string prefix;
};

// Each test gets its own broker, so nothing retained carries over from one test to the next. The
// probe is null until watch or the test makes it; all boards of a test share it.
class MqttBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.log(); }

    // A board whose bridge is online, watched by probe from then on.
    std::unique_ptr<Board> online_board(const std::string& id, const std::string& more = "") {
        // A failed assertion in watch leaves only watch, so the board is returned in any case and
        // the test runs on with the failure recorded.
        auto board = std::make_unique<Board>(broker.port(), id, more);
        board->bridge.start();
        watch(*board);
        return board;
    }
    void watch(const Board& board) {
        // A probe made earlier by the test is kept, with its wider subscriptions and the messages
        // it has collected.
        if (!probe) probe = std::make_unique<tt::MqttProbe>(broker.port());
        ASSERT_TRUE(probe->connected());
        // Subscribing after the bridge has started loses no state: the broker hands out what is
        // retained on subscription.
        ASSERT_TRUE(probe->subscribe(board.prefix + "/#"));
        ASSERT_TRUE(probe->wait_for(board.topic("availability"), "online"))
            << board.bridge.err() << broker.log();
    }
    // Waits until the broker shows this state for the board.
    bool shows(const Board& board, const std::string& step, const std::string& mute) {
        // Step and mute are separate messages, so both are compared in the same poll until they
        // agree with what is wanted.
        return tt::wait_until([&] {
            return probe->last(board.topic("step")) == step &&
                   probe->last(board.topic("mute")) == mute;
        });
    }

    // What a client that subscribes now gets from the broker.
    void expect_retained(const std::string& topic, const std::string& payload) {
        // A new client is needed: the broker sets the retain flag on messages it hands out for a
        // new subscription, not on those it passes on live to a client already subscribed.
        tt::MqttProbe later(broker.port());
        ASSERT_TRUE(later.subscribe(topic));
        const auto at = later.wait_for(topic);
        ASSERT_TRUE(at) << topic;
        EXPECT_EQ(later.messages()[*at].payload, payload);
        EXPECT_TRUE(later.messages()[*at].retain);
    }

    tt::ScopedTempDir broker_dir;
    // Takes its directory from the member above, which must therefore be declared before it.
    tt::Broker broker{broker_dir.path()};
    std::unique_ptr<tt::MqttProbe> probe;
};

// A daemon with a fresh directory starts at step 31 with sound on, the state the other tests start
// from too.
TEST_F(MqttBridgeTest, StateIsRetainedAndOnlineAtStart) {
    auto board = online_board("den");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    // A client that comes later gets all of it from the broker.
    expect_retained(board->topic("step"), "31");
    expect_retained(board->topic("mute"), "OFF");
    expect_retained(board->topic("availability"), "online");
}

TEST_F(MqttBridgeTest, StateFollowsTessctlAndTheButtons) {
    auto board = online_board("den");
    // The cases run in order on one board, each from the state the last one left. The up button
    // takes 40 to 41; the down button, pressed while muted at 41, gives 40 and ends the mute.
    const struct {
        const char* what;
        std::function<void()> act;
        const char* step;
        const char* mute;
    } cases[] = {
        {"tessctl SET_VOLUME=40",
         [&] {
             tt::run_tessctl(board->daemon.socket_path(), {"-c", "SET_VOLUME=40"});
         },
         "40", "OFF"},
        {"button up", [&] { board->daemon.board().press(0xfe); }, "41", "OFF"},
        {"button mute", [&] { board->daemon.board().press(0xf7); }, "41", "ON"},
        {"button down", [&] { board->daemon.board().press(0xfd); }, "40", "OFF"},
        {"tessctl SET_MUTE=1",
         [&] {
             tt::run_tessctl(board->daemon.socket_path(), {"-c", "SET_MUTE=1"});
         },
         "40", "ON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // EXPECT lets the remaining cases run, so one failure still shows how the others fare.
        EXPECT_TRUE(shows(*board, c.step, c.mute)) << board->bridge.err();
    }
}

TEST_F(MqttBridgeTest, StateFollowsRemoteKeys) {
    // The session brings its own directory and daemon, so the bridge is set up by hand here
    // instead of through Board.
    tt::LircSession s;
    // Written before the start, so that the key bindings are there when the session comes up.
    s.write_lircrc(
        "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
        "begin\n prog = tessvold\n button = KEY_MUTE\n config = hardware_control\nend\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();
    tt::BridgeProcess bridge(s.dir);
    bridge.configure(tt::bridge_config(broker.port(), "den", s.daemon.socket_path()));
    bridge.start();
    probe = std::make_unique<tt::MqttProbe>(broker.port());
    ASSERT_TRUE(probe->subscribe("tessvol/den/#"));
    // Online first, key presses after: the changes then reach a bridge that is known to be
    // connected.
    ASSERT_TRUE(probe->wait_for("tessvol/den/availability", "online")) << bridge.err();

    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    // One step up from the starting 31.
    EXPECT_TRUE(probe->wait_for("tessvol/den/step", "32")) << bridge.err();
    ASSERT_TRUE(s.lircd.press("KEY_MUTE"));
    EXPECT_TRUE(probe->wait_for("tessvol/den/mute", "ON")) << bridge.err();
}

TEST_F(MqttBridgeTest, CommandsMoveTheRelays) {
    auto board = online_board("den");
    // Each row starts from the state of the row above and names the last relay byte expected. For
    // example, step 20 set while muted must end on 0xab, and the OFF after it on 0xeb.
    const struct {
        const char* topic;
        const char* payload;
        uint8_t relay;
        const char* step;
        const char* mute;
    } cases[] = {
        {"step/set", "40", sound_on(40), "40", "OFF"},
        {"mute/set", "ON", muted(40), "40", "ON"},
        // A step set while muted stays muted: never a sound-on byte.
        {"step/set", "20", muted(20), "20", "ON"},
        {"mute/set", "OFF", sound_on(20), "20", "OFF"},
        {"command", "VOLUME_UP", sound_on(21), "21", "OFF"},
        {"command", "VOLUME_DOWN", sound_on(20), "20", "OFF"},
        {"command", "TOGGLE_MUTE", muted(20), "20", "ON"},
        {"mute/set", "TOGGLE", sound_on(20), "20", "OFF"},
        {"mute/set", "1", muted(20), "20", "ON"},
        // As the remote's key: a step up ends mute.
        {"command", "VOLUME_UP", sound_on(21), "21", "OFF"},
        {"step/set", "63.0", sound_on(63), "63", "OFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        // Counted before the command goes out, so that every byte it causes lies at or after this
        // index.
        const size_t before = board->daemon.board().relay_bytes().size();
        ASSERT_TRUE(probe->publish(board->topic(c.topic), c.payload));
        ASSERT_TRUE(shows(*board, c.step, c.mute)) << board->bridge.err();
        const std::vector<uint8_t> bytes = board->daemon.board().relay_bytes();
        // Without a new byte, back() would be a byte from an earlier case and could match by
        // chance.
        ASSERT_GT(bytes.size(), before);
        EXPECT_EQ(bytes.back(), c.relay);
        for (size_t i = before; i < bytes.size(); ++i) {
            // For a muted target every byte on the way must have bit 0x40 clear, not just the
            // last. Going from 40 to 20 while muted, a passing 0xeb would let sound through
            // although the final 0xab is right.
            if ((c.relay & 0x40) == 0) {
                EXPECT_EQ(bytes[i] & 0x40, 0) << "a sound-on byte while muted";
            }
        }
    }
}

TEST_F(MqttBridgeTest, BadPayloadsChangeNothingAndAreReportedOnceEach) {
    auto board = online_board("den");
    // The report quotes the payload: bytes that do not print appear as \x01 and \xff, and a text
    // over 32 bytes is cut there, so forty letters show as 32 and three dots.
    const struct {
        const char* topic;
        std::string payload;
        std::string report;
    } cases[] = {
        {"step/set", "64", "not a step from 0 to 63: \"64\""},
        {"step/set", "-3", "not a step from 0 to 63: \"-3\""},
        {"step/set", "40.5", "not a step from 0 to 63: \"40.5\""},
        {"step/set", "", "not a step from 0 to 63: \"\""},
        {"step/set", "\x01\xff", "not a step from 0 to 63: \"\\x01\\xff\""},
        {"mute/set", "maybe", "not ON, OFF or TOGGLE: \"maybe\""},
        {"command", "SET_VOLUME=63",
         "not VOLUME_UP, VOLUME_DOWN or TOGGLE_MUTE: \"SET_VOLUME=63\""},
        {"command", std::string(40, 'A'),
         "longer than 32 bytes: \"" + std::string(32, 'A') + "...\""},
    };
    const std::vector<uint8_t> before = board->daemon.board().relay_bytes();
    for (const auto& c : cases) ASSERT_TRUE(probe->publish(board->topic(c.topic), c.payload));
    // The bridge takes messages in order: once this one has acted, all
    // before it have been seen.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "30"));
    ASSERT_TRUE(shows(*board, "30", "OFF")) << board->bridge.err();
    // The relay bytes must grow by exactly one, 0xe1 for step 30. Comparing the whole list also
    // catches a bad command that moved the relays and was then overwritten.
    std::vector<uint8_t> want = before;
    want.push_back(sound_on(30));
    EXPECT_EQ(board->daemon.board().relay_bytes(), want);

    // Read after step 30 has shown, when the bridge has already dealt with the commands before it.
    const std::string err = board->bridge.err();
    for (const auto& c : cases) {
        // The newline is part of the match, so text added after the report would fail too.
        const std::string line = "tessvol-mqtt: dropped the command on " + board->topic(c.topic) +
                                 ": " + c.report + "\n";
        EXPECT_EQ(tt::count_occurrences(err, line), 1u) << line << err;
    }
}

// A command the broker keeps acts when it is sent, and never again when a
// bridge (re)starts and the broker hands it out.
TEST_F(MqttBridgeTest, ARetainedCommandDoesNotActAgainAtStart) {
    auto board = online_board("den");
    // The third argument makes the broker keep the message, which it then hands to each new
    // subscriber.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "63", true));
    ASSERT_TRUE(shows(*board, "63", "OFF"));
    // Moves away from 63, so that the kept command would be visible if it acted again.
    tt::run_tessctl(board->daemon.socket_path(), {"-c", "SET_VOLUME=20"});
    ASSERT_TRUE(shows(*board, "20", "OFF"));
    board->bridge.signal(SIGTERM);
    ASSERT_EQ(board->bridge.wait_exit().exit_status, 0);
    // Taken while the bridge is down: what it does from its start on is counted against this.
    const size_t relays = board->daemon.board().relay_bytes().size();
    board->bridge.start();
    // The report proves that the broker did hand the old command out; without it the test could
    // pass because nothing arrived.
    ASSERT_TRUE(board->bridge.wait_for_err("tessvol-mqtt: dropped a retained command on " +
                                           board->topic("step/set") + ": \"63\"\n"));
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "21"));
    ASSERT_TRUE(shows(*board, "21", "OFF"));
    // One byte more, the one for step 21. A replayed 63 would have added another.
    EXPECT_EQ(board->daemon.board().relay_bytes().size(), relays + 1);
}

TEST_F(MqttBridgeTest, DiscoveryIsWhatHomeAssistantTakes) {
    // The quotes in the name must be escaped in the JSON, or the parse below throws.
    auto board = online_board("den", "name = Den \"amp\"\n");
    // Subscribed once they are published: what the broker keeps for Home
    // Assistant's next start.
    ASSERT_TRUE(probe->subscribe("homeassistant/#"));
    // Four entities per board: the step, the mute and the two buttons.
    ASSERT_TRUE(tt::wait_until([&] { return probe->under("homeassistant/").size() >= 4; }));

    std::map<std::string, nlohmann::json> configs;
    for (const tt::MqttMessage& m : probe->under("homeassistant/")) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        const nlohmann::json config = nlohmann::json::parse(m.payload);
        EXPECT_EQ(tt::discovery_problems(m.topic, config), std::vector<std::string>{});
        // Keyed by topic, so a repeated message does not count twice in the size check below.
        configs[m.topic] = config;
    }
    ASSERT_EQ(configs.size(), 4u);
    // at throws when the topic is missing, where operator[] would insert an empty entry.
    const nlohmann::json& step = configs.at("homeassistant/number/den/step/config");
    const nlohmann::json& mute = configs.at("homeassistant/switch/den/mute/config");
    const nlohmann::json& up = configs.at("homeassistant/button/den/volume_up/config");
    const nlohmann::json& down = configs.at("homeassistant/button/den/volume_down/config");
    // The slider covers every step and nothing else.
    EXPECT_EQ(step["min"], 0);
    EXPECT_EQ(step["max"], 63);
    EXPECT_EQ(step["step"], 1);
    EXPECT_EQ(step["mode"], "slider");
    EXPECT_EQ(step["device"]["name"], "Den \"amp\"");

    // What each entity sends acts, and what it reads is what the bridge
    // publishes.
    auto press = [&](const nlohmann::json& entity, const std::string& payload,
                     const nlohmann::json& state_topic, const std::string& want) {
        // The mark is taken before publishing, so older messages do not count. The last press
        // waits for step 12, which the first one has already produced once.
        const size_t mark = probe->count();
        EXPECT_TRUE(probe->publish(entity["command_topic"], payload));
        EXPECT_TRUE(probe->wait_for(state_topic, want, mark))
            << entity["command_topic"] << " " << payload;
    };
    press(step, "12", step["state_topic"], "12");
    press(mute, mute["payload_on"], mute["state_topic"], mute["state_on"]);
    // The step goes from 12 to 13 and, as the mute was on, the press also ends it; the check below
    // waits for that separate message.
    press(up, up["payload_press"], step["state_topic"], "13");
    EXPECT_TRUE(
        tt::wait_until([&] { return probe->last(mute["state_topic"]) == mute["state_off"]; }));
    press(down, down["payload_press"], step["state_topic"], "12");
    // 0xf3: step 12 with sound on, reached by 12, mute, up to 13 and down again.
    EXPECT_EQ(board->daemon.board().relay_bytes().back(), sound_on(12));
    EXPECT_EQ(step["availability_topic"], board->topic("availability"));
}

TEST_F(MqttBridgeTest, WithoutDiscoveryOnlyItsOwnTopics) {
    probe = std::make_unique<tt::MqttProbe>(broker.port());
    // Subscribed to everything before the bridge starts, so messages that are not retained are
    // recorded as well. The wildcard does not match the broker's own topics, which begin with a
    // dollar sign.
    ASSERT_TRUE(probe->subscribe("#"));
    auto board = online_board("den", "[homeassistant]\ndiscovery = false\n");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    // A command is sent too, so that topics used in answering one are covered and not just those
    // of the start.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "33"));
    ASSERT_TRUE(shows(*board, "33", "OFF"));
    for (const tt::MqttMessage& m : probe->messages()) {
        // rfind from position 0 is a test for the prefix. The test's own command lies below it and
        // passes.
        EXPECT_EQ(m.topic.rfind(board->prefix + "/", 0), 0u) << m.topic;
    }
}

TEST_F(MqttBridgeTest, ThreeBoardsOnOneBrokerAreThreeDevices) {
    probe = std::make_unique<tt::MqttProbe>(broker.port());
    ASSERT_TRUE(probe->subscribe("homeassistant/#"));
    std::vector<std::unique_ptr<Board>> boards;
    for (const char* id : {"den", "kitchen", "attic"}) boards.push_back(online_board(id));

    std::set<std::string> devices;
    std::set<std::string> unique_ids;
    // Three boards with four entities each.
    ASSERT_TRUE(tt::wait_until([&] { return probe->under("homeassistant/").size() >= 12; }));
    for (const tt::MqttMessage& m : probe->under("homeassistant/")) {
        const nlohmann::json config = nlohmann::json::parse(m.payload);
        // The four entities of a board share its first identifier, so twelve messages must shrink
        // to three devices.
        devices.insert(config["device"]["identifiers"][0]);
        // insert says whether the id was new, so a repeat fails at the entity that repeats it,
        // whichever board it belongs to.
        EXPECT_TRUE(unique_ids.insert(config["unique_id"]).second) << config["unique_id"];
    }
    EXPECT_EQ(devices.size(), 3u);

    // A command reaches its board alone. The broker hands each bridge its
    // messages in order: once a second command to a board has acted, a first
    // one to another board that went astray to it would have too.
    std::vector<std::vector<uint8_t>> start;
    // The bytes from each daemon's start are kept as the base, since they are not what is tested
    // here.
    for (const auto& b : boards) start.push_back(b->daemon.board().relay_bytes());
    // All steps go out before the first mute, which gives each board the second command that the
    // reasoning above rests on. The steps differ, 10, 11 and 12, so a stray one can be told from
    // the board's own.
    for (size_t i = 0; i < boards.size(); ++i) {
        ASSERT_TRUE(probe->publish(boards[i]->topic("step/set"), std::to_string(10 + i)));
    }
    for (size_t i = 0; i < boards.size(); ++i) {
        ASSERT_TRUE(probe->publish(boards[i]->topic("mute/set"), "ON"));
    }
    for (size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(boards[i]->id);
        const int step = 10 + static_cast<int>(i);
        ASSERT_TRUE(shows(*boards[i], std::to_string(step), "ON"));
        // Exactly two bytes more, in this order: for the first board 0xf5, then 0xb5. One command
        // of another board would make the list longer.
        std::vector<uint8_t> want = start[i];
        want.push_back(sound_on(step));
        want.push_back(muted(step));
        EXPECT_EQ(boards[i]->daemon.board().relay_bytes(), want);
    }
}

TEST_F(MqttBridgeTest, ABrokerRestartGetsEverythingPublishedAgain) {
    auto board = online_board("den");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    // Dropped before the broker stops, so that watch makes a new client afterwards whose messages
    // all come from the restarted broker.
    probe.reset();
    broker.stop();
    // Waits until the bridge has noticed the loss, so the change below falls in the time without a
    // connection.
    ASSERT_TRUE(board->bridge.wait_for_err("tessvol-mqtt: broker 127.0.0.1:" +
                                           std::to_string(broker.port())));
    // Meanwhile the state changes; the broker (without persistence) comes
    // back with nothing retained.
    tt::run_tessctl(board->daemon.socket_path(), {"-c", "SET_VOLUME=44"});
    ASSERT_TRUE(broker.start()) << broker.log();
    watch(*board);
    EXPECT_TRUE(shows(*board, "44", "OFF"));
    EXPECT_TRUE(board->bridge.wait_for_err(
        "connected to broker 127.0.0.1:" + std::to_string(broker.port()) + " again"));
    // The restarted broker knows no subscriptions either, so this acts only if the bridge has
    // subscribed again.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "45"));
    EXPECT_TRUE(shows(*board, "45", "OFF"));
}

TEST_F(MqttBridgeTest, ADaemonRestartIsOfflineThenOnlineAgain) {
    auto board = online_board("den");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    // Set before the daemon is stopped; both the offline and the later online must come after it,
    // which rules out the online of the start.
    const size_t mark = probe->count();
    board->daemon.signal(SIGTERM);
    ASSERT_EQ(board->daemon.wait_exit().exit_status, 0);
    ASSERT_TRUE(probe->wait_for(board->topic("availability"), "offline", mark))
        << board->bridge.err();
    // A command while the daemon is away is reported, not kept.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "50"));
    // Matched up to the colon; the reason that follows is left open.
    ASSERT_TRUE(board->bridge.wait_for_err("tessvol-mqtt: command SET_STEP=50: "));

    // Written while the daemon is down, so it is read at the next start. 0x10 is 16, neither the
    // old 31 nor the 50 sent in between, so a stale state or a late command would show.
    tt::write_file(board->daemon.state_path(), "10");  // hexadecimal: step 16
    board->daemon.start();
    ASSERT_TRUE(board->daemon.wait_ready());
    ASSERT_TRUE(probe->wait_for(board->topic("availability"), "online", mark))
        << board->bridge.err();
    EXPECT_TRUE(shows(*board, "16", "OFF"));
    // The step came back by itself; this checks that commands reach the new daemon as well.
    ASSERT_TRUE(probe->publish(board->topic("step/set"), "17"));
    EXPECT_TRUE(shows(*board, "17", "OFF"));
}

TEST_F(MqttBridgeTest, AStopSignalEndsItInOrder) {
    auto board = online_board("den");
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // The first signal ended the bridge, so the second round starts it again on the same
        // board.
        if (!board->bridge.running()) {
            board->bridge.start();
            ASSERT_TRUE(probe->wait_for(board->topic("availability"), "online", probe->count()));
        }
        const size_t mark = probe->count();
        board->bridge.signal(sig);
        const tt::ProcessResult r = board->bridge.wait_exit();
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_FALSE(r.timed_out);
        // Said by the bridge itself: a clean disconnect sends no last will.
        ASSERT_TRUE(probe->wait_for(board->topic("availability"), "offline", mark)) << r.err;
        // The stored value counts as well: a client that comes later must not find the old online.
        expect_retained(board->topic("availability"), "offline");
        const std::string clean = "Client tessvol-mqtt-den disconnected.";
        // The log runs on over both rounds, so the line is there once after SIGTERM and twice
        // after SIGINT.
        EXPECT_EQ(tt::count_occurrences(broker.log(), clean), sig == SIGTERM ? 1u : 2u)
            << broker.log();
    }
}

TEST_F(MqttBridgeTest, ABridgeThatDiesLeavesItsLastWill) {
    auto board = online_board("den");
    const size_t mark = probe->count();
    // SIGKILL cannot be caught, so the bridge has no chance to publish anything: the offline must
    // be the will it left with the broker.
    board->bridge.signal(SIGKILL);
    board->bridge.wait_exit();
    ASSERT_TRUE(probe->wait_for(board->topic("availability"), "offline", mark));
    // The will must be retained too, or later clients would still get online.
    expect_retained(board->topic("availability"), "offline");
}

// The broker stops answering (the network went away): the keep-alive finds
// out, and the bridge comes back once the broker answers again.
TEST_F(MqttBridgeTest, ABrokerThatStopsAnsweringIsLeftAndFoundAgain) {
    auto board = online_board("den", "[broker]\nkeepalive = 5\n");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    probe.reset();
    // A stopped process keeps its connections open and the kernel goes on taking data for it, so
    // no socket error tells the bridge; the missing answer to its ping has to.
    broker.signal(SIGSTOP);
    const std::string lost = "tessvol-mqtt: broker 127.0.0.1:" + std::to_string(broker.port());
    // Two keep-alives: the ping, then the wait for its answer.
    EXPECT_TRUE(board->bridge.wait_for_err(lost, 40s)) << board->bridge.err();
    broker.signal(SIGCONT);
    // Step 25 was not published before the stop, so seeing it proves a publication after the
    // broker came back.
    tt::run_tessctl(board->daemon.socket_path(), {"-c", "SET_VOLUME=25"});
    // Made after SIGCONT, since a stopped broker could not answer its connection.
    probe = std::make_unique<tt::MqttProbe>(broker.port());
    ASSERT_TRUE(probe->subscribe(board->prefix + "/#"));
    // The long limit covers the pause before the bridge tries the broker again.
    EXPECT_TRUE(probe->wait_for(board->topic("step"), "25", 0, 40s)) << board->bridge.err();
    EXPECT_TRUE(probe->wait_for(board->topic("availability"), "online")) << board->bridge.err();
}

TEST_F(MqttBridgeTest, IdleItWaitsWithoutWakingUp) {
    auto board = online_board("den");
    ASSERT_TRUE(shows(*board, "31", "OFF"));
    // The broker's acknowledgements of the state come a moment after the
    // state itself: first a quiet spell, which a busy loop never has.
    long before = -1;
    // Repeats until 200 ms pass without a context switch. The count at the end of that spell is
    // the base for the real measurement, so there is no gap between the two.
    ASSERT_TRUE(tt::wait_until([&] {
        const long start = board->bridge.context_switches();
        std::this_thread::sleep_for(200ms);
        before = board->bridge.context_switches();
        return before == start;
    }));
    // Keep-alive 60 seconds: no reason at all to run in this second.
    std::this_thread::sleep_for(1s);
    // Equality, not a small allowance: a single wake-up in the second fails the test.
    EXPECT_EQ(board->bridge.context_switches(), before);
}

TEST_F(MqttBridgeTest, UserAndPasswordReachTheBrokerAndAreNeverShown) {
    // A broker that knows one user.
    const std::string passwords = broker_dir.file("passwords");
    // -c creates the file and -b takes the password from the command line, so no prompt waits for
    // input.
    const tt::ProcessResult made =
        tt::run_program({"mosquitto_passwd", "-b", "-c", passwords, "hifi", "c0rrect-h0rse"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // The fixture has started the broker already; the options take effect with the next start.
    broker.stop();
    broker.listener_options = "password_file " + passwords + "\nallow_anonymous false\n";
    ASSERT_TRUE(broker.start()) << broker.log();
    // Anonymous clients are refused from now on, so the probe has to log in as well.
    probe = std::make_unique<tt::MqttProbe>(broker.port(), "hifi", "c0rrect-h0rse");

    // The right password, a wrong one, and the right one in a file that others may read. report is
    // null where the bridge is expected online and is not used there.
    const struct {
        const char* password;
        mode_t mode;
        bool online;
        const char* report;
    } cases[] = {
        {"c0rrect-h0rse", 0600, true, nullptr},
        {"wr0ng-h0rse", 0600, false, "not authorised"},
        {"c0rrect-h0rse", 0644, false, "holds a password but others may read it (mode 0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password + std::string(" ") + std::to_string(c.mode));
        Board board(broker.port(), "den",
                    std::string("[broker]\nusername = hifi\npassword = ") + c.password + "\n");
        // After the constructor has written the file and before the bridge starts, which is when
        // the mode has to be in place.
        chmod(board.bridge.config_path().c_str(), c.mode);
        board.bridge.start();
        ASSERT_TRUE(probe->subscribe(board.prefix + "/#"));
        if (c.online) {
            EXPECT_TRUE(probe->wait_for(board.topic("availability"), "online"))
                << board.bridge.err();
        } else {
            EXPECT_TRUE(board.bridge.wait_for_err(c.report)) << board.bridge.err();
        }
        // A refused file ends the bridge by itself; otherwise it would go on.
        const bool refused = c.mode != 0600;
        // A wrong password does not end the bridge, so it needs the signal and then exits with 0;
        // the refused file ends it with 1 and no signal.
        if (!refused) board.bridge.signal(SIGTERM);
        const tt::ProcessResult r = board.bridge.wait_exit();
        EXPECT_EQ(r.exit_status, refused ? 1 : 0) << r.err;
        // Checked in all three cases, as the error reports are where a password might slip out.
        EXPECT_EQ(r.err.find(c.password), std::string::npos) << r.err;
    }
}

TEST_F(MqttBridgeTest, TlsWithTheBrokersCertificateAuthority) {
    // The program is looked up first, so a machine without it skips the test instead of failing
    // it.
    if (tt::run_program({"sh", "-c", "command -v openssl"}).exit_status != 0) {
        GTEST_SKIP() << "no openssl program here to make the test's certificates with";
    }
    // A CA of the test's own, and the broker's certificate from it.
    const std::string d = broker_dir.path() + "/";
    // In order: the CA, the broker's key and request, the certificate signed from that request,
    // and a second CA that signs nothing. Each command needs the files of the ones before it,
    // except the last.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key",
         "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=tessvol test CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "broker.key", "-out",
         d + "broker.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", d + "broker.csr", "-CA", d + "ca.crt", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-out", d + "broker.crt", "-days", "2", "-extfile",
         d + "san"},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "other.key",
         "-out", d + "other.crt", "-days", "2", "-subj", "/CN=another CA"},
    };
    // Has to exist before the commands run, as the third reads it through -extfile. It names the
    // broker by its IP address, which is what the bridge connects to and checks the certificate
    // against.
    tt::write_file(d + "san", "subjectAltName=IP:127.0.0.1\n");
    for (const auto& argv : steps) {
        const tt::ProcessResult r = tt::run_program(argv);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    broker.stop();
    // TLS goes on a second listener, so the probe can watch over the plain one what the bridge
    // publishes over the other.
    broker.second_listener_options =
        "cafile " + d + "ca.crt\ncertfile " + d + "broker.crt\nkeyfile " + d + "broker.key\n";
    ASSERT_TRUE(broker.start()) << broker.log();
    probe = std::make_unique<tt::MqttProbe>(broker.port());

    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());
    tt::BridgeProcess bridge(dir);
    bridge.configure(tt::bridge_config(broker.second_port(), "den", daemon.socket_path(),
                                       "[broker]\ncafile = " + d + "ca.crt\n"));
    bridge.start();
    ASSERT_TRUE(probe->subscribe("tessvol/den/#"));
    ASSERT_TRUE(probe->wait_for("tessvol/den/availability", "online"))
        << bridge.err() << broker.log();
    // A command and its answer show that the encrypted connection carries messages both ways.
    ASSERT_TRUE(probe->publish("tessvol/den/step/set", "22"));
    EXPECT_TRUE(probe->wait_for("tessvol/den/step", "22")) << bridge.err();

    // A CA that did not sign the broker's certificate: no connection.
    bridge.signal(SIGKILL);
    bridge.wait_exit();
    // The same port with the other CA: the trusted certificate is the one thing that changes.
    bridge.configure(tt::bridge_config(broker.second_port(), "den", daemon.socket_path(),
                                       "[broker]\ncafile = " + d + "other.crt\n"));
    // Excludes the online of the first run, which the probe has already recorded.
    const size_t mark = probe->count();
    bridge.start();
    EXPECT_TRUE(bridge.wait_for_err("tessvol-mqtt: broker 127.0.0.1:")) << bridge.err();
    // Asked after the failure was reported, then watched for one second more, which a passing run
    // waits out in full.
    EXPECT_FALSE(probe->wait_for("tessvol/den/availability", "online", mark, 1s));
}

// The families a host name resolves to: AF_INET, AF_INET6 or both.
std::set<int> families_of(const char* host) {
    addrinfo hints{};
    // Without a socket type getaddrinfo lists an address once for each type it supports; the set
    // would drop such repeats in any case.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::set<int> families;
    // A name that does not resolve gives an empty set, which equals neither family nor both.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) return families;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) families.insert(a->ai_family);
    freeaddrinfo(found);
    return families;
}

// "localhost" of both families, as on most machines, and a broker that
// listens on one of them only.
class MqttBrokerAddressTest : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // Binding to ::1 is the real test: a socket of the family can often be made although the
        // address is not set up. The port stays 0, so a free one is taken.
        const int probe_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool ipv6 =
            probe_fd >= 0 && bind(probe_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe_fd >= 0) close(probe_fd);
        if (!ipv6) GTEST_SKIP() << "no IPv6 loopback (::1) here";
        // Where the machine already resolves both, no mount is needed and no special rights are
        // asked for.
        if (families_of("localhost") == std::set<int>{AF_INET, AF_INET6}) return;
        // Else a hosts file of the test's own, in a mount namespace of its
        // own: the bridge started from here sees it, the machine does not.
        if (unshare(CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "localhost is not both 127.0.0.1 and ::1 here, and a hosts file "
                            "that says so needs root (CAP_SYS_ADMIN): "
                         << std::strerror(errno);
        }
        // Must come before the bind mount: a new namespace can still share mount events with the
        // old one, and the replaced hosts file would then appear on the whole machine.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot keep a mount to this test: making / private failed: "
                         << std::strerror(errno)
                         << (errno == EINVAL ? " (/ is no mount point)" : "");
        }
        tt::write_file(hosts.file("hosts"), "127.0.0.1 localhost\n::1 localhost\n");
        // From here on an error fails the test instead of skipping it, since the rights to mount
        // have been shown.
        ASSERT_EQ(mount(hosts.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        // Resolves the name again to prove that the new file is in use. The extra parentheses keep
        // the macro from splitting the set at its comma.
        ASSERT_EQ(families_of("localhost"), (std::set<int>{AF_INET, AF_INET6}));
    }

    tt::ScopedTempDir hosts;
};

TEST_P(MqttBrokerAddressTest, TheBridgeReachesItAsLocalhost) {
    tt::ScopedTempDir broker_dir;
    tt::Broker broker(broker_dir.path());
    // Set before the start, which is when the broker begins to listen.
    broker.address = GetParam();
    ASSERT_TRUE(broker.start()) << broker.log();
    // The probe goes by the address itself, so its connection does not depend on how the name
    // resolves.
    tt::MqttProbe probe(broker.port(), "", "", broker.address);
    ASSERT_TRUE(probe.connected());
    ASSERT_TRUE(probe.subscribe("tessvol/den/#"));

    Board board(broker.port(), "den");
    // Replaces the configuration the constructor wrote, so that the host is the name and not an
    // address.
    board.bridge.configure("[broker]\nhost = localhost\nport = " + std::to_string(broker.port()) +
                           "\n[board]\nid = den\nsocket = " + board.daemon.socket_path() + "\n");
    board.bridge.start();
    ASSERT_TRUE(probe.wait_for("tessvol/den/availability", "online"))
        << board.bridge.err() << broker.log();
    EXPECT_TRUE(probe.wait_for("tessvol/den/step", "31")) << board.bridge.err();
    // The other family's refusal was no loss worth a report.
    EXPECT_EQ(board.bridge.err().find("broker localhost"), std::string::npos) << board.bridge.err();
}

INSTANTIATE_TEST_SUITE_P(OneFamilyOnly, MqttBrokerAddressTest, testing::Values("127.0.0.1", "::1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names may hold letters, digits and underscores, not the dots
                             // and colons of the addresses; index 0 is the first value listed,
                             // 127.0.0.1.
                             return std::string(info.index == 0 ? "Ipv4" : "Ipv6");
                         });

}  // namespace
