#!/usr/bin/env python3
"""Appliance sessions against the real agent: `ZurOzira -f` on a fresh platform root, listening with TLS on a free
high port, answered by a Python client that presents a certificate of its own (the agent demands one).

Requests go as binary frames and as text lines; the agent answers a request it cannot carry out with an
"agentError" report (5002 for an unknown or unsupported request and for text that is not XML) and ends the
session; a session without a request is closed after HeartbeatInterval seconds. Every socket of the agent is
close-on-exec, and a crowd of clients leaves no thread or descriptor behind.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import zurtest
from zurtest import AGENT, SEED, free_port, read_frame, read_line, run

OPEN_FOR_BUSINESS = re.compile(r"is open for business!")
O_CLOEXEC = 0o2000000
HEARTBEAT_INTERVAL = 3
# A session that ended waits this long for its job's threads before it closes the connection.
END_GRACE = 5


def frame(body):
    """A request as the appliance sends it: one ordinary message (code 0, type 0)."""
    return zurtest.frame(0, 0, body)


def wait_closed(sock, timeout):
    """True when the agent closes the connection within the time (anything it still sends is skipped)."""
    sock.settimeout(timeout)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            if not sock.recv(4096):
                return True
    except (ConnectionResetError, ssl.SSLError, OSError) as error:
        return not isinstance(error, socket.timeout)
    return False


class Agent:
    """A seeded platform root and the agent running on it."""

    def __init__(self, keys, **settings):
        self.root = tempfile.mkdtemp(prefix="session_dispatch_")
        self.env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        subprocess.run([SEED, self.root], check=True, env=self.env, stdout=subprocess.DEVNULL)
        install = os.path.join(self.root, "drives", "C", "Program Files", "Talvoro")
        self.log = os.path.join(install, "log", "ZurOzira.log")
        self.port = free_port()
        with open(os.path.join(install, "config", "connector.conf"), "a") as f:
            f.write("port=%d\n" % self.port)
            for key, value in settings.items():
                f.write("%s=%s\n" % (key, value))
        self.stderr = open(os.path.join(self.root, "agent.stderr"), "ab")
        self.process = subprocess.Popen([AGENT, "-f"], env=self.env, cwd=self.root, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.context.load_cert_chain(os.path.join(keys, "client.crt"), os.path.join(keys, "client.key"))
        self.wait_for_log(OPEN_FOR_BUSINESS)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_for_log(self, pattern, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.log_text()):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r in the log; exit %r; log:\n%s" % (
            getattr(pattern, "pattern", pattern), self.process.poll(), self.log_text()[-4000:]))

    def connect(self, port=None):
        raw = socket.create_connection(("127.0.0.1", port or self.port), timeout=15)
        return self.context.wrap_socket(raw)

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


class SessionDispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="session_dispatch_keys_")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=appliance",
            "-keyout", os.path.join(cls.keys, "client.key"), "-out", os.path.join(cls.keys, "client.crt"))
        cls.agent = Agent(cls.keys, ChallengeClient="false", HeartbeatInterval=str(HEARTBEAT_INTERVAL))

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def error_report(self, text):
        root = ET.fromstring(text)
        self.assertEqual("agentError", root.tag, text)
        return int(root.get("errorcode")), root.get("errormessage")

    def test_frames_get_error_reports_and_the_session_ends(self):
        cases = [
            (b'<no-such-request jobname="j1"/>', 5002, "Unknown command"),
            (b'<Discover jobname="j1"/>', 5002, "Unknown command"),
            (b'<discover jobname="j1"/>', 5002, "Unknown command"),  # no discovery job in this agent yet
            (b"this is not XML", 5002, "Unknown command"),
        ]
        for body, code, message in cases:
            with self.subTest(body=body), self.agent.connect() as sock:
                self.assertIn("TLSv1.2", sock.version() or "")
                sock.sendall(frame(body))
                _, _, reply = read_frame(sock)
                self.assertEqual((code, message), self.error_report(reply))
                self.assertTrue(wait_closed(sock, END_GRACE + 10))

    def test_text_lines_get_text_line_replies(self):
        with self.agent.connect() as sock:
            sock.sendall(b'<no-such-request jobname="line"/>\n')
            reply = read_line(sock)
            self.assertEqual((5002, "Unknown command"), self.error_report(reply.strip()))
            self.assertTrue(wait_closed(sock, END_GRACE + 10))

    def test_session_without_a_request_is_closed(self):
        with self.agent.connect() as sock:
            self.assertTrue(wait_closed(sock, HEARTBEAT_INTERVAL + END_GRACE + 10))
        self.agent.wait_for_log("Timedout receiving the request, aborting the socket session", timeout=5)

    def test_secrets_are_masked_in_the_log(self):
        body = (b'<no-such-request jobname="masked" Password = \'hunter2\' '
                b'options="user#bob|CHAPPassword#topsecret|x#1"><creds apikey="k3y"/></no-such-request>')
        with self.agent.connect() as sock:
            sock.sendall(frame(body))
            read_frame(sock)
        self.agent.wait_for_log(r"Processing command .*masked")
        text = self.agent.log_text()
        for secret in ("hunter2", "topsecret", "k3y"):
            self.assertNotIn(secret, text)
        line = [l for l in text.splitlines() if "Processing command" in l and "masked" in l][0]
        self.assertIn("CHAPPassword#*********|", line)
        self.assertIn("user#bob", line)

    def test_sockets_are_close_on_exec(self):
        with self.agent.connect() as sock:
            sock.sendall(b"")  # the session is up: an accepted socket exists now
            time.sleep(0.5)
            sockets = [fd for fd, target in self.agent.fds().items() if target.startswith("socket:")]
            self.assertGreaterEqual(len(sockets), 2, "a listener and the accepted connection")
            for fd in sockets:
                self.assertTrue(self.agent.fd_flags(fd) & O_CLOEXEC, "socket fd %d is inherited" % fd)

    def test_many_clients_leave_no_thread_or_descriptor_behind(self):
        # Settle first: earlier sessions may still be in their end grace.
        time.sleep(END_GRACE + 1)
        threads_before = self.agent.threads()
        fds_before = len(self.agent.fds())
        failures = []

        def client(n):
            try:
                with self.agent.connect() as sock:
                    sock.sendall(frame(b'<no-such-request jobname="crowd%d"/>' % n))
                    _, _, reply = read_frame(sock)
                    if b'errorcode="5002"' not in reply:
                        failures.append(reply)
            except Exception as error:  # noqa: BLE001 - every failure is reported below
                failures.append(repr(error))

        workers = [threading.Thread(target=client, args=(n,)) for n in range(50)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        self.assertEqual([], failures)

        deadline = time.time() + END_GRACE + 30
        while time.time() < deadline:
            if self.agent.threads() <= threads_before and len(self.agent.fds()) <= fds_before:
                break
            time.sleep(0.5)
        self.assertLessEqual(self.agent.threads(), threads_before)
        self.assertLessEqual(len(self.agent.fds()), fds_before)
        # Still serving.
        with self.agent.connect() as sock:
            sock.sendall(frame(b'<no-such-request jobname="after"/>'))
            self.assertEqual(5002, self.error_report(read_frame(sock)[2])[0])


class SessionLimitTest(unittest.TestCase):
    """Connections beyond the session limit are closed at once; the sessions within it are served."""

    def test_connection_beyond_the_limit_is_refused(self):
        keys = tempfile.mkdtemp(prefix="session_limit_keys_")
        self.addCleanup(shutil.rmtree, keys, True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=appliance",
            "-keyout", os.path.join(keys, "client.key"), "-out", os.path.join(keys, "client.crt"))
        os.environ["ZUROZIRA_MAX_SESSIONS"] = "2"
        try:
            agent = Agent(keys, ChallengeClient="false", HeartbeatInterval="30")
        finally:
            del os.environ["ZUROZIRA_MAX_SESSIONS"]
        self.addCleanup(agent.close)
        held = [agent.connect(), agent.connect()]
        self.addCleanup(lambda: [s.close() for s in held])
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            with agent.connect() as extra:
                extra.sendall(frame(b'<no-such-request jobname="x"/>'))
                read_frame(extra)
        agent.wait_for_log("the limit; refusing the connection", timeout=5)
        # The held sessions are still served.
        held[0].sendall(frame(b'<no-such-request jobname="held"/>'))
        self.assertIn(b'errorcode="5002"', read_frame(held[0])[2])


class ShutdownTest(unittest.TestCase):
    """The agent's orderly stop ends its live sessions: one still in its handshake, one waiting for its request."""

    def test_stop_with_live_sessions_is_orderly(self):
        keys = tempfile.mkdtemp(prefix="session_stop_keys_")
        self.addCleanup(shutil.rmtree, keys, True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=appliance",
            "-keyout", os.path.join(keys, "client.key"), "-out", os.path.join(keys, "client.crt"))
        agent = Agent(keys, ChallengeClient="false", HeartbeatInterval="300")
        self.addCleanup(agent.close)
        silent = socket.create_connection(("127.0.0.1", agent.port), timeout=15)
        self.addCleanup(silent.close)
        waiting = agent.connect()
        self.addCleanup(waiting.close)
        time.sleep(0.5)
        started = time.time()
        agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, agent.process.wait(timeout=30))
        self.assertLess(time.time() - started, 15)
        self.assertTrue(wait_closed(waiting, 5))


if __name__ == "__main__":
    unittest.main()
