#!/usr/bin/env python3
"""A file restore through the restore job against the real agent over TLS: after restore-init and restore-prepare,
restore-file-start is answered "OK" by the file-level restore service; the job has no image, so the first "getdirinfo"
(of a drive that is not mounted, which asks for the drive names) finds no mounted volume, fails the job with 1 and
the link closes without any listing sent. A recoverfiles job copies a file with its stream, ACL, owner, mode and time,
a folder tree and a link out of the mounted image's folder.
"""
import os
import shutil
import subprocess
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

    def test_browse_start_is_answered_and_a_listing_without_an_image_fails_the_job_with_1(self):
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
        self.agent.wait_for_log(r"Failed to browse restore file browse, err 1\b")
        self.agent.wait_for_log(r"err 1: No applications suitable for file level restore found for backup image")
        self.agent.wait_for_log(r"errcode\W*1\b")

    def recover(self, request, volumes):
        """One recoverfiles job on its own session: the reply's text."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, ('<restore-init jobname="%s" backupname="%s" opname="recoverfiles">'
                                      '<applications><app>%s</app></applications></restore-init>'
                                      % (JOB, IMAGE, volumes)).encode()))
            reply = ET.fromstring(self.reply(sock))
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, b"<restore-prepare/>"))
            reply = ET.fromstring(self.reply(sock))
            self.assertEqual(("restore-prepare", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            sock.sendall(frame(0, 0, request.encode()))
            return self.reply(sock)

    def test_recovered_files_folders_and_links_equal_their_sources(self):
        if os.geteuid() != 0:
            self.skipTest("owners and named-user ACLs need root")
        drive = os.path.join(self.agent.root, "drives", "C")
        image = os.path.join(drive, "img")
        os.makedirs(os.path.join(image, "docs"))
        os.makedirs(os.path.join(image, "tree", "sub"))
        source = os.path.join(image, "docs", "report.txt")
        with open(source, "w") as f:
            f.write("quarterly figures\n")
        subprocess.run(["setfattr", "-n", "user.zurozira.stream.summary", "-v", "sums", source], check=True)
        subprocess.run(["setfacl", "-m", "u:nobody:r", source], check=True)
        os.chown(source, 65534, 65534)
        os.chmod(source, 0o640)
        os.utime(source, (1580702706, 1580702706))
        with open(os.path.join(image, "tree", "sub", "b.txt"), "w") as f:
            f.write("b")
        os.symlink("sub/b.txt", os.path.join(image, "tree", "link"))
        os.symlink("report.txt", os.path.join(image, "docs", "shortcut"))
        os.utime(os.path.join(image, "tree"), (1000000000, 1000000000))

        reply = self.recover('<recoverfiles type="FileSystem" targetdir="C:\\restore" keepdirectory="true">'
                             '<entry name="E:\\docs\\report.txt"/><entry name="E:\\docs\\shortcut"/>'
                             '<entry name="E:\\tree" isdirectory="true"/></recoverfiles>',
                             '<vol backedupmountpoint="E:\\" mountedmountpoint="C:\\img"/>')
        self.assertEqual(b'<?xml version="1.0" encoding="UTF-8"?><recoverfiles value="OK"/>', reply)

        copy = os.path.join(drive, "restore", "docs", "report.txt")
        subprocess.run(["cmp", source, copy], check=True)

        def tool(*argv):
            return subprocess.run(argv, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout

        def streams(path):
            return [line for line in tool("getfattr", "-d", "-m", "user\\.zurozira\\.stream\\.", path).splitlines()[1:]
                    if line]
        self.assertEqual(['user.zurozira.stream.summary="sums"'], streams(copy))
        self.assertEqual(tool("getfacl", "-c", source), tool("getfacl", "-c", copy))
        self.assertEqual(tool("stat", "-c", "%u %g %a %Y %s", source), tool("stat", "-c", "%u %g %a %Y %s", copy))
        link = os.path.join(drive, "restore", "docs", "shortcut")
        self.assertEqual("report.txt", os.readlink(link))
        self.assertEqual("sub/b.txt", os.readlink(os.path.join(drive, "restore", "tree", "link")))
        subprocess.run(["cmp", os.path.join(image, "tree", "sub", "b.txt"),
                        os.path.join(drive, "restore", "tree", "sub", "b.txt")], check=True)
        # The folders are made new: their own times are not the image's.
        self.assertNotEqual(1000000000, os.stat(os.path.join(drive, "restore", "tree")).st_mtime)
        self.agent.wait_for_log(r"Recovering symlink .*shortcut")


if __name__ == "__main__":
    unittest.main()
