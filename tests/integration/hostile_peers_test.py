#!/usr/bin/env python3
"""Hostile and slow peers against the real agent over TLS, as an attacker on the appliance's network would try
them (any self-signed certificate gets through the handshake):

- a peer that has not passed the challenge has one deadline for its first request and the challenge's answer,
  which also ends a read in progress;
- before the challenge, a request is refused on its announced length beyond PreChallengeRequestSize (the peer is
  told why in an agentError before the link closes), and a host id is never taken;
- a request costs linear time: masking for the log, and elements with more attributes than XmlAttributeLimit are
  refused before the parser sees them;
- parser errors reach the log as position and message only: a secret in an unparsable request appears nowhere;
- an agent that answered requests that are no XML still stops cleanly (exit code 0, no sanitizer report);
- a burst of hellos on 16 links is answered whole, and nothing (threads, descriptors) is left behind;
- with its descriptor limit lowered, a wave of links more than it can hold is met with refusals (each closed, with
  one log line naming it) while the agent serves on;
- a flood of silent links that reconnect as soon as they are closed leaves room for the appliance's own sessions,
  and a session proven before the flood carries on.
"""
import os
import re
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import unittest
import xml.etree.ElementTree as ET

import zurtest
from upload_upgrade_test import KEY, hmac_hex
from zurtest import TlsAgent, make_client_keys, read_frame, wait_closed, wait_until

# Generous limits: these are waits on a condition, never measurements.
CLOSE_WAIT = 60
REPLY_WAIT = 120
FIRST_REQUEST_SECONDS = 3


def frame(body):
    return zurtest.frame(0, 0, body)


def error_code(reply):
    return ET.fromstring(reply).get("errorcode")


