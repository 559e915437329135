/*
 * Runs a real mosquitto and the bridge program as child processes, and gives the test an MQTT
 * client of its own. A broker start writes the configuration, spawns the server and polls its
 * ports until they accept, so a test may connect once it returns true. The client's callbacks run
 * on libmosquitto's thread; they store what arrives under one mutex and notify one condition
 * variable, on which the test's thread waits. For both process classes pid_ is above zero while a
 * child has still to be reaped, and waiting for it sets pid_ back to -1 so that a later signal
 * cannot hit a stranger.
 */
#include "mqtt_fixture.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tt {

namespace {

using Clock = std::chrono::steady_clock;

// 2 s and 5 ns give 2000000005. The clock does not follow changes of the wall time, so differences
// between two stamps hold.
uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// A loopback socket address of address's family (127.0.0.1 or ::1).
socklen_t loopback(const std::string& address, int port, sockaddr_storage& out) {
    out = {};
    // Only the colon counts: the rest of address is not parsed.
    if (address.find(':') != std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return sizeof a;
}

// A port nobody listens on right now; the broker takes it a moment later
// (and the start is tried again on another when someone was quicker).
int free_port(const std::string& address) {
    sockaddr_storage a;
    // Port 0 lets the kernel choose; getsockname then writes the chosen port into the same struct.
    // A failure on the way leaves the result at 0, which start takes as a failed attempt.
    socklen_t len = loopback(address, 0, a);
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(a).sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// The kernel completes the connect as soon as the port listens. The connection is closed again
// without an MQTT packet.
bool accepts(const std::string& address, int port) {
    sockaddr_storage a;
    const socklen_t len = loopback(address, port, a);
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Made as a static local of the probe's constructor, so the library is initialised once per
// process and before the first mosquitto_new.
struct LibInit {
    LibInit() { mosquitto_lib_init(); }
};

}  // namespace

Broker::Broker(std::string dir) : dir_(std::move(dir)) {}

Broker::~Broker() {
    kill();
}

// The timeout holds for each attempt, so a first start may take five times as long. port_ is set
// only after a success; from then on a restart has one attempt, on that same port, so that clients
// can find the broker again.
bool Broker::start(std::chrono::milliseconds timeout) {
    if (port_ != 0) return start_on(port_, timeout);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_port(address);
        if (port != 0 && start_on(port, timeout)) {
            port_ = port;
            return true;
        }
        // Either port may have been the one taken. start_on picks a second port only when this is
        // 0, so clearing it renews both.
        second_port_ = 0;
    }
    return false;
}

// Whenever this returns false, pid_ is negative again and the next attempt can spawn anew.
bool Broker::start_on(int port, std::chrono::milliseconds timeout) {
    std::ostringstream conf;
    // Makes the login options count for the listener they follow, so the first can ask for a
    // password while the second lets everyone in. The order of the lines below matters for that.
    conf << "per_listener_settings true\n"
         << "persistence false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type all\n";
    // As root it would become the user mosquitto, who may not read the
    // test's directory.
    if (geteuid() == 0) conf << "user root\n";
    conf << "listener " << port << " " << address << "\n";
    if (listener_options.find("password_file") == std::string::npos) {
        conf << "allow_anonymous true\n";
    }
    // Copied as it is: its last line needs a newline, or the second listener's line would be glued
    // to it.
    conf << listener_options;
    if (!second_listener_options.empty()) {
        if (second_port_ == 0) second_port_ = free_port(address);
        conf << "listener " << second_port_ << " " << address << "\nallow_anonymous true\n"
             << second_listener_options;
    }
    write_file(dir_ + "/mosquitto.conf", conf.str());
    pid_ = spawn_background({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.out");
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status;
        // A broker that exits early, say because its port was taken, ends the wait at once instead
        // of using up the timeout. This call has reaped it, so pid_ must go.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts(address, port) && (second_port_ == 0 || accepts(address, second_port_))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill();
    return false;
}

// port_ and second_port_ stay, so the next start comes back on the same ports. Without a running
// broker this does nothing.
void Broker::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    reap_or_kill(pid_, std::chrono::seconds(10), status);
    pid_ = -1;
}

void Broker::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status;
    reap_or_kill(pid_, std::chrono::seconds(10), status);
    pid_ = -1;
}

// The check matters: ::kill with -1 would signal every process the user may signal.
void Broker::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string Broker::log() const {
    return read_file(dir_ + "/mosquitto.log") + read_file(dir_ + "/mosquitto.out");
}

// A failed connection does not throw; the test asks connected(). When the broker refuses the
// login, connected_ stays false and the constructor waits its full ten seconds.
MqttProbe::MqttProbe(int port, const std::string& username, const std::string& password,
                     const std::string& address) {
    static LibInit init;
    static int serial = 0;
    // A broker drops the older of two clients with the same id, so each probe gets its own:
    // probe-1234-1, then probe-1234-2.
    const std::string id = "probe-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // True asks for a clean session, so the broker keeps nothing from earlier ones. The callbacks
    // get `this` back as self, so the object must stay where it is.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new");
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_publish_callback_set(mosq_, on_publish);
    if (!username.empty()) mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
    if (mosquitto_connect(mosq_, address.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
}

MqttProbe::~MqttProbe() {
    // The loop's thread ends by itself after a disconnect; a forced stop
    // would cancel it wherever it is, perhaps holding a lock.
    mosquitto_disconnect(mosq_);
    // Waits for the thread, so no callback can touch the members while they are destroyed.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

bool MqttProbe::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void MqttProbe::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    p->connected_ = rc == 0;
    p->changed_.notify_all();
}

void MqttProbe::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* p = static_cast<MqttProbe*>(self);
    // The library frees the message after the callback, hence the copies. The length comes from
    // payloadlen, so zero bytes in a payload survive.
    MqttMessage message{
        m->topic,
        std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
        m->retain, now_ns()};
    std::lock_guard lock(p->mutex_);
    // Messages are only ever appended, so an index from wait_for or a count() stays valid.
    p->messages_.push_back(std::move(message));
    p->changed_.notify_all();
}

// Subscriptions and publications take their ids from the same counter of the client, so one list
// serves both.
void MqttProbe::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
    on_publish(nullptr, self, mid);
}

void MqttProbe::on_publish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttProbe*>(self);
    std::lock_guard lock(p->mutex_);
    p->acknowledged_.push_back(mid);
    p->changed_.notify_all();
}

// Searches the whole list, because the acknowledgement may arrive before the wait begins.
bool MqttProbe::wait_mid(int mid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const int m : acknowledged_) {
            if (m == mid) return true;
        }
        return false;
    });
}

