#!/usr/bin/env python3
"""A client speaking binary frames and text lines to a messenger over TCP on 127.0.0.1.

The server is the messenger_echo test program: it prints "PORT <n>" and echoes every ordinary message in the
framing its client used.
"""
import os
import socket
import struct
import subprocess
import sys
import unittest

MAGIC = b"\x4a\xc7\x1f\x10"
CONTROL = 0x01F17CA4


def frame(code, type_, body, extended=False):
    if extended:
        return MAGIC + struct.pack(">IIIQ", code, type_, 0xFFFFFFFF, len(body)) + body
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
    header = recv_exact(sock, 16)
    if header[:4] != MAGIC:
        raise AssertionError("bad magic %r" % header[:4])
    code, type_, length = struct.unpack(">III", header[4:])
    if length == 0xFFFFFFFF:
        (length,) = struct.unpack(">Q", recv_exact(sock, 8))
    return code, type_, recv_exact(sock, length)


def read_line(sock):
    line = b""
    while not line.endswith(b"\n"):
        byte = sock.recv(1)
        if not byte:
            raise EOFError("connection closed inside a line: %r" % line)
        line += byte
    return line


class MessengerEchoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = os.path.join(os.environ.get("ZUR_BIN_DIR", "build/bin"), "messenger_echo")
        if not os.path.exists(binary):
            raise AssertionError("test server not built: %s" % binary)
        cls.server = subprocess.Popen([binary], stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            cls.server.kill()
            raise AssertionError("server did not announce its port: %r" % line)
        cls.port = int(line[1])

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
