#!/usr/bin/env python3
"""Uploads against the real agent over TLS: files checked by length and by their HMAC-SHA1 under the HmacKey of
keys.conf (computed here with openssl, as the appliance does), certificates put among the trusted ones, and an
installer that the agent's upgrader copy runs and whose outcome lands in connector.conf. Also the "upgrade"
sub-command's own checks of its command line.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from zurtest import (AGENT, OPEN_FOR_BUSINESS, Installation, child_guard_of, frame, free_port, make_client_keys,
                     read_frame, wait_closed, wait_until)

KEY = bytes(range(7, 71))
WINDOWS_INSTALL = "C:\\Program Files\\Talvoro"


def hmac_hex(path):
    """The digest as the appliance computes it."""
    result = subprocess.run(["openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + KEY.hex(), path],
                            stdout=subprocess.PIPE, check=True, timeout=60)
    return result.stdout.decode().strip().rsplit(" ", 1)[1]


def link_or_copy(source, target):
    """The program under the installation folder; a link where the file system allows one (it is large)."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class UploadAgent(Installation):
    """The agent on a fresh installation with the test's HMAC key, listening with TLS on a free port. With
    `from_install`, the agent runs from a copy of its program in the installation folder, as an installed agent
    does (its upgrader copy is made beside it), named `program_name`."""

    def __init__(self, test, keys, from_install=False, program_name="ZurOzira"):
        Installation.__init__(self, test, prefix="zur-upload-")
        keys_conf = os.path.join(self.config, "keys.conf")
        with open(keys_conf, "w") as f:
            f.write("HmacKey=%s\n" % KEY.hex())
        os.chmod(keys_conf, 0o600)
        self.port = free_port()
        self.configure(port=self.port, ChallengeClient="false")
        self.program = AGENT
        if from_install:
            self.program = os.path.join(self.install, program_name)
            link_or_copy(AGENT, self.program)
        test.addCleanup(self.stop_agent)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.context.load_cert_chain(os.path.join(keys, "client.crt"), os.path.join(keys, "client.key"))
        self.restart()

    def restart(self):
        """Starts the agent's program (again, once an earlier run has ended) and waits until it serves."""
        log_start = len(self.log_text())
        self.process = subprocess.Popen([self.program, "-f"], env=self.env, cwd=self.root,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def stop_agent(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()

    def upload(self, attributes, body):
        """Sends the request and the file (none when body is None); (the reply's element, whether the agent closed
        the link after it)."""
        request = "<upload-start %s/>" % " ".join('%s="%s"' % item for item in attributes.items())
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        with self.context.wrap_socket(raw) as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            if body is not None:
                sock.sendall(frame(0, 0, body))
            reply = read_frame(sock)[2]
            closed = wait_closed(sock, 30)
        return ET.fromstring(reply), closed

    def path(self, *parts):
        return os.path.join(self.install, *parts)


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.agent = UploadAgent(self, self.keys)
        self.body = os.urandom(1 << 20)
        self.file = os.path.join(self.agent.root, "setup.bin")
        with open(self.file, "wb") as f:
            f.write(self.body)

    def attributes(self, name="setup.exe", **more):
        attributes = {"version": "9.2.0.1", "filename": name, "hmac": hmac_hex(self.file), "size": len(self.body)}
        attributes.update(more)
        return attributes

    def test_certificate_is_put_among_the_trusted_ones(self):
        reply, closed = self.agent.upload(self.attributes("appliance.pem", components="certificate"), self.body)
        self.assertEqual({"value": "OK"}, reply.attrib)
        self.assertTrue(closed)
        with open(self.agent.path("certs", "trusted", "appliance.pem"), "rb") as f:
            self.assertEqual(self.body, f.read())
        self.assertEqual([], os.listdir(self.agent.path("upload")))
        self.assertNotIn("UpgradeVersion", self.agent.settings())

    def test_file_one_byte_short_or_changed_is_refused_and_removed(self):
        changed = bytearray(self.body)
        changed[len(changed) // 2] ^= 0x40
        cases = [(self.body[:-1], "5128"), (bytes(changed), "5126")]
        for sent, code in cases:
            with self.subTest(code=code):
                reply, _ = self.agent.upload(self.attributes(), sent)
                self.assertEqual("failed", reply.get("value"))
                self.assertEqual(code, reply.get("errorcode"))
                self.assertEqual([], os.listdir(self.agent.path("upload")))
        altered = os.path.join(self.agent.root, "altered.bin")
        with open(altered, "wb") as f:
            f.write(changed)
        line = "The HMAC-SHA1 of the uploaded binary is not valid (expected %s, calculated %s)" % (
            hmac_hex(self.file), hmac_hex(altered))
        self.assertRegex(hmac_hex(altered), "^[0-9a-f]{40}$")
        self.assertRegex(self.agent.wait_for_log(re.escape(line)), r"WARN.*" + re.escape(line))
        self.assertNotIn("UpgradeVersion", self.agent.settings())

    def test_names_that_leave_the_upload_folder_are_refused(self):
        # The request alone: the agent ends the session on the refusal, and a file still unread then would reset
        # the link under the reply.
        for name in ("..\\ZurOzira", "..", "certs\\x.pem", "C:x", "a/b"):
            with self.subTest(name=name):
                reply, closed = self.agent.upload(self.attributes(name), None)
                self.assertEqual("agentError", reply.tag)
                self.assertEqual("5121", reply.get("errorcode"))
                self.assertTrue(closed)
        upload = self.agent.path("upload")
        self.assertEqual([], os.listdir(upload) if os.path.exists(upload) else [])
        self.assertFalse(os.path.exists(self.agent.path("ZurOzira")))


class UpgradeRoadTest(unittest.TestCase):
    """The agent runs from its installation folder; an uploaded installer (a script that records how it was
    started) is run by the upgrader copy about ten seconds after the reply."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def upgrade(self, script):
        """`script` is the installer's text after it records its arguments, or a function of the agent that gives
        it."""
        agent = UploadAgent(self, self.keys, from_install=True)
        installer = os.path.join(agent.root, "setup.sh")
        record = os.path.join(agent.root, "installer-args")
        if callable(script):
            script = script(agent)
        with open(installer, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s\n%s" % (record, script))
        with open(installer, "rb") as f:
            body = f.read()
        attributes = {"version": "9.2.0.1", "filename": "setup.exe", "hmac": hmac_hex(installer), "size": len(body)}
        reply, closed = agent.upload(attributes, body)
        self.assertEqual({"value": "OK"}, reply.attrib)
        self.assertTrue(closed)
        settings = agent.settings()
        self.assertEqual("9.2.0.1", settings.get("UpgradeVersion"))
        self.assertNotIn("UpgradeCode", settings)
        self.assertNotIn("UpgradeError", settings)
        upgrader = agent.path("upgrader_ZurOzira")
        self.assertTrue(wait_until(lambda: "UpgradeCode" in agent.settings(), 120), agent.log_text())
        with open(record) as f:
            self.assertEqual(["/SUPPRESSMSGBOXES", "/NORESTART", "/VERYSILENT"], f.read().split("\n")[:3])
        with open(agent.path("log", "upgrade.log"), errors="replace") as f:
            log = f.read()
        for index, argument in enumerate([None, "upgrade", WINDOWS_INSTALL + "\\log", WINDOWS_INSTALL + "\\config",
                                          WINDOWS_INSTALL + "\\upload\\setup.exe"]):
            if argument:
                self.assertIn("   [%d] %s\n" % (index, argument), log)
        self.assertTrue(wait_until(lambda: not os.path.exists(upgrader), 60), log)
        self.assertFalse(os.path.exists(agent.path("upload", "setup.exe")))
        self.assertIn("Launched upgrade watchdog", agent.log_text())
        return agent.settings(), log

    def test_installer_that_succeeds(self):
        settings, _ = self.upgrade("exit 0\n")
        now = int(time.time())
        self.assertEqual("0", settings.get("UpgradeCode"))
        self.assertLessEqual(abs(int(settings["UpgradeDate"]) - now), 5)
        self.assertNotIn("UpgradeVersion", settings)
        self.assertNotIn("UpgradeError", settings)

    def test_the_watchdog_outlives_the_agent_it_replaces(self):
        """The installer stops the agent first, as a real one does (here with SIGKILL), and waits until the guard
        that ends the agent's children has done so: the watchdog is not among them, and records the outcome."""
        def stops_the_agent(agent):
            guard = child_guard_of(agent.process.pid)
            # Gone, or ended and not yet reaped.
            return ("kill -KILL %d\nwhile grep -qv ') [ZX] ' /proc/%d/stat 2>/dev/null; do sleep 0.05; done\n"
                    "exit 0\n" % (agent.process.pid, guard))
        settings, _ = self.upgrade(stops_the_agent)
        self.assertEqual("0", settings.get("UpgradeCode"))
        self.assertNotIn("UpgradeError", settings)

    def test_installer_that_fails(self):
        settings, log = self.upgrade("echo 'cannot install'\necho 'disk full'\nexit 3\n")
        self.assertEqual("5129", settings.get("UpgradeCode"))
        self.assertEqual("cannot install disk full", settings.get("UpgradeError"))
        self.assertNotIn("UpgradeVersion", settings)
        self.assertIn("Installer failed with exit code 3", log)


class UpgradeCommandTest(unittest.TestCase):
    """The sub-command alone, as the upgrade thread starts it."""

    def setUp(self):
        self.installation = Installation(self)
        self.log = os.path.join(self.installation.install, "log", "upgrade.log")
        self.installer = os.path.join(self.installation.install, "upload", "setup.exe")
        os.makedirs(os.path.dirname(self.installer), exist_ok=True)
        with open(self.installer, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        with open(self.installation.conf, "w") as f:
            f.write("# the agent's settings\nPort=5001\n")
        # The upgrader is a copy of the program beside the installed one.
        self.program = os.path.join(self.installation.install, "upgrader_ZurOzira")
        link_or_copy(AGENT, self.program)

    def upgrade(self, *arguments):
        return subprocess.run([self.program, "upgrade"] + list(arguments), env=self.installation.env,
                              cwd=self.installation.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=120)

    def test_wrong_argument_counts(self):
        for arguments in (["a", "b"], ["a", "b", "c", "d"]):
            with self.subTest(count=len(arguments) + 2):
                self.assertEqual(1, self.upgrade(*arguments).returncode)
        self.assertFalse(os.path.exists(self.log))

    def test_missing_paths_stop_before_anything_runs(self):
        with open(self.installation.conf, "rb") as f:
            conf = f.read()
        logs = WINDOWS_INSTALL + "\\log"
        cases = [([logs, "C:\\nowhere", WINDOWS_INSTALL + "\\upload\\setup.exe"], 3,
                  "Configuration directory 'C:\\nowhere' does not exist"),
                 ([logs, WINDOWS_INSTALL + "\\config", WINDOWS_INSTALL + "\\upload\\none.exe"], 4,
                  "Installer binary file '%s\\upload\\none.exe' does not exist" % WINDOWS_INSTALL)]
        for arguments, code, line in cases:
            with self.subTest(code=code):
                start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
                self.assertEqual(code, self.upgrade(*arguments).returncode)
                with open(self.log, errors="replace") as f:
                    text = f.read()[start:]
                self.assertEqual(5, len(re.findall(r"    ?\[[0-4]\] ", text)), text)
                for index, argument in enumerate(arguments):
                    self.assertIn("   [%d] %s\n" % (index + 2, argument), text)
                self.assertIn(line, text)
        with open(self.installation.conf, "rb") as f:
            self.assertEqual(conf, f.read())
        self.assertTrue(os.path.exists(self.installer))


if __name__ == "__main__":
    unittest.main()