bool MqttProbe::subscribe(const std::string& pattern) {
    int mid = 0;
    return mosquitto_subscribe(mosq_, &mid, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS &&
           wait_mid(mid, std::chrono::seconds(10));
}

// At QoS 1 the callback comes with the broker's acknowledgement: true means the broker has the
// message, not that a subscriber has. An empty payload with retain removes the retained message.
bool MqttProbe::publish(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    return mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain) == MOSQ_ERR_SUCCESS &&
           wait_mid(mid, std::chrono::seconds(10));
}

std::vector<MqttMessage> MqttProbe::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

size_t MqttProbe::count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

// Looks at the stored messages before it sleeps, so one that came earlier counts. To see only new
// ones, take count() before the action: with 3 stored, from = 3 skips indexes 0 to 2. Gives
// nullopt on timeout.
std::optional<size_t> MqttProbe::wait_for(const std::string& topic,
                                          const std::optional<std::string>& payload, size_t from,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < messages_.size(); ++i) {
            if (messages_[i].topic == topic && (!payload || messages_[i].payload == *payload)) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::string> MqttProbe::last(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->topic == topic) return it->payload;
    }
    return std::nullopt;
}

// Compares characters, not topic levels, and knows no wildcards: house/den also matches
// house/denim/x, house/den/ does not.
std::vector<MqttMessage> MqttProbe::under(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<MqttMessage> out;
    for (const MqttMessage& m : messages_) {
        if (m.topic.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
}

BridgeProcess::BridgeProcess(const ScopedTempDir& dir, const std::string& name)
    : config_path_(dir.file(name + ".conf")), err_path_(dir.file(name + ".err")) {}

BridgeProcess::~BridgeProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        reap_or_kill(pid_, std::chrono::seconds(10), status);
    }
}

// The bridge refuses a file with a password that others may read, hence the mode.
void BridgeProcess::configure(const std::string& text) const {
    write_file(config_path_, text);
    chmod(config_path_.c_str(), 0600);
}

// A bridge that has exited still counts as started until wait_exit has reaped it.
void BridgeProcess::start(const std::vector<std::string>& args) {
    if (pid_ > 0) throw std::logic_error("bridge already started");
    std::vector<std::string> argv{TESSVOL_MQTT_BIN, "-c", config_path_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Otherwise wait_for_err could find a line of the run before.
    unlink(err_path_.c_str());
    pid_ = spawn_background(argv, err_path_);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

void BridgeProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Without a child to wait for, only the output is filled in. It is read after the wait, so it
// includes the last lines.
ProcessResult BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
    ProcessResult r;
    if (pid_ > 0) {
        int status = 0;
        r.timed_out = !reap_or_kill(pid_, timeout, status);
        pid_ = -1;
        if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    }
    r.err = err();
    return r;
}

// WNOWAIT leaves an exited child unreaped, so wait_exit can still fetch its status. With WNOHANG,
// si_pid stays 0 as long as the child lives.
bool BridgeProcess::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

std::string BridgeProcess::err() const {
    return read_file(err_path_);
}

bool BridgeProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

// Adds up the threads alive at this moment; one that has ended takes its count with it. Gives 0
// when there is no such process.
long BridgeProcess::context_switches() const {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            total += thread_switches(pid_, static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
        }
        closedir(d);
    }
    return total;
}

// The extra lines begin inside [board], so they can set a prefix directly or open another section.
std::string bridge_config(int port, const std::string& id, const std::string& socket,
                          const std::string& more) {
    return "[broker]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n[board]\nid = " + id +
           "\nsocket = " + socket + "\n" + more;
}

}  // namespace tt