class SlowPeerTest(unittest.TestCase):
    """Peers that stop part way through their first message lose the connection at the first-request deadline."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, env={"ZUROZIRA_FIRST_REQUEST_TIMEOUT": str(FIRST_REQUEST_SECONDS)},
                             HeartbeatInterval="300")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def test_half_messages_are_cut_off_and_leave_nothing_behind(self):
        threads_before, fds_before = self.agent.wait_settled()
        partial = [
            b"\x4a",                                                     # one byte of a frame's magic
            zurtest.MAGIC + struct.pack(">III", 0, 0, 100) + b"<job-",   # a header and part of its body
            b"<hello-connector jobname=",                                # a text line without its end
            zurtest.MAGIC + struct.pack(">III", 0, 0, 200) + b"<backup-start " + b"x" * 50,
        ]
        links = []
        for data in partial:
            sock = self.agent.connect()
            self.addCleanup(sock.close)
            sock.sendall(data)
            links.append(sock)
        # Several peers stall at once; each is cut off at the deadline, whatever read its session is in.
        for data, sock in zip(partial, links):
            with self.subTest(data=data):
                self.assertTrue(wait_closed(sock, CLOSE_WAIT))
        self.agent.wait_sessions_ended(CLOSE_WAIT)
        threads_after, fds_after = self.agent.wait_settled()
        self.assertLessEqual(threads_after, threads_before)
        self.assertLessEqual(fds_after, fds_before)
        # Still serving.
        self.assertIn(b'value="OK"', self.agent.ask(b"<hello-connector/>"))


class PreChallengeTest(unittest.TestCase):
    """What a peer that has not passed the challenge may do (the challenge is on, as installed)."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, HeartbeatInterval="300")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def test_a_large_frame_is_refused_on_its_announced_length(self):
        resident_before = self.agent.resident_kib()
        with self.agent.connect() as sock:
            # A hello needs no challenge; its size still counts.
            body = b"<hello-connector " + b"a" * 4096
            sock.sendall(zurtest.MAGIC + struct.pack(">III", 0, 0, 200 << 20) + body)
            self.assertTrue(wait_closed(sock, CLOSE_WAIT))
        self.agent.wait_for_log(r"frame of 209715200 bytes is larger than the limit of 65536 bytes")
        # Nothing near the announced size was allocated.
        self.assertLess(self.agent.resident_kib() - resident_before, 64 * 1024)

    def test_a_host_id_is_not_taken_before_the_challenge(self):
        with self.agent.connect() as sock:
            sock.sendall(frame(b'<hello-connector jobname="h"><host-prop hostUuid="planted-by-a-stranger"/></hello-connector>'))
            self.assertIn(b"hello-connector", read_frame(sock)[2])
        self.agent.wait_for_log("a hostId from a peer that has not passed the challenge is ignored")
        self.assertNotIn("planted-by-a-stranger", self.agent.settings().get("HostId", ""))

    def test_a_burst_of_hellos_on_16_links_is_answered_whole(self):
        threads_before, fds_before = self.agent.wait_settled()
        failures = []
        lock = threading.Lock()
        pending = list(range(100))

        def link():
            while True:
                with lock:
                    if not pending:
                        return
                    n = pending.pop()
                try:
                    with self.agent.connect() as sock:
                        sock.sendall(frame(b'<hello-connector jobname="burst%d"/>' % n))
                        reply = read_frame(sock)[2]
                        if b'value="OK"' not in reply:
                            failures.append((n, reply))
                except Exception as error:  # noqa: BLE001 - every failure is reported below
                    failures.append((n, repr(error)))

        workers = [threading.Thread(target=link) for _ in range(16)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(REPLY_WAIT)
        self.assertEqual([], failures)
        threads_after, fds_after = self.agent.wait_settled()
        self.assertLessEqual(threads_after, threads_before)
        self.assertLessEqual(fds_after, fds_before)


class DescriptorLimitTest(unittest.TestCase):
    """The agent's descriptor limits lowered to 256 while it runs (as prlimit does), then one wave of 400 TLS links
    held open at once: more than the limit lets it set up (each session takes its socket and two socket pairs). The
    session limit is raised beyond the wave, so that descriptors alone set the bound."""

    LIMIT = 256
    LINKS = 400
    REFUSED = re.compile(r"the connection from 127\.0\.0\.1:(\d+) is refused and closed")

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, env={"ZUROZIRA_MAX_SESSIONS": "1000"}, HeartbeatInterval="300")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def open_link(self):
        """(port, TLS link or None): None when the agent closed the link before its handshake was through."""
        raw = socket.create_connection(("127.0.0.1", self.agent.port), timeout=REPLY_WAIT)
        port = raw.getsockname()[1]
        try:
            return port, self.agent.context.wrap_socket(raw)
        except (ConnectionError, ssl.SSLError, OSError):
            raw.close()
            return port, None

    def test_a_wave_beyond_the_limit_is_refused_link_by_link_and_the_agent_serves_on(self):
        threads_before, fds_before = self.agent.wait_settled()
        # Both limits, as prlimit --nofile sets them: the reactor library raises the soft limit to its own size
        # whenever it can.
        resource.prlimit(self.agent.process.pid, resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))
        log_start = len(self.agent.log_text())
        # (port, link) in the order they were opened. A port is no name for one link: under load the kernel hands
        # a port the agent has just closed to the next link, so two links of the wave may share one.
        links = []
        lock = threading.Lock()
        pending = list(range(self.LINKS))

        def opener():
            while True:
                with lock:
                    if not pending:
                        return
                    pending.pop()
                port, link = self.open_link()
                with lock:
                    links.append((port, link))

        workers = [threading.Thread(target=opener) for _ in range(25)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(REPLY_WAIT)
        self.assertIsNone(self.agent.process.poll(), "the agent ended")
        self.assertEqual(self.LINKS, len(links))
        # Every link the agent took is served; every other one was closed: at the handshake, or (a link it had no
        # room left for by the time it came to it) before the reply.
        served, refused = [], [port for port, link in links if link is None]
        for port, link in links:
            if link is None:
                continue
            try:
                link.settimeout(REPLY_WAIT)
                link.sendall(frame(b'<hello-connector jobname="wave%d"/>' % port))
                if b'value="OK"' in read_frame(link)[2]:
                    served.append(port)
            except (EOFError, ConnectionError, ssl.SSLError, OSError):
                refused.append(port)
            finally:
                link.close()
        self.assertIsNone(self.agent.process.poll(), "the agent ended")
        self.assertEqual(self.LINKS, len(served) + len(refused))
        self.assertTrue(served, "no link was served")
        self.assertTrue(refused, "the wave did not reach the limit")
        # One line for each refused link, naming its port (as often as links of the wave had that port); none for
        # a link that was served.
        logged = self.REFUSED.findall(self.agent.log_text()[log_start:])
        self.assertEqual(sorted(refused), sorted(int(port) for port in logged))
        self.agent.wait_sessions_ended(CLOSE_WAIT)
        # Still serving within the lowered limit, and holding no more than before.
        self.assertIn(b'value="OK"', self.agent.ask(b"<hello-connector/>"))
        threads_after, fds_after = self.agent.wait_settled()
        self.assertLessEqual(threads_after, threads_before)
        self.assertLessEqual(fds_after, fds_before)


class LinkFloodTest(unittest.TestCase):
    """A flood of unauthenticated links, 300 at once, each reconnecting as soon as the agent closes it, against a
    session limit scaled down to 4, so that a flood that a test can raise on two loaded cores weighs on the limit as
    heavily as the one that locked the appliance out at the limit of 64 did (the newest links then pushed out the
    appliance's own before its handshake was through). The challenge is off, so the first request proves a peer."""

    SESSIONS = 4
    FLOOD_LINKS = 300
    HELLOS = 20
    # Bounds of the flood process, whatever happens to the test: links in all, and seconds.
    FLOOD_MOST_LINKS = 200000
    FLOOD_MOST_SECONDS = 300
    AT_LIMIT = "sessions are open, the limit"

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

        def hmac_key(agent):
            keys_conf = os.path.join(agent.config, "keys.conf")
            with open(keys_conf, "w") as f:
                f.write("HmacKey=%s\n" % KEY.hex())
            os.chmod(keys_conf, 0o600)

        cls.agent = TlsAgent(cls.keys, env={"ZUROZIRA_MAX_SESSIONS": str(cls.SESSIONS)}, before_start=hmac_key,
                             ChallengeClient="false", HeartbeatInterval="300")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def start_flood(self):
        flood = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "link_flood.py"),
                                  str(self.agent.port), str(self.FLOOD_LINKS), str(self.FLOOD_MOST_LINKS),
                                  str(self.FLOOD_MOST_SECONDS)], stdout=subprocess.PIPE, text=True)

        def stop():
            if flood.poll() is None:
                flood.terminate()
            return flood.communicate(timeout=60)[0]
        self.addCleanup(stop)
        self.assertEqual("STARTED", flood.stdout.readline().strip())
        return stop

    def hello(self, n):
        """Whether the appliance's hello on a new link got its reply."""
        try:
            with self.agent.connect() as sock:
                sock.settimeout(REPLY_WAIT)
                sock.sendall(frame(b'<hello-connector jobname="appliance%d"/>' % n))
                return b'value="OK"' in read_frame(sock)[2]
        except (EOFError, ConnectionError, ssl.SSLError, OSError):
            return False

    def test_most_appliance_hellos_get_through_and_a_proven_session_carries_on(self):
        # A package upload under way: proven by its request, its body only half sent.
        package = os.path.join(self.agent.root, "package.bin")
        with open(package, "wb") as f:
            f.write(os.urandom(1 << 20))
        with open(package, "rb") as f:
            body = f.read()
        request = ('<packagemgmt opcode="upload" apptype="A" version="V" filename="flooded" hmac="%s" size="%d"/>'
                   % (hmac_hex(package), len(body))).encode()
        proven = self.agent.connect()
        self.addCleanup(proven.close)
        proven.settimeout(REPLY_WAIT)
        log_start = len(self.agent.log_text())
        proven.sendall(frame(request) + zurtest.MAGIC + struct.pack(">III", 0, 0, len(body)) + body[:65536])
        self.agent.wait_for_log(r"Processing command <packagemgmt", start_at=log_start)

        stop_flood = self.start_flood()
        # The flood has the agent at its session limit once silent links make room for newer ones.
        self.agent.wait_for_log(self.AT_LIMIT, timeout=REPLY_WAIT, start_at=log_start)
        answered = sum(self.hello(n) for n in range(self.HELLOS))
        self.assertIsNone(self.agent.process.poll(), "the agent ended")
        flooded = stop_flood()
        self.assertGreaterEqual(answered, self.HELLOS // 2, "%d of %d hellos answered; %s" %
                                (answered, self.HELLOS, flooded.strip()))
        # The proven session was never taken for one of the crowd.
        proven.sendall(body[65536:])
        self.assertIn(b'value="OK"', read_frame(proven)[2])
        with open(os.path.join(self.agent.root, "drives", "C", "Program Files", "Talvoro", "packages", "A", "V",
                               "flooded"), "rb") as f:
            self.assertEqual(body, f.read())


