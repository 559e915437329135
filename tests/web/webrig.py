"""The web remote's test rig: tessvold on the simulated board and
tessvol-web in front of it, each test in a directory of its own, every wait
bounded so that a fault fails a test instead of hanging it."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TESSVOLD = os.environ.get("TESSVOLD_BIN", "")
TESSCTL = os.environ.get("TESSCTL_BIN", "")
TESSVOL_WEB = os.environ.get("TESSVOL_WEB_BIN", "")

# A token as the package makes one.
TOKEN = "k3J9-xQ2_vT7mN4pL8sR1wZ6yB5cD0eF"


def wait_until(pred, timeout=10.0, step=0.01):
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(step)


def terminate(proc):
    """SIGTERM, and SIGKILL after 20 s; the exit status, None without a
    process."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class Daemon:
    """tessvold -l on the simulated board in DIR/board."""

    def __init__(self, directory):
        self.dir = directory
        self.board = os.path.join(directory, "board")
        self.socket = os.path.join(directory, "tess")
        os.makedirs(self.board, exist_ok=True)
        self.proc = None

    def start(self):
        env = dict(os.environ, TESSVOLD_BOARD="sim:" + self.board, TESSVOLD_SOCKET=self.socket,
                   TESSVOLD_STATE_FILE=os.path.join(self.dir, "davuv.conf"))
        log = open(os.path.join(self.dir, "daemon.log"), "ab")
        self.proc = subprocess.Popen([TESSVOLD, "-l"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        log.close()
        if not wait_until(self._accepts):
            raise AssertionError("tessvold did not open its socket: " + self.log())

    def _accepts(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def stop(self):
        terminate(self.proc)
        self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.dir, "daemon.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def relay_bytes(self):
        try:
            with open(os.path.join(self.board, "relay.log")) as f:
                return [line.split()[1] for line in f if line.strip()]
        except OSError:
            return []

    def tessctl(self, command):
        r = subprocess.run([TESSCTL, "-c", command], env=dict(os.environ, TESSVOLD_SOCKET=self.socket),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        return r.stdout.strip()


class Web:
    """tessvol-web with a configuration of the test's own, on a port the
    system picks (its first line of output names it)."""

    def __init__(self, directory, daemon_socket, listen="127.0.0.1", extra="", token=None):
        self.dir = directory
        self.conf = os.path.join(directory, "web.conf")
        self.token_file = os.path.join(directory, "token")
        lines = ["listen = " + listen, "port = 0", "socket = " + daemon_socket,
                 "token_file = " + self.token_file]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        if token is not None:
            fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, (token + "\n").encode())
            os.close(fd)
        self.proc = None
        self.port = None
        self.host = "127.0.0.1" if ":" not in listen else "::1"

    def start(self):
        self.out = open(os.path.join(self.dir, "web.log"), "w+b")
        self.proc = subprocess.Popen([TESSVOL_WEB, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out)

        def port():
            text = self.log()
            for word_before, word in zip(text.split(), text.split()[1:]):
                if word_before == "port" and word.isdigit():
                    return int(word)
            if self.proc.poll() is not None:
                raise AssertionError("tessvol-web ended: " + text)
            return None

        self.port = wait_until(port)
        if not self.port:
            raise AssertionError("tessvol-web did not say its port: " + self.log())

    def log(self):
        with open(os.path.join(self.dir, "web.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        status = terminate(self.proc)
        self.proc = None
        if getattr(self, "out", None):
            self.out.close()
            self.out = None
        return status

    def url(self, path="/"):
        host = self.host if ":" not in self.host else "[" + self.host + "]"
        return "http://%s:%d%s" % (host, self.port, path)

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, headers=None):
        """One request on a connection of its own: (status, parsed JSON or
        text, headers)."""
        c = self.connection()
        try:
            h = dict(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                h.setdefault("Content-Type", "application/json")
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            kind = r.getheader("Content-Type", "")
            value = json.loads(data) if kind.startswith("application/json") and data else data
            return r.status, value, r
        finally:
            c.close()

    def wait_connected(self, timeout=10):
        def connected():
            status, value, _ = self.call("GET", "/api/state")
            return status == 200 and value.get("connected")
        return wait_until(connected, timeout, 0.02)


class EventStream:
    """GET /api/events, read event by event."""

    def __init__(self, web, timeout=10):
        self.conn = web.connection(timeout)
        self.conn.request("GET", "/api/events")
        self.response = self.conn.getresponse()

    def next(self):
        """The next event's data, parsed; None at the end of the stream."""
        data = []
        while True:
            line = self.response.fp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\r\n")
            if line == "":
                if data:
                    return json.loads("\n".join(data))
                continue
            if line.startswith("data: "):
                data.append(line[6:])

    def next_matching(self, pred, limit=50):
        for _ in range(limit):
            event = self.next()
            if event is None or pred(event):
                return event
        return None

    def close(self):
        self.conn.close()


class Rig:
    """A directory with a daemon and a web remote, removed afterwards."""

    def __init__(self, **web_args):
        self.dir = tempfile.mkdtemp(prefix="tw.", dir="/tmp")
        self.daemon = Daemon(self.dir)
        self.web = Web(self.dir, self.daemon.socket, **web_args)

    def start(self, daemon=True):
        if daemon:
            self.daemon.start()
        self.web.start()
        if daemon and not self.web.wait_connected():
            raise AssertionError("tessvol-web never showed the daemon connected: " + self.web.log())

    def close(self):
        self.web.stop()
        self.daemon.stop()
        if os.environ.get("TESSVOL_KEEP_TEST_DIRS"):
            return
        shutil.rmtree(self.dir, ignore_errors=True)


def binaries_missing():
    return [name for name, path in (("TESSVOLD_BIN", TESSVOLD), ("TESSCTL_BIN", TESSCTL),
                                    ("TESSVOL_WEB_BIN", TESSVOL_WEB)) if not os.access(path, os.X_OK)]
