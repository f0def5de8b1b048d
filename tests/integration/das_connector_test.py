#!/usr/bin/env python3
"""The file-system connector loaded from das_connector.conf, against the real agent over TLS: a backup job of a
CIFS share reaches the connector's backup service, which takes the share as its own item.
"""
import os
import shutil
import unittest

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

REQUEST = ('<backup-start jobname="Job_cifs" level="volume">'
           '<application name="\\\\files\\data" type="CIFS" options="stagingdisksize#1"/></backup-start>')


class DasAgent(TlsAgent):
    """The agent with the file-system connector's configuration file in place before it starts."""

    def start(self):
        with open(os.path.join(self.config, "das_connector.conf"), "w") as f:
            f.write("# the file-system connector\nstatic DASProvider\n")
        return TlsAgent.start(self)


class DasConnectorTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.agent = DasAgent(self.keys, ChallengeClient="false", **{"Log.Generic": "DEBUG"})
        self.addCleanup(self.agent.close)

    def test_a_share_backup_reaches_the_file_system_connector(self):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, REQUEST.encode()))
            replies = [body.decode(errors="replace") for body in messages_until_closed(sock)]
        log = self.agent.log_text()
        self.assertNotIn("das_connector.conf refused", log)
        self.assertNotIn("directives failed", log)
        self.assertIn("Found connector DASProvider", log)
        # The connector's backup service took the share: no share of that name is reachable here, so the job
        # then ends with the share's connection failure, not with an item nobody protects.
        self.assertIn("WinCifsBackupService::isProtectableApp: Supported appname \\\\files\\data apptype CIFS", log)
        self.assertTrue(any("backup-start" in reply for reply in replies), replies)


if __name__ == "__main__":
    unittest.main()
