#!/usr/bin/env python3
"""Appliance sessions against the real agent: `ZurOzira -f` on a fresh platform root, listening with TLS on a free
high port, answered by a Python client that presents a certificate of its own (the agent demands one).

Requests go as binary frames and as text lines; the agent answers a request it cannot carry out with an
"agentError" report (5002 for an unknown or unsupported request, 5001 for text that does not parse) and ends the
session; a session without a request is closed after HeartbeatInterval seconds. Every socket of the agent is
close-on-exec, and a crowd of clients leaves no thread or descriptor behind.
"""
import os
import shutil
import signal
import socket
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import zurtest
from zurtest import TlsAgent, make_client_keys, read_frame, read_line, wait_closed, wait_until

O_CLOEXEC = 0o2000000
HEARTBEAT_INTERVAL = 3
# How long a test waits for the agent to close a connection it is done with.
CLOSE_WAIT = 30


def frame(body):
    """A request as the appliance sends it: one ordinary message (code 0, type 0)."""
    return zurtest.frame(0, 0, body)


class SessionDispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false", HeartbeatInterval=str(HEARTBEAT_INTERVAL))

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
            # A request of a job this agent carries reaches the job, which refuses it without its level.
            (b'<discover jobname="j1"/>', 5003, "Missing level"),
            # Text that does not parse is answered as the jobs' controllers answer it, whichever request it meant.
            (b"this is not XML", 5001, "Invalid XML syntax"),
            (b'<clusternodevalidate jobname="j1"><app name="a" type="b"></clusternodevalidate>', 5001,
             "Invalid XML syntax"),
            (b'<restore-init jobname="j1" backupname="Image_1"', 5001, "Invalid XML syntax"),
        ]
        for body, code, message in cases:
            with self.subTest(body=body), self.agent.connect() as sock:
                self.assertIn("TLSv1.2", sock.version() or "")
                sock.sendall(frame(body))
                _, _, reply = read_frame(sock)
                self.assertEqual((code, message), self.error_report(reply))
                self.assertTrue(wait_closed(sock, CLOSE_WAIT))

    def test_text_lines_get_text_line_replies(self):
        with self.agent.connect() as sock:
            sock.sendall(b'<no-such-request jobname="line"/>\n')
            reply = read_line(sock)
            self.assertEqual((5002, "Unknown command"), self.error_report(reply.strip()))
            self.assertTrue(wait_closed(sock, CLOSE_WAIT))

    def test_session_without_a_request_is_closed(self):
        with self.agent.connect() as sock:
            self.assertTrue(wait_closed(sock, HEARTBEAT_INTERVAL + CLOSE_WAIT))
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
            # The session is up once the handshake is done: an accepted socket exists now.
            def sockets():
                return [fd for fd, target in self.agent.fds().items() if target.startswith("socket:")]
            # A connection is not inheritable from the instant it is accepted: no wait for the session to set up.
            self.assertTrue(wait_until(lambda: len(sockets()) >= 2, 30), "a listener and the accepted connection")
            for fd in sockets():
                self.assertTrue(self.agent.fd_flags(fd) & O_CLOEXEC, "socket fd %d is inherited" % fd)

    def test_many_clients_leave_no_thread_or_descriptor_behind(self):
        # Counted once earlier tests' sessions have ended.
        threads_before, fds_before = self.agent.wait_settled()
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

        wait_until(lambda: self.agent.threads() <= threads_before and len(self.agent.fds()) <= fds_before, 60, 0.3)
        self.assertLessEqual(self.agent.threads(), threads_before)
        self.assertLessEqual(len(self.agent.fds()), fds_before)
        # Still serving.
        with self.agent.connect() as sock:
            sock.sendall(frame(b'<no-such-request jobname="after"/>'))
            self.assertEqual(5002, self.error_report(read_frame(sock)[2])[0])


class SessionLimitTest(unittest.TestCase):
    """At the session limit a new connection displaces the session whose peer has proven nothing and kept it waiting
    longest, so a crowd of silent peers can never lock the appliance out."""

    def test_new_connection_displaces_the_oldest_unproven_session(self):
        keys = make_client_keys()
        self.addCleanup(shutil.rmtree, keys, True)
        agent = TlsAgent(keys, env={"ZUROZIRA_MAX_SESSIONS": "2"}, ChallengeClient="false", HeartbeatInterval="300")
        self.addCleanup(agent.close)
        oldest = agent.connect()
        self.addCleanup(oldest.close)
        newer = agent.connect()
        self.addCleanup(newer.close)
        with agent.connect() as appliance:
            appliance.sendall(frame(b'<no-such-request jobname="appliance"/>'))
            self.assertIn(b'errorcode="5002"', read_frame(appliance)[2])
        self.assertTrue(wait_closed(oldest, CLOSE_WAIT))
        agent.wait_for_log("the unproven one whose peer has kept it waiting longest makes room", timeout=CLOSE_WAIT)
        # The newer silent session keeps its place and is served.
        newer.sendall(frame(b'<no-such-request jobname="newer"/>'))
        self.assertIn(b'errorcode="5002"', read_frame(newer)[2])


class ShutdownTest(unittest.TestCase):
    """The agent's orderly stop ends its live sessions: one still in its handshake, one waiting for its request."""

    def test_stop_with_live_sessions_is_orderly(self):
        keys = make_client_keys()
        self.addCleanup(shutil.rmtree, keys, True)
        agent = TlsAgent(keys, ChallengeClient="false", HeartbeatInterval="300")
        self.addCleanup(agent.close)
        silent = socket.create_connection(("127.0.0.1", agent.port), timeout=15)
        self.addCleanup(silent.close)
        waiting = agent.connect()
        self.addCleanup(waiting.close)
        agent.wait_for_log(zurtest.ACCEPTED)
        started = time.time()
        agent.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, agent.process.wait(timeout=30))
        self.assertLess(time.time() - started, 15)
        self.assertTrue(wait_closed(waiting, 5))


if __name__ == "__main__":
    unittest.main()
