#!/usr/bin/env python3
"""Backup-start requests the agent refuses, against the real agent over TLS: each gets one "agentError" with its
code and text, the session ends, and nothing of the request is left in tmpdata or under the mount root.
"""
import os
import shutil
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, checksum, frame, make_client_keys, messages_until_closed

APP = '<application name="db1" type="SqlInstance" path="C:\\data"/>'


def with_config_file(name, announced_size, announced_checksum):
    return ('<backup-start jobname="Job_77" level="volume">%s<metadataconfigfiles>'
            '<configfile filename="%s" size="%d" checksum="%d" fileseqnum="1"/></metadataconfigfiles>'
            '</backup-start>' % (APP, name, announced_size, announced_checksum))


class BackupStartRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")
        cls.tmpdata = os.path.join(cls.agent.install, "tmpdata")
        cls.mount_root = os.path.join(cls.agent.root, "drives", "C", "Windows", "tal")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def listing(self):
        found = []
        for top in (self.tmpdata, self.mount_root):
            for folder, dirs, files in os.walk(top):
                found += [os.path.join(folder, name) for name in dirs + files]
        return sorted(found)

    def exchange(self, request, bodies):
        """Sends the request and the bodies behind it; every message the agent sends until it closes."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()) + b"".join(frame(0, 0, body) for body in bodies))
            return [body.decode() for body in messages_until_closed(sock)]

    def test_each_refused_request_gets_one_agent_error_and_leaves_nothing(self):
        content = b"<hostObjectMetadata>catalog</hostObjectMetadata>"
        cases = [
            ("no job name", '<backup-start level="volume">%s</backup-start>' % APP, [], 5006,
             "Talvoro Connector: Missing jobname in the backup-start command"),
            ("job name that climbs", '<backup-start jobname="..\\..\\Windows" level="volume">%s</backup-start>' % APP,
             [], 5006, "Talvoro Connector: Missing jobname in the backup-start command"),
            ("no level", '<backup-start jobname="Job_77">%s</backup-start>' % APP, [], 5007,
             "Talvoro Connector: Missing backup level in the backup-start command"),
            ("file level", '<backup-start jobname="Job_77" level="file">%s</backup-start>' % APP, [], 5008,
             "Talvoro Connector: Unsupported backup level in the backup-start command"),
            ("incremental", '<backup-start jobname="Job_77" level="volume" backuptype="incremental">%s'
             '</backup-start>' % APP, [], 5009,
             "Talvoro Connector: Unsupported backup type in the backup-start command"),
            ("no usable application", '<backup-start jobname="Job_77" level="volume"><application name="x"/>'
             '</backup-start>', [], 5010, "Talvoro Connector: Missing applications in the back-start command"),
            ("wrong size", with_config_file("Catalog.xml", len(content) + 1, checksum(content)), [content], 5034,
             "Talvoro Connector: Backup metadata configuration file size mismatched"),
            ("wrong checksum", with_config_file("Catalog.xml", len(content), checksum(content) ^ 1), [content], 5035,
             "Talvoro Connector: Backup metadata configuration file checksum mismatched"),
            ("file name that climbs", with_config_file("..\\..\\evil.xml", len(content), checksum(content)),
             [content], 5191, "Talvoro Connector: Failed to create configuration file"),
        ]
        before = self.listing()
        for name, request, bodies, code, text in cases:
            with self.subTest(name):
                replies = self.exchange(request, bodies)
                self.assertEqual(1, len(replies), replies)
                reply = ET.fromstring(replies[0])
                self.assertEqual("agentError", reply.tag)
                self.assertEqual((str(code), text), (reply.get("errorcode"), reply.get("errormessage")))
                self.assertEqual(before, self.listing())
        self.agent.wait_sessions_ended()
        self.assertFalse(os.path.exists(os.path.join(self.agent.install, "evil.xml")))
        self.assertIsNone(self.agent.process.poll())


if __name__ == "__main__":
    unittest.main()