class FirstRequestLimitTest(unittest.TestCase):
    """A first request over PreChallengeRequestSize (set here below its default) is answered with an agentError that
    names the limit and the setting before the link closes; one at the limit is read (a hello answered, any other
    request challenged)."""

    LIMIT = 100000

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, HeartbeatInterval="300", PreChallengeRequestSize=str(cls.LIMIT))

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    @staticmethod
    def padded(head, size):
        """A request of exactly `size` bytes: the head, an attribute filled up, the element's end."""
        start = head + b' pad="'
        return start + b"a" * (size - len(start) - 3) + b'"/>'

    @staticmethod
    def many_applications(count):
        """A backup-start naming `count` applications, as an appliance sends it for a host with many databases."""
        apps = b"".join(b'<application name="db%05d" type="SqlInstance" path="C:\\data\\db%05d"/>' % (n, n)
                        for n in range(count))
        return b'<backup-start jobname="Job_large" level="volume">' + apps + b"</backup-start>"

    def refusal(self, size):
        return ("Talvoro Connector: The request of %d bytes is larger than the limit of %d bytes that the setting "
                "PreChallengeRequestSize in connector.conf sets for a request before the session challenge"
                % (size, self.LIMIT))

    def test_a_request_over_the_limit_is_told_why_and_one_at_the_limit_is_read(self):
        large = self.many_applications(5000)
        self.assertGreater(len(large), 300000)
        cases = [
            # (name, request, what the agent answers: "hello", "challenge" or the refusal's size)
            ("a hello at the limit", self.padded(b"<hello-connector", self.LIMIT), "hello"),
            ("a backup-start at the limit", self.padded(b'<backup-start jobname="Job_at"', self.LIMIT), "challenge"),
            ("a hello one byte over", self.padded(b"<hello-connector", self.LIMIT + 1), self.LIMIT + 1),
            ("a backup-start of five thousand applications", large, len(large)),
        ]
        for name, request, expected in cases:
            with self.subTest(name), self.agent.connect() as sock:
                sock.settimeout(REPLY_WAIT)
                sock.sendall(frame(request))
                code, type_, body = read_frame(sock)
                if expected == "hello":
                    self.assertEqual((0, 0), (code, type_))
                    self.assertEqual("OK", ET.fromstring(body).get("value"))
                elif expected == "challenge":
                    self.assertEqual((0, 6), (code, type_))
                else:
                    self.assertEqual((0, 0), (code, type_))
                    reply = ET.fromstring(body)
                    self.assertEqual("agentError", reply.tag)
                    self.assertEqual(("5001", self.refusal(expected)),
                                     (reply.get("errorcode"), reply.get("errormessage")))
                    # Then the link closes.
                    self.assertTrue(wait_closed(sock, CLOSE_WAIT))
        self.agent.wait_sessions_ended(CLOSE_WAIT)
        self.assertIsNone(self.agent.process.poll())


