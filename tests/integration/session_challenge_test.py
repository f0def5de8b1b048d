#!/usr/bin/env python3
"""A client that knows the agent's HMAC key, against the session_echo test server.

The server serves every connection through an appliance-session messenger: on a secure link (LinkMode other than
"plain-text") with ChallengeClient on, a request makes it send a challenge (type 6) and wait for the HMAC-SHA-256
of the challenge value under the key of its keys.conf. Each test starts its own server on a fresh platform root
whose keys.conf holds the test's own key.
"""
import hashlib
import hmac
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

from zurtest import frame, program, read_frame, start_announcing, temporary_folder

CHALLENGE_TYPE = 6
KEY = bytes((0x5A + 13 * i) & 0xFF for i in range(64))
DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
FAILURE_NOTICE = b'<challenge message="Challenge response was not valid" value="failed"/>'
REQUEST_FORM = re.compile(rb'<challenge request="([0-9a-f]{64})"/>')


def answer_digits(request_body):
    match = REQUEST_FORM.fullmatch(request_body)
    if not match:
        raise AssertionError("not a challenge request: %r" % request_body)
    return hmac.new(KEY, bytes.fromhex(match.group(1).decode()), hashlib.sha256).hexdigest()


def response(digits):
    return b'<challenge response="' + digits.encode() + b'"/>'


def closed(sock):
    """True when the server closed the connection (after any frames still on their way)."""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Server:
    def __init__(self, settings=None, timeout_ms=None):
        self.root = temporary_folder("zur-session-challenge-")
        config = os.path.join(self.root, "drives", "C", "config")
        os.makedirs(config)
        keys = os.path.join(config, "keys.conf")
        with open(keys, "w") as out:
            out.write("HmacKey=%s\n" % KEY.hex())
        os.chmod(keys, 0o600)
        if settings:
            with open(os.path.join(config, "connector.conf"), "w") as out:
                for name, value in settings.items():
                    out.write("%s = %s\n" % (name, value))
        args = [program("session_echo")]
        if timeout_ms is not None:
            args += ["--challenge-timeout-ms", str(timeout_ms)]
        env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        try:
            self.process, self.port = start_announcing(args, stderr=subprocess.PIPE, env=env)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.log = self.process.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.log = self.process.communicate()[1]
        shutil.rmtree(self.root, ignore_errors=True)


