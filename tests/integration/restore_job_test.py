#!/usr/bin/env python3
"""A mount through the restore job against the real agent over TLS, on a host where no connector holds a volume of
the image: restore-init and restore-prepare are answered "OK", and after restore-mount nothing is mounted, so no
final reply comes, the job fails with 5068 and the link closes. No remount can come of a failed mount: the requests
it saved in tmpdata go with it.

Also what a refused or failed job answers and leaves: a restore-init whose announced configuration files cannot be
taken is refused at once (nothing sent after it is read as a request) and leaves no saved request; a recover-files
job whose service does not start answers "recoverfiles" failed; start-up removes every saved set that cannot be
remounted (a mount whose link or agent ended before its reply was saved) with its job folder, and nothing else of
tmpdata.
"""
import os
import shutil
import stat
import unittest
import xml.etree.ElementTree as ET

from loop_host import step
from zurtest import (CONTROL, OPEN_FOR_BUSINESS, TlsAgent, checksum, frame, make_client_keys, messages_until_closed,
                     read_frame, wait_until)

JOB = "Job_91"
IMAGE = "Image_91"
DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
RECEIVE_FAILED = "Talvoro Connector: Failed to receive backup metadata configuration file"


def reply_element(sock):
    """The next message that is not a control message, as an element."""
    while True:
        code, _, body = read_frame(sock)
        if code != CONTROL:
            return ET.fromstring(body)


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
        return reply_element(sock)

    def saved(self, image):
        return sorted(name for name in os.listdir(self.tmpdata) if name.startswith(image + "_"))

    def test_mount_with_nothing_mounted_fails_with_5068_and_leaves_no_saved_request(self):
        content = b"<config/>"
        folder = os.path.join(self.tmpdata, JOB)
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, ('<restore-init jobname="%s" backupname="%s" opname="mount">'
                                      '<sending filename="a.xml" length="%d" filechecksum="%d" fileindex="1"/>'
                                      '</restore-init>' % (JOB, IMAGE, len(content), checksum(content))).encode()) +
                         frame(0, 0, content))
            reply = self.reply(sock)
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            step(self, sock, b"<restore-prepare/>", "restore-prepare")
            # Saved as they came, readable by the agent alone; the configuration file in the job's folder.
            for request in ("restore-init", "restore-prepare"):
                path = os.path.join(self.tmpdata, "%s_%s" % (IMAGE, request))
                self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode), path)
            with open(os.path.join(folder, "a.xml"), "rb") as f:
                self.assertEqual(content, f.read())
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            # No final reply: the link closes after nothing but control messages.
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_for_log(r"errcode\W*5068")
        self.assertTrue(wait_until(lambda: self.saved(IMAGE) == [] and not os.path.exists(folder), 30),
                        self.saved(IMAGE))

    def test_announced_file_out_of_range_is_refused_before_anything_is_read(self):
        """The file's contents follow the request at once; refused, they are never read as the next request (which
        would fail with 5027), and the mount leaves no saved restore-init."""
        def sending(attributes, filename="a.xml"):
            return '<sending filename="%s" filechecksum="0" %s/>' % (filename, attributes)

        cases = [
            ("an index beyond 32 bits", "Image_92", sending('length="3" fileindex="4294967297"')),
            ("a length beyond 63 bits", "Image_93", sending('length="18446744073709551616" fileindex="1"')),
            ("a negative length", "Image_94", sending('length="-3" fileindex="1"')),
            # Both files' contents follow; only one could be taken for the index.
            ("two files with one index", "Image_98",
             sending('length="3" fileindex="1"', "b.xml") + sending('length="3" fileindex="1"')),
            # Contents that no name could be received as.
            ("a file without a name", "Image_99",
             sending('length="3" fileindex="1"', "") + sending('length="3" fileindex="1"')),
        ]
        for name, image, announced in cases:
            with self.subTest(name):
                log_start = len(self.agent.log_text())
                request = ('<restore-init jobname="Job_92" backupname="%s" opname="mount">%s</restore-init>'
                           % (image, announced))
                with self.agent.connect() as sock:
                    sock.settimeout(120)
                    sock.sendall(frame(0, 0, request.encode()) + frame(0, 0, b"abc") + frame(0, 0, b"abc"))
                    reply = self.reply(sock)
                    self.assertEqual({"value": "failed", "errorcode": "5033", "message": RECEIVE_FAILED},
                                     {key: reply.get(key) for key in ("value", "errorcode", "message")},
                                     ET.tostring(reply))
                    self.assertEqual("restore-init", reply.tag)
                    self.assertEqual([], messages_until_closed(sock))
                log = self.agent.wait_for_log(r"Refusing the configuration file", start_at=log_start)
                self.assertNotIn("5027", log)
                self.assertEqual([], self.saved(image))

    def test_recover_files_whose_service_does_not_start_is_answered_failed(self):
        # Only the file-level restore service of the job cannot start; the restore services do.
        with open(os.path.join(self.agent.root, "faults.txt"), "w") as f:
            f.write("ACE_Task::activate 8 0 FileLevelRestore\n")
        self.addCleanup(os.remove, os.path.join(self.agent.root, "faults.txt"))
        with self.agent.connect() as sock:
            sock.settimeout(120)
            step(self, sock, b'<restore-init jobname="Job_95" backupname="Image_95" opname="recoverfiles"/>',
                 "restore-init")
            step(self, sock, b"<restore-prepare/>", "restore-prepare")
            sock.sendall(frame(0, 0, b'<recoverfiles type="FileSystem" targetdir="E:\\out"/>'))
            replies = messages_until_closed(sock)
        self.assertEqual([DECLARATION + b'<recoverfiles errorcode="5042" errormessage="FileLevelRestore: the '
                          b'file-level restore service did not start" message="Talvoro Connector failed processing '
                          b'the request, error enqueuing async request to application connector" value="failed"/>'],
                         replies)
        self.agent.wait_for_log(r"errcode\W*5042")


