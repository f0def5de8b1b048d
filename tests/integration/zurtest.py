"""What the whole-program tests share: where the built programs are, the agent's message framing and lines read
off a socket, test programs that announce their port, free ports, and a seeded platform root with the agent
running on it in the foreground.

The test scripts run from this folder (python3 tests/integration/<name>_test.py), so `import zurtest` finds it.
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get("ZUR_BIN_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build/bin"))
AGENT = os.path.join(BIN_DIR, "ZurOzira")
SEED = os.path.join(BIN_DIR, "zur-seed-platform")

# A binary frame: the magic, code, type and body length (all big-endian), then the body. A length of all ones
# announces an 8-byte length after it.
MAGIC = b"\x4a\xc7\x1f\x10"
EXTENDED_LENGTH = 0xFFFFFFFF
# The code of a control message (heartbeat, progress ...); its type says which.
CONTROL = 0x01F17CA4


def program(name):
    """The path of a built program; fails the calling test when it was not built."""
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        raise AssertionError("test program not built: %s" % path)
    return path


def run(*args):
    """Runs a tool to its end; its output, or an AssertionError with that output when it fails."""
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (args, result.stdout.decode(errors="replace")))
    return result.stdout.decode(errors="replace")


# --- Framing ---

def frame(code, type_, body, extended=False):
    if extended:
        return MAGIC + struct.pack(">IIIQ", code, type_, EXTENDED_LENGTH, len(body)) + body
    return MAGIC + struct.pack(">III", code, type_, len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(sock):
    """(code, type, body) of the next frame."""
    header = recv_exact(sock, 16)
    if header[:4] != MAGIC:
        raise AssertionError("bad magic %r" % header[:4])
    code, type_, length = struct.unpack(">III", header[4:])
    if length == EXTENDED_LENGTH:
        (length,) = struct.unpack(">Q", recv_exact(sock, 8))
    return code, type_, recv_exact(sock, length)


def read_line(sock):
    """The next line, its line feed included."""
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            raise EOFError("connection closed inside a line: %r" % line)
        line += byte
    return line


# --- Processes and ports ---

def start_announcing(args, **popen_args):
    """Starts a test server that prints "PORT <n>" as its first line; (process, port). Its standard output is a
    text pipe the caller may go on reading."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, **popen_args)
    first = process.stdout.readline()
    line = first.split()
    if len(line) != 2 or line[0] != "PORT":
        process.kill()
        process.wait()
        raise AssertionError("server did not announce its port: %r" % first)
    return process, int(line[1])


def free_port():
    """A port nothing listens on now (on any address), for an agent that is told which one to use."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


# --- The agent on a seeded platform root ---

class Installation:
    """A fresh platform root with the agent installed under C:\\Program Files\\Talvoro (zur-seed-platform), and
    the agent run on it with -f. Everything is cleaned up with the test."""

    def __init__(self, test, prefix="zur-agent-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        test.addCleanup(shutil.rmtree, self.root, True)
        env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        subprocess.run([SEED, self.root], check=True, env=env, stdout=subprocess.DEVNULL)
        self.env = env
        self.install = os.path.join(self.root, "drives", "C", "Program Files", "Talvoro")
        self.config = os.path.join(self.install, "config")
        self.conf = os.path.join(self.config, "connector.conf")
        self.log = os.path.join(self.install, "log", "ZurOzira.log")
        self.process = None
        # The agent's own standard error goes to its log once start-up captures it; before that, here.
        self.stderr = open(os.path.join(self.root, "agent.stderr"), "ab")
        test.addCleanup(self.stderr.close)
        test.addCleanup(self.kill)

    def configure(self, **settings):
        with open(self.conf, "a") as f:
            for key, value in settings.items():
                f.write("%s=%s\n" % (key, value))

    def settings(self):
        values = {}
        if os.path.exists(self.conf):
            with open(self.conf) as f:
                for line in f:
                    line = line.strip()
                    if line and not line.startswith("#") and "=" in line:
                        key, value = line.split("=", 1)
                        values[key.strip()] = value.strip()
        return values

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def start(self):
        self.process = subprocess.Popen([AGENT, "-f"], env=self.env, cwd=self.root, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        return self.process

    def wait_for_log(self, pattern, timeout=60, start_at=0):
        """The log from start_at once it matches the pattern; fails when the agent ends or the time passes."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.log_text()[start_at:]
            if re.search(pattern, text):
                return text
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r in the log; exit code %r; log:\n%s" %
                             (pattern if isinstance(pattern, str) else pattern.pattern, self.process.poll(),
                              self.log_text()[start_at:]))

    def stop(self, signals=1, timeout=10):
        """Sends SIGTERM (as often as asked) and waits; the exit code."""
        for _ in range(signals):
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
