#!/usr/bin/env python3
"""A client speaking binary frames and text lines to a messenger over TCP on 127.0.0.1.

The server is the messenger_echo test program: it prints "PORT <n>" and echoes every ordinary message in the
framing its client used.
"""
import socket
import sys
import unittest

from zurtest import CONTROL, frame, program, read_frame, read_line, start_announcing


class MessengerEchoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.port = start_announcing([program("messenger_echo")])

    @classmethod
    def tearDownClass(cls):
        try:
            with cls.connect() as sock:
                sock.sendall(frame(0, 0, b"quit"))
                read_frame(sock)
            cls.server.wait(timeout=10)
        finally:
            if cls.server.poll() is None:
                cls.server.kill()
                cls.server.wait()
        assert cls.server.returncode == 0, cls.server.returncode

    @classmethod
    def connect(cls):
        sock = socket.create_connection(("127.0.0.1", cls.port), timeout=10)
        return sock

    def test_binary_frames_come_back_with_their_code_and_type(self):
        with self.connect() as sock:
            sock.sendall(frame(5, 9, b"hello"))
            self.assertEqual((5, 9, b"hello"), read_frame(sock))
            body = bytes(range(256)) * 1000
            sock.sendall(frame(0xDEADBEEF, 1, body))
            self.assertEqual((0xDEADBEEF, 1, body), read_frame(sock))
            # The extended length form is read; the reply of a short body uses the short header.
            sock.sendall(frame(2, 3, b"extended", extended=True))
            self.assertEqual((2, 3, b"extended"), read_frame(sock))
            # Two frames in one write are two messages.
            sock.sendall(frame(1, 1, b"one") + frame(1, 2, b"two"))
            self.assertEqual((1, 1, b"one"), read_frame(sock))
            self.assertEqual((1, 2, b"two"), read_frame(sock))

    def test_control_messages_are_handled_not_echoed(self):
        with self.connect() as sock:
            sock.sendall(frame(CONTROL, 0, b""))
            self.assertEqual((0, 0, b"heartbeat"), read_frame(sock))
            sock.sendall(frame(CONTROL, 4, b'<agentProgress percentage="77"/>'))
            self.assertEqual((0, 0, b"progress 77"), read_frame(sock))
            sock.sendall(frame(CONTROL, 7, b"ignored") + frame(4, 4, b"after"))
            self.assertEqual((4, 4, b"after"), read_frame(sock))

    def test_text_lines_get_lines_back(self):
        with self.connect() as sock:
            sock.sendall(b"hello\n")
            self.assertEqual(b"hello\n", read_line(sock))
            sock.sendall(b"ab\n" + b"x" * 2048 + b"\n")
            self.assertEqual(b"ab\n", read_line(sock))
            self.assertEqual(b"x" * 2048 + b"\n", read_line(sock))
            # Heartbeat replies to a text peer are lines too.
            sock.sendall(frame(CONTROL, 0, b""))
            self.assertEqual(b"heartbeat\n", read_line(sock))

    def test_overlong_line_closes_the_connection(self):
        with self.connect() as sock:
            sock.sendall(b"y" * 3000)
            sock.settimeout(10)
            # Closed with our unread bytes in its buffer, the server's end may answer with a reset.
            try:
                self.assertEqual(b"", sock.recv(1))
            except ConnectionResetError:
                pass
        # The server goes on serving others.
        with self.connect() as sock:
            sock.sendall(frame(1, 1, b"still here"))
            self.assertEqual((1, 1, b"still here"), read_frame(sock))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
