#!/usr/bin/env python3
"""The requests the agent answers without a job, against the real agent over TLS: the hello reply, the
connector-configuration listing and edits of connector.conf, reconnect and cancel for jobs that are not running,
and the uninstall request, which runs the registered uninstaller as a program of its own (no command processor)
after its reply and then removes the installation folder.
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, fill_up, frame, make_client_keys, read_frame, small_file_system

DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'
CAPABILITIES = (
    '<cbt value="failed"/><sqlinstance-capable/><quorlin-v2/><aes256-capable/><persistent-mounts/>'
    '<quorlin-v1-capable/><vrdm-backup/><catalog-filescan-v1-capable/><convert2vm/><system-state/>'
    '<inband-msvssprov-capable/><catalog-filescan-v2-capable/><sql-revrestore-v1-capable/>'
    '<catalog-filerecover-v2-capable/><uninstall-connector/><storagemgmt-remove-unmapped-luns/>'
    '<bkpusesmetadatafiles/><autoupdateconnector/>')
INVALID_PARAMETER = ("5916", "Talvoro Connector: Received invalid connector configuration parameter")


def install_folder(agent):
    return os.path.join(agent.root, "drives", "C", "Program Files", "Talvoro")


def conf_text(agent):
    with open(os.path.join(install_folder(agent), "config", "connector.conf"), "rb") as f:
        return f.read().decode()


class SideRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        # The challenge is on (the default): hello needs none, configuration requests get none here.
        cls.challenged = TlsAgent(cls.keys)
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.challenged.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def ask(self, body, agent=None):
        """Sends one request; the reply text, or None when the agent sends none before it closes."""
        with (agent or self.agent).connect() as sock:
            sock.sendall(frame(0, 0, body.encode()))
            try:
                _, _, reply = read_frame(sock)
            except (EOFError, ConnectionResetError, OSError):
                return None
            return reply.decode()

    def configuration(self, **attributes):
        text = "".join(' %s="%s"' % item for item in attributes.items())
        return ET.fromstring(self.ask("<connectorconfiguration%s/>" % text))

    def test_hello_reply_is_exact(self):
        reply = self.ask("<hello-connector/>", self.challenged)
        version = re.search(r'connectorserviceversion="([0-9.]+)"', reply).group(1)
        self.assertEqual(DECLARATION + '<hello-connector connectorprotocolversion="4" connectorserviceversion="%s" '
                         'value="OK">%s</hello-connector>' % (version, CAPABILITIES), reply)
        self.assertRegex(conf_text(self.challenged), r"CurrentVersion = %s\r\n" % re.escape(version))

    def test_listing_reading_setting_and_removing_keys(self):
        listing = self.configuration(opcode="get_all")
        self.assertEqual("OK", listing.get("value"))
        names = [p.get("name") for p in listing.find("parameters")]
        self.assertEqual(sorted(names, reverse=True), names)
        by_name = {p.get("name"): p for p in listing.find("parameters")}
        self.assertEqual(("false", "false"), (by_name["ChallengeClient"].get("value"),
                                              by_name["ChallengeClient"].get("default")))
        self.assertEqual(("auto", "true"), (by_name["ChkDsk"].get("value"), by_name["ChkDsk"].get("default")))

        changed = self.configuration(opcode="set", parameter="sqllogbackuptimeout", value="1800")
        self.assertEqual("OK", changed.get("value"))
        self.assertIn("SqlLogBackupTimeout = 1800\r\n", conf_text(self.agent))
        got = self.configuration(opcode="get", parameter="SQLLOGBACKUPTIMEOUT").find("parameters")[0]
        self.assertEqual({"name": "SQLLOGBACKUPTIMEOUT", "value": "1800", "default": "false"}, got.attrib)

        self.assertEqual("OK", self.configuration(opcode="remove", parameter="SqlLogBackupTimeout").get("value"))
        self.assertNotIn("SqlLogBackupTimeout", conf_text(self.agent))
        got = self.configuration(opcode="get", parameter="SqlLogBackupTimeout").find("parameters")[0]
        self.assertEqual(("3600", "true"), (got.get("value"), got.get("default")))

    def test_refused_edits_leave_the_file_alone(self):
        before = conf_text(self.agent)
        for attributes in (dict(opcode="set", parameter="NoSuchKey", value="1"),
                           dict(opcode="get", parameter="NoSuchKey"),
                           dict(opcode="list"),
                           dict(opcode="set", parameter="ChallengeClient", value="true"),
                           dict(opcode="set", parameter="LinkMode", value="plain-text"),
                           dict(opcode="remove", parameter="CertificateFile"),
                           dict(opcode="set", parameter="SSLCipherList", value="NULL"),
                           dict(opcode="set", parameter="HostId", value="a&#10;LinkMode = plain-text"),
                           dict(opcode="set", parameter="port", value="many")):
            with self.subTest(**attributes):
                reply = self.configuration(**attributes)
                self.assertEqual(("failed",) + INVALID_PARAMETER,
                                 (reply.get("value"), reply.get("errorcode"), reply.get("message")))
                self.assertEqual(before, conf_text(self.agent))

    def test_reconnect_and_cancel_of_a_job_that_is_not_running(self):
        self.assertEqual(DECLARATION + '<reconnect-start value="failed"/>',
                         self.ask('<reconnect-start jobname="gone"/>'))
        self.agent.wait_for_log("Running Job gone not found for reconnect", timeout=5)
        self.assertIsNone(self.ask('<job-cancel jobname="gone"/>'))
        self.agent.wait_for_log("JobDispatcher::processCancelRequest: Cannot find job gone", timeout=5)


class FullConfigurationFolderTest(unittest.TestCase):
    """Edits of connector.conf when its folder has no room left: the folder is a small file system of its own (root
    mounts it), filled up by the test."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to mount the configuration folder's own file system")
        cls.keys = make_client_keys()
        cls.mounted = None

        def own_file_system(agent):
            cls.mounted = small_file_system(agent.config, "size=1m,mode=0755")

        try:
            cls.agent = TlsAgent(cls.keys, before_start=own_file_system, ChallengeClient="false",
                                 SqlLogBackupTimeout="3000")
        except BaseException:
            cls.unmount()
            raise

    @classmethod
    def unmount(cls):
        if cls.mounted:
            subprocess.run(cls.mounted, check=True)
            cls.mounted = None

    @classmethod
    def tearDownClass(cls):
        cls.agent.kill()
        cls.unmount()
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def configuration(self, **attributes):
        text = "".join(' %s="%s"' % item for item in attributes.items())
        with self.agent.connect() as sock:
            sock.sendall(frame(0, 0, ("<connectorconfiguration%s/>" % text).encode()))
            return ET.fromstring(read_frame(sock)[2])

    def test_a_change_that_cannot_be_written_says_why_and_changes_nothing(self):
        filler = fill_up(self.agent.config)
        before = conf_text(self.agent)
        log_start = len(self.agent.log_text())
        cause = "cannot be written: There is not enough space on the disk"
        for attributes in (dict(opcode="set", parameter="SqlLogBackupTimeout", value="1800"),
                           dict(opcode="remove", parameter="SqlLogBackupTimeout")):
            with self.subTest(**attributes):
                reply = self.configuration(**attributes)
                self.assertEqual(("failed", "5192"), (reply.get("value"), reply.get("errorcode")))
                message = reply.get("message")
                self.assertTrue(message.startswith("Talvoro Connector: Failed to write configuration file; "),
                                message)
                self.assertIn("connector.conf " + cause, message)
                self.assertEqual(before, conf_text(self.agent))
        self.assertIn(cause, self.agent.log_text()[log_start:])
        # With room again, the change is made.
        os.remove(filler)
        self.assertEqual("OK", self.configuration(opcode="set", parameter="SqlLogBackupTimeout",
                                                  value="1800").get("value"))
        self.assertIn("SqlLogBackupTimeout = 1800\r\n", conf_text(self.agent))


class UninstallTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)

    def register(self, root, command):
        """Writes the quiet uninstaller into the platform root's HKLM hive, as an installation would."""
        escaped = command.replace("%", "%25").replace('"', "%22")
        with open(os.path.join(root, "registry", "HKLM.reg"), "a") as f:
            for key in ("Software\\Microsoft", "Software\\Microsoft\\Windows",
                        "Software\\Microsoft\\Windows\\CurrentVersion",
                        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"):
                f.write("\n[%s]\n" % key)
            f.write("\n[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Talvoro Connector_is1]\n")
            f.write('"QuietUninstallString" = sz:"%s"\n' % escaped)

    def test_uninstaller_runs_after_the_reply_without_a_shell_and_the_folder_goes(self):
        agent = TlsAgent(self.keys, ChallengeClient="false")
        self.addCleanup(agent.close)
        marker = os.path.join(agent.root, "uninstalled.txt")
        tool = os.path.join(agent.root, "tools dir", "unins000")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '%s'; done\n" % marker)
        os.chmod(tool, stat.S_IRWXU)
        shell_mark = os.path.join(agent.root, "shell")
        self.register(agent.root, '"%s" /VERYSILENT && touch %s' % (tool, shell_mark))

        with agent.connect() as sock:
            sock.sendall(frame(0, 0, b'<uninstall-connector purge-all="true"/>'))
            _, _, reply = read_frame(sock)
            sent = time.time()
        self.assertEqual(DECLARATION + '<uninstall-connector status="OK"/>', reply.decode())
        self.assertFalse(os.path.exists(marker), "the uninstaller must wait for the reply to go out")

        deadline = sent + 60
        while time.time() < deadline and os.path.exists(install_folder(agent)):
            time.sleep(0.2)
        self.assertGreaterEqual(time.time() - sent, 9)
        with open(marker) as f:
            self.assertEqual("[/VERYSILENT]\n[&&]\n[touch]\n[%s]\n" % shell_mark, f.read())
        self.assertFalse(os.path.exists(shell_mark))
        self.assertFalse(os.path.exists(install_folder(agent)))
        self.assertTrue(os.path.isdir(os.path.join(agent.root, "drives", "C")))
        self.assertIsNone(agent.process.poll(), "the agent itself keeps running")

    def test_without_an_uninstaller_the_reply_is_failed(self):
        agent = TlsAgent(self.keys, ChallengeClient="false")
        self.addCleanup(agent.close)
        with agent.connect() as sock:
            sock.sendall(frame(0, 0, b'<uninstall-connector/>'))
            _, _, reply = read_frame(sock)
        self.assertEqual(DECLARATION + '<uninstall-connector status="failed"/>', reply.decode())
        agent.wait_for_log("Not able to find proper uninstaller!!", timeout=5)


if __name__ == "__main__":
    unittest.main()
