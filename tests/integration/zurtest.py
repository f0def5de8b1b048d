"""What the whole-program tests share: where the built programs are, the agent's message framing and lines read
off a socket, test programs that announce their port, free ports, and a seeded platform root with the agent
running on it in the foreground.

The test scripts run from this folder (python3 tests/integration/<name>_test.py), so `import zurtest` finds it.
"""
import atexit
import errno
import os
import re
import shutil
import signal
import socket
import ssl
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
    """Runs a tool to its end; its output, or an AssertionError with that output when it fails. No time limit: a check
    of a large archive takes minutes on a loaded machine, and a tool that never ends is the test runner's to stop."""
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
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


def messages_until_closed(sock):
    """The bodies of every ordinary (not control) frame the peer sends, up to its closing the link."""
    messages = []
    while True:
        try:
            code, _, body = read_frame(sock)
        except (EOFError, ConnectionResetError, OSError):
            return messages
        if code != CONTROL:
            messages.append(body)


def read_line(sock):
    """The next line, its line feed included."""
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            raise EOFError("connection closed inside a line: %r" % line)
        line += byte
    return line


def checksum(data):
    """The configuration files' checksum: the bytes padded with one to four zero bytes to whole 32-bit words, then
    Fletcher's sums over little-endian 16-bit words, both seeded with 0xFFFF."""
    padded = data + b"\0" * (4 - len(data) % 4)
    sum1 = sum2 = 0xFFFF
    words = [padded[i] | (padded[i + 1] << 8) for i in range(0, len(padded), 2)]
    for start in range(0, len(words), 256):
        for word in words[start:start + 256]:
            sum1 += word
            sum2 += sum1
        sum1 = (sum1 & 0xFFFF) + (sum1 >> 16)
        sum2 = (sum2 & 0xFFFF) + (sum2 >> 16)
    return (((sum2 & 0xFFFF0000) + (sum2 << 16)) & 0xFFFFFFFF) | ((sum1 >> 16) + (sum1 & 0xFFFF))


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


def process_status(pid):
    """(parent pid, state letter, name) of a process from /proc, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[1]), fields[0], name


def process_ended(pid):
    """True once the process has ended: gone, or a zombie nobody has reaped yet whose threads have all ended. Killed,
    a process's first thread may be a zombie while its other threads still end, holding its files (a listening
    socket still takes connections)."""
    status = process_status(pid)
    if status is None:
        return True
    if status[1] not in ("Z", "X"):
        return False
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return True
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, thread)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state not in ("Z", "X"):
            return False
    return True


def stop_ebrservice(service, root):
    """Ends ebrservice running in a console with Ctrl-C, then the minifilter stand-in it started as the driver's
    service: the stand-in writes its last status into the root as it ends, so the root may go only after it."""
    service.send_signal(signal.SIGINT)
    try:
        service.wait(timeout=60)
    except subprocess.TimeoutExpired:
        service.kill()
        service.wait()
    with open(os.path.join(root, "services", "talvoroactivitymonitor.status")) as f:
        pids = [int(line.split("=")[1]) for line in f if line.startswith("processId=")]
    if pids and pids[0] > 0:
        try:
            os.kill(pids[0], signal.SIGTERM)
        except ProcessLookupError:
            return  # a stand-in that a test ended already
        wait_until(lambda: process_ended(pids[0]), 30)


def child_guard_of(pid):
    """The process id of the guard that ends the process's children with it (the agent starts one at start-up)."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            status = process_status(int(name))
            if status is not None and status[0] == pid and status[2] == "zur-child-guard":
                return int(name)
    raise AssertionError("process %d has no child guard" % pid)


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
    the agent run on it with -f. Everything is cleaned up with the test, or by close() when no test is given (an
    installation a whole test class shares)."""

    def __init__(self, test=None, prefix="zur-agent-", env=None):
        self.root = tempfile.mkdtemp(prefix=prefix)
        env = dict(os.environ, **(env or {}), ZUROZIRA_PLATFORM_ROOT=self.root)
        # A root that could not be seeded (the seeding tool missing or failing) goes with the error.
        try:
            subprocess.run([SEED, self.root], check=True, env=env, stdout=subprocess.DEVNULL)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self.env = env
        self.install = os.path.join(self.root, "drives", "C", "Program Files", "Talvoro")
        self.config = os.path.join(self.install, "config")
        self.conf = os.path.join(self.config, "connector.conf")
        self.log = os.path.join(self.install, "log", "ZurOzira.log")
        self.process = None
        # The agent's own standard error goes to its log once start-up captures it; before that, here.
        self.stderr_path = os.path.join(self.root, "agent.stderr")
        self.stderr = open(self.stderr_path, "ab")
        if test is not None:
            test.addCleanup(self.close)

    def close(self):
        self.kill()
        self.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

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
        # Where this run's log begins: the sessions of an earlier run ended with it, whether it logged so or not.
        self.run_log_start = len(self.log_text())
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

    # What the process holds, from /proc: for checks that nothing is left behind.
    def fds(self):
        base = "/proc/%d/fd" % self.process.pid
        result = {}
        for name in os.listdir(base):
            try:
                result[int(name)] = os.readlink(os.path.join(base, name))
            except OSError:
                pass
        return result

    def fd_flags(self, fd):
        with open("/proc/%d/fdinfo/%d" % (self.process.pid, fd)) as f:
            for line in f:
                if line.startswith("flags:"):
                    return int(line.split()[1], 8)
        return 0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.process.pid))

    def resident_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])


OPEN_FOR_BUSINESS = re.compile(r"is open for business!")
ACCEPTED = re.compile(r"Accepted .* connection from host")
TERMINATED = re.compile(r"Terminated connection with host")


def temporary_folder(prefix):
    """A new folder below the temporary folder, removed when the test program ends even where a set-up failed
    before its caller could take charge of it (the caller may remove it sooner)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, folder, True)
    return folder