class SessionChallengeTest(unittest.TestCase):
    def start(self, settings=None, timeout_ms=None):
        server = Server(settings, timeout_ms)
        self.addCleanup(server.stop)
        return server

    def challenged(self, sock):
        """Reads the challenge the server sends; returns the right answer's digits."""
        code, type_, body = read_frame(sock)
        self.assertEqual((0, CHALLENGE_TYPE, 87), (code, type_, len(body)))
        return answer_digits(body)

    def test_client_with_the_key_passes_in_every_allowed_writing(self):
        server = self.start()
        forms = [
            ("lower case", lambda d: d),
            ("upper case", lambda d: d.upper()),
            ("0x prefix", lambda d: "0x" + d),
            ("0X prefix, upper case", lambda d: "0X" + d.upper()),
        ]
        for name, form in forms:
            with self.subTest(name), server.connect() as sock:
                sock.sendall(frame(7, 2, b"<backup/>"))
                digits = self.challenged(sock)
                # A request sent while the challenge waits is held and delivered after the first.
                sock.sendall(frame(8, 3, b"<restore/>") + frame(0, 0, response(form(digits))))
                self.assertEqual((7, 2, b"<backup/>"), read_frame(sock))
                self.assertEqual((8, 3, b"<restore/>"), read_frame(sock))
                # Proven once per connection.
                sock.sendall(frame(9, 9, b"<again/>"))
                self.assertEqual((9, 9, b"<again/>"), read_frame(sock))

    def test_wrong_answers_close_the_link_and_only_a_wrong_digest_is_told(self):
        server = self.start()
        cases = [
            ("62 digits", lambda d: response(d[:62]), True),
            ("wrong digest", lambda d: response(("1" if d[0] == "0" else "0") + d[1:]), True),
            ("66 digits", lambda d: response(d + "00"), False),
            ("odd number of digits", lambda d: response(d[:63]), False),
            ("no response attribute", lambda d: b'<challenge answer="x"/>', False),
        ]
        for name, reply, notice in cases:
            with self.subTest(name), server.connect() as sock:
                sock.sendall(frame(1, 1, b"<backup/>"))
                digits = self.challenged(sock)
                sock.sendall(frame(0, 0, reply(digits)))
                if notice:
                    self.assertEqual((0, 0, FAILURE_NOTICE), read_frame(sock))
                # The request is never echoed: the next thing is the close.
                self.assertTrue(closed(sock))

    def test_replies_that_are_not_a_challenge_reply_wait_for_the_real_one(self):
        server = self.start(timeout_ms=1000)
        with server.connect() as sock:
            sock.sendall(frame(1, 1, b"<backup/>"))
            digits = self.challenged(sock)
            declared = DECLARATION + response(digits)
            sock.sendall(frame(0, 0, declared) + frame(0, 0, response(digits)))
            self.assertEqual((1, 1, b"<backup/>"), read_frame(sock))
            self.assertEqual((0, 0, declared), read_frame(sock))
        # One that never answers is dropped after the time limit.
        with server.connect() as sock:
            sock.sendall(frame(1, 1, b"<backup/>"))
            self.challenged(sock)
            sock.sendall(frame(0, 0, b"<not-an-answer/>"))
            self.assertTrue(closed(sock))

    def test_hello_passes_unproven_and_everything_else_is_challenged(self):
        server = self.start()
        hellos = [b'<hello-connector version="1"/>', b"<hello-connector/>",
                  DECLARATION + b"\r\n\t <hello-connector a=\"b\"/>"]
        for hello in hellos:
            with self.subTest(hello), server.connect() as sock:
                sock.sendall(frame(0, 0, hello))
                self.assertEqual((0, 0, hello), read_frame(sock))
                sock.sendall(frame(0, 0, b"<backup/>"))
                self.challenged(sock)
        for text in [b' <hello-connector a="b"/>', b'<upload-start size="4"/>']:
            with self.subTest(text), server.connect() as sock:
                sock.sendall(frame(0, 0, text))
                digits = self.challenged(sock)
                sock.sendall(frame(0, 1, b"DATA") + frame(0, 0, response(digits)))
                self.assertEqual((0, 0, text), read_frame(sock))
                self.assertEqual((0, 1, b"DATA"), read_frame(sock))

    def test_link_mode_and_challenge_client_decide_whether_anything_is_challenged(self):
        cases = [
            ("plain-text link", {"LinkMode": "plain-text"}, False),
            ("LinkMode in capitals is not plain text", {"LinkMode": "PLAIN-TEXT"}, True),
            ("ssl link", {"LinkMode": "ssl"}, True),
            ("challenge off", {"ChallengeClient": "false"}, False),
        ]
        for name, settings, challenged in cases:
            with self.subTest(name):
                server = self.start(settings)
                with server.connect() as sock:
                    sock.sendall(frame(4, 4, b"<backup/>"))
                    if challenged:
                        digits = self.challenged(sock)
                        sock.sendall(frame(0, 0, response(digits)))
                    self.assertEqual((4, 4, b"<backup/>"), read_frame(sock))
                server.stop()

    def test_the_agent_does_not_answer_challenges_of_unproven_peers(self):
        server = self.start()
        with server.connect() as sock:
            sock.sendall(frame(0, CHALLENGE_TYPE, b'<challenge request="' + b"ab" * 32 + b'"/>'))
            self.assertTrue(closed(sock))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