class StartUpTest(unittest.TestCase):
    """What the mounts of an agent that was killed left in tmpdata, seen by its next start."""

    def test_saved_sets_that_cannot_be_remounted_go_with_their_job_folders(self):
        keys = make_client_keys()
        self.addCleanup(shutil.rmtree, keys, True)
        agent = TlsAgent(keys, ChallengeClient="false")
        self.addCleanup(agent.close)
        tmpdata = os.path.join(agent.install, "tmpdata")

        # A mount whose agent is killed after restore-prepare, its configuration file kept in its job folder.
        content = b"<config/>"
        sock = agent.connect()
        self.addCleanup(sock.close)
        sock.settimeout(120)
        sock.sendall(frame(0, 0, b'<restore-init jobname="Job_98" backupname="Image_98" opname="mount">'
                                 b'<sending filename="a.xml" length="%d" filechecksum="%d" fileindex="1"/>'
                                 b'</restore-init>' % (len(content), checksum(content))) + frame(0, 0, content))
        reply = reply_element(sock)
        self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
        step(self, sock, b"<restore-prepare/>", "restore-prepare")
        # A mount whose agent is killed while it waits for restore-prepare.
        other = agent.connect()
        self.addCleanup(other.close)
        other.settimeout(120)
        step(self, other, b'<restore-init jobname="Job_97" backupname="Image_97" opname="mount"/>', "restore-init")
        agent.kill()
        # Another tool's file that merely begins with an image's name.
        with open(os.path.join(tmpdata, "Image_96_notes.txt"), "w") as f:
            f.write("not a saved request\n")
        before = sorted(os.listdir(tmpdata))
        for name in ("Image_97_restore-init", "Image_98_restore-init", "Image_98_restore-prepare", "Job_98"):
            self.assertIn(name, before)

        log_start = len(agent.log_text())
        agent.start()
        agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        self.assertEqual("Image_96_notes.txt", "\n".join(name for name in sorted(os.listdir(tmpdata))
                                                          if name.startswith(("Image_", "Job_9"))))


if __name__ == "__main__":
    unittest.main()