def make_client_keys():
    """A folder with client.crt and client.key: a self-signed certificate of the kind any peer can make (the
    agent demands a certificate, and trusts any unless told otherwise). The caller removes the folder."""
    keys = temporary_folder("zur-client-keys-")
    try:
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=appliance",
            "-keyout", os.path.join(keys, "client.key"), "-out", os.path.join(keys, "client.crt"))
    except BaseException:
        shutil.rmtree(keys, ignore_errors=True)
        raise
    return keys


def small_file_system(folder, options="size=1m"):
    """Puts the folder on a tmpfs of its own (root only), with what it held copied onto it, so that a test can fill
    it up; the command that unmounts it again (the caller runs it once the folder is no longer in use)."""
    held = folder + ".held"
    os.rename(folder, held)
    os.makedirs(folder)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "zur-small-fs", folder], check=True)
    for name in os.listdir(held):
        source = os.path.join(held, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(folder, name), symlinks=True)
        else:
            shutil.copy2(source, folder)
    shutil.rmtree(held)
    return ["umount", folder]


def fill_up(folder):
    """Writes a file into the folder until its file system has no room left (ENOSPC); the file's path."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    return path


def wait_closed(sock, timeout):
    """True when the peer closes the connection within the time (anything it still sends is skipped)."""
    sock.settimeout(timeout)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, ssl.SSLError, OSError) as error:
        return not isinstance(error, socket.timeout)
    return False


def drop_link(sock):
    """Closes the link as an appliance that went away does, with a reset: the agent's next send on it fails. (After a
    plain close the agent's next send still goes into its kernel's buffer, and the agent cannot tell it was lost.)"""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_until(condition, timeout, step=0.05):
    """True once the condition holds, False when the time passed first."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class TlsAgent(Installation):
    """The agent listening with TLS on a free port of a fresh installation, and a client context that presents the
    certificate in `keys`. `env` adds to the agent's environment; settings go to connector.conf; `before_start`, when
    given, is called with the installation before the agent starts (a host fixture the agent must find at start-up)."""

    def __init__(self, keys, env=None, before_start=None, **settings):
        Installation.__init__(self, prefix="zur-tls-agent-", env=env)
        try:
            self.port = free_port()
            self.configure(port=self.port, **settings)
            if before_start is not None:
                before_start(self)
            self.start()
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE
            self.context.load_cert_chain(os.path.join(keys, "client.crt"), os.path.join(keys, "client.key"))
            self.wait_for_log(OPEN_FOR_BUSINESS)
        except BaseException:
            # Nobody holds an agent that never came up to close it later: its process and folder go now.
            self.close()
            raise

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        Installation.close(self)

    def connect(self, port=None):
        raw = socket.create_connection(("127.0.0.1", port or self.port), timeout=30)
        return self.context.wrap_socket(raw)

    def ask(self, body, timeout=120):
        """Sends one request as a binary frame on a new connection; the body of the reply."""
        with self.connect() as sock:
            sock.settimeout(timeout)
            sock.sendall(frame(0, 0, body))
            return read_frame(sock)[2]

    def wait_sessions_ended(self, timeout=60):
        """Waits until every session the log shows accepted by the running agent has ended (its connection
        closed)."""
        def ended():
            text = self.log_text()[self.run_log_start:]
            return len(ACCEPTED.findall(text)) == len(TERMINATED.findall(text))
        if not wait_until(ended, timeout):
            raise AssertionError("sessions still open after %ds" % timeout)

    def wait_settled(self, timeout=60):
        """(threads, descriptors) once every session has ended and the counts hold still. A hello goes first, so
        that what lives for the whole process once sessions exist (the deadline watchdog) is counted."""
        self.ask(b"<hello-connector/>")
        self.wait_sessions_ended(timeout)
        last = None
        deadline = time.time() + timeout
        while time.time() < deadline:
            now = (self.threads(), len(self.fds()))
            if now == last:
                return now
            last = now
            time.sleep(0.3)
        return last
