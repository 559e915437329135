"""tessvol-web against tessvold on the simulated board, through a real HTTP
client (http.client): the API, the token and origin rules, bad input, event
streams and a daemon that goes away."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webrig  # noqa: E402
from webrig import TOKEN, EventStream, Rig, wait_until  # noqa: E402


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def accepted(port):
    """Connections the server at port has accepted: those still in its
    backlog have no socket (inode 0) yet."""
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "01" and fields[9] != "0":
                count += 1
    return count


def context_switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


class RigTest(unittest.TestCase):
    web_args = {}

    def setUp(self):
        self.rig = Rig(**self.web_args)
        self.addCleanup(self.rig.close)
        self.rig.start()
        self.web = self.rig.web
        self.daemon = self.rig.daemon

    def assertState(self, value, step, mute):
        self.assertEqual(value.get("connected"), True, value)
        self.assertEqual((value.get("step"), value.get("mute")), (step, mute), value)
        self.assertEqual(value.get("relays"), "%02x" % ((0xBF if mute else 0xFF) - step), value)


class ApiTest(RigTest):
    def test_state_is_the_daemons(self):
        status, value, r = self.web.call("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Cache-Control"), "no-store")
        self.assertState(value, 31, False)
        self.assertNotIn("db", value)

    def test_changes_reach_the_relays_and_answer_the_state_after(self):
        cases = [
            # (path, body, step after, mute after, last relay byte)
            ("/api/step", {"step": 40}, 40, False, "d7"),
            ("/api/up", None, 41, False, "d6"),
            ("/api/down", None, 40, False, "d7"),
            ("/api/mute", {"mute": True}, 40, True, "97"),
            # The slider while muted: the muted byte of the new step, never
            # a sound-on one.
            ("/api/step", {"step": 63}, 63, True, "80"),
            ("/api/mute", {"mute": False}, 63, False, "c0"),
            ("/api/mute", None, 63, True, "80"),
            ("/api/mute", None, 63, False, "c0"),
            ("/api/step", {"step": 0}, 0, False, "ff"),
            ("/api/down", None, 0, False, "ff"),
        ]
        for path, body, step, mute, byte in cases:
            with self.subTest(path=path, body=body):
                status, value, _ = self.web.call("POST", path, body)
                self.assertEqual(status, 200, value)
                self.assertState(value, step, mute)
                self.assertEqual(self.daemon.relay_bytes()[-1], byte)
                self.assertEqual(self.daemon.tessctl("GET_STATUS"), "%d %d" % (step, mute))

    def test_bad_input_is_refused_and_changes_nothing(self):
        cases = [
            # (method, path, body, status, error)
            ("POST", "/api/step", "", 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", "{}", 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":64}', 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":-1}', 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":"40"}', 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":40.0}', 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":true}', 400, "step must be an integer from 0 to 63"),
            ("POST", "/api/step", '{"step":99999999999999999999}', 400, "body must be a JSON object"),
            ("POST", "/api/step", '{"step":40,"mute":true}', 400, "unknown member in body"),
            ("POST", "/api/step", '{"step":1,"step":2}', 400, "body must be a JSON object"),
            ("POST", "/api/step", "[40]", 400, "body must be a JSON object"),
            ("POST", "/api/step", "40", 400, "body must be a JSON object"),
            ("POST", "/api/step", '{"step":40', 400, "body must be a JSON object"),
            ("POST", "/api/step", "step=40", 400, "body must be a JSON object"),
            ("POST", "/api/mute", '{"mute":1}', 400, "mute must be true or false"),
            ("POST", "/api/mute", '{"mute":null}', 400, "mute must be true or false"),
            ("POST", "/api/up", '{"steps":2}', 400, "unknown member in body"),
            ("POST", "/api/up", "x" * 300, 413, "body too large"),
            ("GET", "/api/step", None, 405, "method not allowed"),
            ("PUT", "/api/mute", '{"mute":true}', 405, "method not allowed"),
            ("POST", "/api/state", None, 405, "method not allowed"),
            ("DELETE", "/", None, 405, "method not allowed"),
            ("GET", "/api/state", "{}", 400, "a read takes no body"),
            ("GET", "/api/nothing", None, 404, "no such page or call"),
            ("POST", "/api/step/", '{"step":40}', 404, "no such page or call"),
            ("GET", "/index.html", None, 404, "no such page or call"),
        ]
        before = self.daemon.relay_bytes()
        for method, path, body, status, error in cases:
            with self.subTest(method=method, path=path, body=body):
                got, value, r = self.web.call(method, path, body)
                self.assertEqual((got, value), (status, {"error": error}))
                if status == 405:
                    self.assertIn(r.getheader("Allow"), ("POST", "GET, HEAD"))
        self.assertEqual(self.daemon.relay_bytes(), before)
        self.assertEqual(self.daemon.tessctl("GET_STATUS"), "31 0")

    def test_large_bodies_are_refused_before_they_are_read(self):
        # Said to be 100 MB: answered at once, not read.
        s = socket.create_connection(("127.0.0.1", self.web.port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(b"POST /api/step HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n")
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 413 "))
        # Sent in chunks, with no length said: cut off at the bound.
        c = self.web.connection()
        self.addCleanup(c.close)
        c.request("POST", "/api/step", body=iter([b'{"step":', b" " * 300, b"1}"]), encode_chunked=True)
        r = c.getresponse()
        self.assertEqual((r.status, json.loads(r.read())), (413, {"error": "body too large"}))
        self.assertEqual(self.daemon.tessctl("GET_STATUS"), "31 0")

    def test_page_is_whole_and_of_this_server_alone(self):
        status, body, r = self.web.call("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/html"))
        self.assertIn("default-src 'none'", r.getheader("Content-Security-Policy"))
        self.assertLess(len(body), 40000)
        text = body.decode()
        for outside in ("http://", "https://", "//cdn", "@import"):
            self.assertNotIn(outside, text)

    def test_a_daemon_away_is_not_connected_and_comes_back(self):
        self.daemon.stop()
        self.assertTrue(wait_until(lambda: self.web.call("GET", "/api/state")[0] == 503),
                        "the state stayed connected")
        self.assertEqual(self.web.call("GET", "/api/state")[1], {"connected": False})
        self.assertEqual(self.web.call("POST", "/api/up")[:2], (503, {"error": "not connected"}))
        self.daemon.start()
        self.assertTrue(self.web.wait_connected(), self.web.log())
        status, value, _ = self.web.call("POST", "/api/up")
        self.assertEqual(status, 200, value)
        self.assertState(value, 32, False)


class DecibelTest(RigTest):
    web_args = {"extra": "db_per_step = 1.5\n"}

    def test_state_carries_the_db_of_the_step(self):
        for step, db in ((63, 0.0), (40, -34.5), (0, -94.5)):
            with self.subTest(step=step):
                status, value, _ = self.web.call("POST", "/api/step", {"step": step})
                self.assertEqual(status, 200, value)
                self.assertEqual(value["db"], db)


class OriginTest(RigTest):
    """Bound to loopback: no token, but only this server's own pages and
    loopback names."""

    def test_host_and_origin_rules(self):
        port = self.web.port
        cases = [
            # (headers, status)
            ({}, 200),
            ({"Host": "localhost:%d" % port}, 200),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:%d" % port}, 200),
            ({"Host": "LocalHost:%d" % port, "Origin": "http://localhost:%d" % port}, 200),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://evil.example"}, 403),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "null"}, 403),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "https://127.0.0.1:%d" % port}, 403),
            ({"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:%d" % (port + 1)}, 403),
            # A name of another site that resolves to loopback.
            ({"Host": "evil.example:%d" % port}, 403),
            ({"Host": "evil.example:%d" % port, "Origin": "http://evil.example:%d" % port}, 403),
            ({"Host": "127.0.0.1.evil.example:%d" % port}, 403),
        ]
        step = 31
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, value, _ = self.web.call("POST", "/api/up", headers=headers)
                self.assertEqual(got, status, value)
                if status == 200:
                    step += 1
                self.assertEqual(self.daemon.tessctl("GET_VOLUME"), str(step))


class TokenTest(RigTest):
    """Bound beyond loopback: changes need the token, reads do not."""

    web_args = {"listen": "0.0.0.0", "token": TOKEN}

    def test_changes_need_the_token(self):
        cases = [
            # (headers, status)
            ({}, 401),
            ({"Authorization": "Bearer " + TOKEN[:-1] + "x"}, 401),
            ({"Authorization": "Bearer " + TOKEN[:-1]}, 401),
            ({"Authorization": "Basic " + TOKEN}, 401),
            ({"Cookie": "tessvol_token=" + TOKEN + "x"}, 401),
            ({"Cookie": "other=" + TOKEN}, 401),
            ({"Authorization": "Bearer " + TOKEN}, 200),
            ({"Cookie": "a=b; tessvol_token=" + TOKEN + "; c=d"}, 200),
            # A right token from another site's page is still refused.
            ({"Authorization": "Bearer " + TOKEN, "Origin": "http://evil.example"}, 403),
        ]
        step = 31
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, value, _ = self.web.call("POST", "/api/up", headers=headers)
                self.assertEqual(got, status, value)
                if status == 200:
                    step += 1
                else:
                    self.assertIn("error", value)
                self.assertEqual(self.daemon.tessctl("GET_VOLUME"), str(step))

    def test_reads_need_none(self):
        self.assertEqual(self.web.call("GET", "/api/state")[0], 200)
        self.assertEqual(self.web.call("GET", "/")[0], 200)
        # Any name of the machine: phones use its address or its .local name.
        self.assertEqual(self.web.call("GET", "/api/state", headers={"Host": "pi.local"})[0], 200)

    def test_a_link_with_the_token_sets_the_cookie_once(self):
        status, _, r = self.web.call("GET", "/?token=" + TOKEN)
        self.assertEqual(status, 303)
        self.assertEqual(r.getheader("Location"), "/")
        cookie = r.getheader("Set-Cookie")
        self.assertTrue(cookie.startswith("tessvol_token=" + TOKEN + ";"), cookie)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        pair = cookie.split(";")[0]
        self.assertEqual(self.web.call("POST", "/api/down", headers={"Cookie": pair})[0], 200)

        status, value, r = self.web.call("GET", "/?token=wrong")
        self.assertEqual((status, r.getheader("Set-Cookie")), (401, None))


class StartTest(unittest.TestCase):
    """What keeps tessvol-web from starting, each said in a line."""

    def run_web(self, listen, token_mode=None, extra=""):
        rig = Rig(listen=listen, extra=extra, token=TOKEN if token_mode else None)
        self.addCleanup(rig.close)
        if token_mode:
            os.chmod(rig.web.token_file, token_mode)
        proc = subprocess.run([webrig.TESSVOL_WEB, "-c", rig.web.conf], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stderr

    def test_refusals(self):
        cases = [
            # (listen, token file mode, extra config, words of the message)
            ("0.0.0.0", None, "", "cannot read the token file"),
            ("0.0.0.0", 0o640, "", "only its owner may read"),
            ("0.0.0.0", 0o604, "", "only its owner may read"),
            ("localhost", None, "", "listen must be a numeric IPv4 or IPv6 address"),
            ("127.0.0.1", None, "port = 65536\n", "port must be a port number"),
            ("127.0.0.1", None, "colour = red\n", "colour is not a known key"),
            ("127.0.0.1", None, "db_per_step = loud\n", "db_per_step must be a number"),
            ("127.0.0.1", None, "[web]\nport = 1\n", "port is in a section"),
        ]
        for listen, mode, extra, words in cases:
            with self.subTest(listen=listen, mode=mode, extra=extra):
                status, err = self.run_web(listen, mode, extra)
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)

    def test_a_port_in_use_is_an_error(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        rig = Rig()
        self.addCleanup(rig.close)
        with open(rig.web.conf, "a") as f:
            f.write("port = %d\n" % taken.getsockname()[1])
        proc = subprocess.run([webrig.TESSVOL_WEB, "-c", rig.web.conf], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("cannot listen", proc.stderr)


class FloodTest(RigTest):
    web_args = {"extra": "max_connections = 4\n"}

    def test_a_flood_is_bounded_and_served_once_it_ends(self):
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(24):
            held.append(socket.create_connection(("127.0.0.1", self.web.port), timeout=10))
        # The server takes its limit and leaves the rest waiting.
        self.assertTrue(wait_until(lambda: accepted(self.web.port) == 4), accepted(self.web.port))
        # The daemon is not held at all.
        self.assertEqual(self.daemon.tessctl("SET_VOLUME=12"), "SUCCESS")
        waiting = self.web.connection()
        self.addCleanup(waiting.close)
        waiting.request("GET", "/api/state")
        # The flood ends at once: the connections that waited are taken and
        # closed, and the request behind them is answered.
        for s in held:
            s.close()
        held.clear()
        r = waiting.getresponse()
        self.assertEqual(r.status, 200, self.web.log())
        self.assertEqual(json.loads(r.read())["step"], 12)

    def test_closed_event_streams_give_their_places_back(self):
        # A page reloaded again and again, with no change in between: each
        # stream its browser closes must leave, or the server fills up.
        for _ in range(3):
            streams = [EventStream(self.web) for _ in range(4)]
            for s in streams:
                self.assertState(s.next(), 31, False)
            self.assertTrue(wait_until(lambda: accepted(self.web.port) == 4))
            for s in streams:
                s.close()
            self.assertTrue(wait_until(lambda: accepted(self.web.port) == 0), accepted(self.web.port))
        status, value, _ = self.web.call("GET", "/api/state")
        self.assertEqual(status, 200, value)


class StreamTest(RigTest):
    web_args = {"extra": "max_connections = 120\n"}

    def test_every_change_shows_in_the_stream_whatever_made_it(self):
        stream = EventStream(self.web)
        self.addCleanup(stream.close)
        self.assertEqual(stream.response.getheader("Content-Type"), "text/event-stream")
        self.assertState(stream.next(), 31, False)
        changes = [
            (lambda: self.daemon.tessctl("SET_VOLUME=20"), 20, False),
            (lambda: self.web.call("POST", "/api/mute", {"mute": True}), 20, True),
            (lambda: self.daemon.tessctl("VOLUME_UP"), 21, False),
        ]
        for change, step, mute in changes:
            change()
            self.assertState(stream.next_matching(lambda e: e.get("step") == step and e.get("mute") == mute),
                             step, mute)

    def test_idle_streams_cost_no_wakeup_and_all_get_the_next_change(self):
        streams = [EventStream(self.web) for _ in range(100)]
        for s in streams:
            self.addCleanup(s.close)
            self.assertState(s.next(), 31, False)
        pid = self.web.proc.pid
        # Idle: not one thread of the server wakes.
        before = (context_switches(pid), cpu_ticks(pid))
        time.sleep(0.5)
        self.assertEqual((context_switches(pid), cpu_ticks(pid)), before)
        self.daemon.tessctl("SET_VOLUME=50")
        for s in streams:
            self.assertState(s.next_matching(lambda e: e.get("step") == 50), 50, False)

    def test_a_stream_shows_a_daemon_restart_without_reconnecting(self):
        stream = EventStream(self.web)
        self.addCleanup(stream.close)
        self.assertState(stream.next(), 31, False)
        self.daemon.stop()
        self.assertEqual(stream.next_matching(lambda e: not e.get("connected")), {"connected": False})
        self.daemon.start()
        self.daemon.tessctl("SET_VOLUME=33")
        self.assertState(stream.next_matching(lambda e: e.get("step") == 33), 33, False)

    def test_sigterm_ends_open_streams_and_exits_0(self):
        streams = [EventStream(self.web) for _ in range(5)]
        for s in streams:
            self.addCleanup(s.close)
            s.next()
        self.web.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.web.proc.wait(20), 0)
        for s in streams:
            self.assertIsNone(s.next())


if __name__ == "__main__":
    missing = webrig.binaries_missing()
    if missing:
        print("SKIPPED: the test needs " + ", ".join(missing) + " set to the built programs")
        sys.exit(77)
    unittest.main(verbosity=2)
