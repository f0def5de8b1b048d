#!/usr/bin/env python3
"""A file restore through the restore job against the real agent over TLS: after restore-init and restore-prepare,
restore-file-start is answered "OK" by the file-level restore service; browsing the image is not in this build, so
the first "getdirinfo" fails the job with 5002 and the link closes without any listing sent.
"""
import shutil
import unittest
import xml.etree.ElementTree as ET

from zurtest import CONTROL, TlsAgent, frame, make_client_keys, messages_until_closed, read_frame

JOB = "Job_110"
IMAGE = "Image_110"


class FileLevelRestoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def reply(self, sock):
        """The next message that is not a control message: its text."""
        while True:
            code, _, body = read_frame(sock)
            if code != CONTROL:
                return body

    def test_browse_start_is_answered_and_a_listing_fails_the_job_with_5002(self):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, ('<restore-init jobname="%s" backupname="%s" opname="restore-file"/>'
                                      % (JOB, IMAGE)).encode()))
            reply = ET.fromstring(self.reply(sock))
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, b"<restore-prepare/>"))
            reply = ET.fromstring(self.reply(sock))
            self.assertEqual(("restore-prepare", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, b"<restore-file-start/>"))
            self.assertEqual(b'<?xml version="1.0" encoding="UTF-8"?><restore-file-start value="OK"/>',
                             self.reply(sock))
            sock.sendall(frame(0, 0, b'<restore-file op="getdirinfo" pathname="D:\\"/>'))
            # No listing and no other answer: the link closes after nothing but control messages.
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_for_log(r"Failed to browse restore file browse, err 5002")
        self.agent.wait_for_log(r"errcode\W*5002")


if __name__ == "__main__":
    unittest.main()
