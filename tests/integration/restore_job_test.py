#!/usr/bin/env python3
"""A mount through the restore job against the real agent over TLS, on a host where no connector holds a volume of
the image: restore-init and restore-prepare are answered "OK", and after restore-mount nothing is mounted, so no
final reply comes, the job fails with 5068 and the link closes. The mount's requests are kept in tmpdata for a
remount, readable by the agent alone, and no reply is saved.
"""
import os
import shutil
import stat
import unittest
import xml.etree.ElementTree as ET

from zurtest import CONTROL, TlsAgent, frame, make_client_keys, messages_until_closed, read_frame

JOB = "Job_91"
IMAGE = "Image_91"


class RestoreJobTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")
        cls.tmpdata = os.path.join(cls.agent.install, "tmpdata")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def reply(self, sock):
        """The next message that is not a control message, as an element."""
        while True:
            code, _, body = read_frame(sock)
            if code != CONTROL:
                return ET.fromstring(body)

    def test_mount_with_nothing_mounted_fails_with_5068_and_keeps_its_requests(self):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, ('<restore-init jobname="%s" backupname="%s" opname="mount"/>'
                                      % (JOB, IMAGE)).encode()))
            reply = self.reply(sock)
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, b"<restore-prepare/>"))
            reply = self.reply(sock)
            self.assertEqual(("restore-prepare", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            # No final reply: the link closes after nothing but control messages.
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_for_log(r"errcode\W*5068")
        for request in ("restore-init", "restore-prepare", "restore-mount"):
            path = os.path.join(self.tmpdata, "%s_%s" % (IMAGE, request))
            self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode), path)
        self.assertEqual([], [name for name in os.listdir(self.tmpdata) if name.endswith("_response")])


if __name__ == "__main__":
    unittest.main()