class CostlyTextTest(unittest.TestCase):
    """Requests built to cost the agent time, and secrets in requests the parser refuses (no challenge here, so the
    agent reads and parses whatever comes)."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false", HeartbeatInterval="300")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def test_texts_that_were_quadratic_are_answered(self):
        attributes = b"".join(b' a%d=""' % n for n in range(200000))
        cases = [
            b"#" * 2000000,                                      # masking of text that is no XML
            b"<a" + attributes + b"/>",                          # attributes of one element
            b"<<<<password " * 100000,                           # secret-looking tags without an end
            b"x='1' " * 200000,                                  # attribute-like pairs outside any tag
        ]
        for body in cases:
            with self.subTest(body=body[:20]):
                self.assertEqual("5001", error_code(self.agent.ask(body)))
        self.agent.wait_for_log("an element carries more than 512 attributes; the document is refused")

    def test_a_secret_in_an_unparsable_request_is_nowhere_in_the_log(self):
        secrets = ["Zq7-unparsable-pw-1", "Zq7-unparsable-pw-2", "Zq7-unparsable-pw-3"]
        bodies = [
            b'<login user="bob" password="%s" <broken' % secrets[0].encode(),
            b"<login><password>%s</password><unclosed>" % secrets[1].encode(),
            b'<login options="user#bob|password#%s" & </login>' % secrets[2].encode(),
        ]
        for body in bodies:
            self.assertEqual("5001", error_code(self.agent.ask(body)))
        self.agent.wait_for_log(r"the document is not well-formed \(line \d+, column \d+\)")
        self.agent.wait_sessions_ended(CLOSE_WAIT)
        with open(self.agent.stderr_path, errors="replace") as f:
            stderr = f.read()
        for secret in secrets:
            self.assertNotIn(secret, self.agent.log_text())
            self.assertNotIn(secret, stderr)



class StopAfterUnparsableTextTest(unittest.TestCase):
    """What the parser complains about reaches the log through the capture of standard error; the capture ends
    before the log does, so an agent that answered text that is no XML stops with exit code 0."""

    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)

    def test_the_agent_exits_0_after_answering_text_that_is_no_xml(self):
        agent = TlsAgent(self.keys, ChallengeClient="false", HeartbeatInterval="300")
        self.addCleanup(agent.close)
        for body in (b"this is no xml", b"<unclosed attribute='1'", b"<a></b>"):
            with self.subTest(body=body):
                self.assertEqual("5001", error_code(agent.ask(body)))
        agent.wait_sessions_ended(CLOSE_WAIT)
        self.assertEqual(0, agent.stop(timeout=CLOSE_WAIT))
        with open(agent.stderr_path, errors="replace") as f:
            stderr = f.read()
        self.assertNotIn("Sanitizer", stderr)
        self.assertNotIn("runtime error", stderr)
        self.assertRegex(agent.log_text(), r"stopped, exiting gracefully\.")

if __name__ == "__main__":
    unittest.main()
