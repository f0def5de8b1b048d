#!/usr/bin/env python3
"""Clients of the agent's SSL link: Python's ssl module, `openssl s_client` and a plain socket.

The server is the ssl_echo_server test program over the agent's SSL socket stream. It prints "PORT <n>", then
"SESSION <result> <connection>" for each connection, and echoes messages framed as a 4-byte big-endian length and
the bytes. Its session log goes to standard error.
"""
import os
import queue
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from zurtest import program, recv_exact, run, start_announcing

DEFAULT_CIPHERS = ("ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                   "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256").split(":")


def make_authority(folder, name):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
        "-keyout", os.path.join(folder, name + ".key"), "-out", os.path.join(folder, name + ".crt"))


def make_signed(folder, name, authority):
    base = os.path.join(folder, name)
    ca = os.path.join(folder, authority)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", base + ".key",
        "-out", base + ".csr")
    run("openssl", "x509", "-req", "-days", "2", "-in", base + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
        "-set_serial", "5", "-out", base + ".crt")


def message(body):
    return struct.pack(">I", len(body)) + body


def echo(sock, body):
    sock.sendall(message(body))
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


class SslLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="zur-ssl-keys-")
        make_authority(cls.keys, "appliance-ca")
        make_authority(cls.keys, "other-ca")
        make_signed(cls.keys, "appliance", "appliance-ca")
        make_signed(cls.keys, "intruder", "other-ca")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zur-ssl-root-")
        self.config_dir = os.path.join(self.root, "drives/C/config")
        self.certs = os.path.join(self.root, "drives/C/certs")
        os.makedirs(self.config_dir)
        self.server = None

    def tearDown(self):
        try:
            if self.server is not None:
                self.server.terminate()
                try:
                    self.server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
                self.server.stdout.close()
                self.log_file.close()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def set_config(self, text):
        with open(os.path.join(self.config_dir, "connector.conf"), "w") as f:
            f.write(text)

    def start_server(self):
        env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        self.log_path = os.path.join(self.root, "server.log")
        self.log_file = open(self.log_path, "w")
        self.server, self.port = start_announcing(
            [program("ssl_echo_server"), "--certs", "C:\\certs", "--config", "C:\\config"], env=env,
            stderr=self.log_file)
        self.lines = queue.Queue()

        def pump():
            for line in self.server.stdout:
                self.lines.put(line.strip())

        threading.Thread(target=pump, daemon=True).start()

    def session_line(self):
        return self.lines.get(timeout=20)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def own_certificate(self):
        return os.path.join(self.certs, "self", "connector_sha256.crt")

    def client_context(self, name="appliance", minimum=ssl.TLSVersion.TLSv1_2, maximum=None, ciphers=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        # The agent's self-signed certificate is the appliance's trust anchor for it.
        context.load_verify_locations(self.own_certificate())
        context.minimum_version = minimum
        if maximum is not None:
            context.maximum_version = maximum
        if ciphers is not None:
            context.set_ciphers(ciphers)
        if name is not None:
            context.load_cert_chain(os.path.join(self.keys, name + ".crt"), os.path.join(self.keys, name + ".key"))
        return context

    def connect(self, context):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        return context.wrap_socket(raw)

    def test_python_client_gets_tls12_with_a_listed_cipher_and_echoes(self):
        self.start_server()
        self.assertTrue(os.path.exists(self.own_certificate()))
        with self.connect(self.client_context()) as sock:
            self.assertEqual(sock.version(), "TLSv1.2")
            self.assertIn(sock.cipher()[0], DEFAULT_CIPHERS)
            for size in (1, 1000, 70000, 300000):
                body = bytes((i * 7) % 256 for i in range(size))
                self.assertEqual(echo(sock, body), body)
            sock.sendall(message(b""))
        result = self.session_line().split(" ", 2)
        self.assertEqual(result[:2], ["SESSION", "0"])
        self.assertTrue(result[2].startswith("TLSv1.2/"), result)

    def test_other_protocol_versions_and_unlisted_ciphers_are_refused(self):
        self.start_server()
        cases = [
            ("TLS 1.3 only", dict(minimum=ssl.TLSVersion.TLSv1_3)),
            ("cipher outside the list", dict(maximum=ssl.TLSVersion.TLSv1_2, ciphers="AES128-SHA")),
        ]
        for name, options in cases:
            with self.subTest(name):
                with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                    with self.connect(self.client_context(**options)) as sock:
                        echo(sock, b"x")
                self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "1"])

    def test_client_without_certificate_is_refused(self):
        self.start_server()
        with self.assertRaises((ssl.SSLError, ConnectionError, EOFError, OSError)):
            with self.connect(self.client_context(name=None)) as sock:
                echo(sock, b"let me in")
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "1"])
        self.assertIn("SSL Sock: Failed to get peer certificate!", self.log())

    def test_openssl_s_client_echoes_over_tls12_only(self):
        self.start_server()
        base = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port, "-quiet",
                "-cert", os.path.join(self.keys, "appliance.crt"), "-key", os.path.join(self.keys, "appliance.key")]
        result = subprocess.run(base + ["-tls1_2"], input=message(b"hello s_client") + message(b""),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertIn(message(b"hello s_client"), result.stdout, result.stderr)
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "0"])

        result = subprocess.run(base + ["-tls1_3"], input=message(b"x"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=30)
        self.assertNotIn(message(b"x"), result.stdout)
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "1"])

    def test_trusted_folder_admits_only_its_authorities(self):
        self.start_server()
        # Peers are not verified while the trusted folder is empty.
        with self.connect(self.client_context(name="intruder")) as sock:
            self.assertEqual(echo(sock, b"unverified"), b"unverified")
            sock.sendall(message(b""))
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "0"])
        self.assertIn("peers are not verified by certificate", self.log())

        trusted = os.path.join(self.certs, "trusted")
        shutil.copy(os.path.join(self.keys, "appliance-ca.crt"), trusted)
        run("openssl", "rehash", trusted)
        # The running server picks up the changed folder at the next session.
        with self.connect(self.client_context(name="appliance")) as sock:
            self.assertEqual(echo(sock, b"trusted"), b"trusted")
            sock.sendall(message(b""))
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "0"])
        self.assertIn("SSL Sock: Accepted presented certificate.", self.log())

        with self.assertRaises((ssl.SSLError, ConnectionError, EOFError, OSError)):
            with self.connect(self.client_context(name="intruder")) as sock:
                echo(sock, b"intruder")
        self.assertEqual(self.session_line().split(" ")[:2], ["SESSION", "1"])
        self.assertIn("SSL Sock: Certificate verification unsuccessful! Result: ", self.log())

    def test_plain_text_link_mode(self):
        self.set_config("LinkMode = plain-text\n")
        self.start_server()
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as sock:
            self.assertEqual(echo(sock, b"in the clear"), b"in the clear")
            sock.sendall(message(b""))
        self.assertEqual(self.session_line(), "SESSION 0 plain text")
        self.assertIn("SSL Sock: Operating in plain-text mode.", self.log())

    def test_restart_loads_the_generated_certificate(self):
        self.start_server()
        with open(self.own_certificate(), "rb") as f:
            first = f.read()
        self.assertEqual(os.stat(os.path.join(self.certs, "self", "connector_sha256.key")).st_mode & 0o777, 0o600)
        self.server.terminate()
        self.server.wait(timeout=10)
        self.server.stdout.close()
        self.log_file.close()
        self.start_server()
        with open(self.own_certificate(), "rb") as f:
            self.assertEqual(f.read(), first)
        with self.connect(self.client_context()) as sock:
            self.assertEqual(echo(sock, b"again"), b"again")
            sock.sendall(message(b""))
        self.assertNotIn("Generating temporary certificate", self.log())


if __name__ == "__main__":
    unittest.main()
