#!/usr/bin/env python3
"""The folder a backup job keeps in tmpdata (the configuration files the appliance sent with "backup-start", and
whatever else the job writes there) goes when the job ends, whatever its outcome, and at the next start-up when the
agent was killed during the job; what other jobs keep in tmpdata stays byte for byte as it was.
"""
import os
import shutil
import signal
import stat
import unittest

from zurtest import CONTROL, OPEN_FOR_BUSINESS, TlsAgent, frame, make_client_keys, read_frame

JOB = "Job_files"
CATALOG = b"<hostObjectMetadata>\n\0the previous backup's catalog\r\n</hostObjectMetadata>"
REQUEST = ('<backup-start jobname="%s" level="volume"><application name="app1" type="Generic" options="vuid0#lun0"/>'
           '<metadataconfigfiles><configfile filename="Catalog.xml" size="%d" checksum="0" fileseqnum="1"/>'
           '</metadataconfigfiles></backup-start>' % (JOB, len(CATALOG))).encode()


def listing(top):
    """Everything below the folder: relative path -> ("dir",), ("link", target) or ("file", mode, content)."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, top)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                found[key] = ("dir",)
            else:
                with open(path, "rb") as f:
                    found[key] = ("file", stat.S_IMODE(info.st_mode), f.read())
    return found


class BackupJobFilesTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.agent = TlsAgent(self.keys, ChallengeClient="false", HeartbeatInterval="300")
        self.addCleanup(self.agent.close)
        self.tmpdata = os.path.join(self.agent.install, "tmpdata")
        self.job_folder = os.path.join(self.tmpdata, JOB)
        # What a mount job keeps for a remount: its saved requests beside the job folders, and its own folder.
        for name, content in [("Image_42_restore-init", b"<restore-init/>"),
                              ("Image_42_restore-prepare", b"<restore-prepare/>"),
                              ("Image_42_restore-mount", b"<restore-mount/>"),
                              ("Image_42_restore-mount_response", b"<restore-mount value='OK'/>"),
                              (os.path.join("Job_42", "Catalog.xml"), b"<hostObjectMetadata>mount</hostObjectMetadata>")]:
            path = os.path.join(self.tmpdata, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        self.kept = listing(self.tmpdata)

    def start_job(self):
        """Starts the job and waits for its answer to "backup-start" (the job then waits for "backup-prepare"); the
        appliance's end of the link."""
        sock = self.agent.connect()
        self.addCleanup(sock.close)
        sock.settimeout(120)
        sock.sendall(frame(0, 0, REQUEST) + frame(0, 0, CATALOG))
        while True:
            code, _, body = read_frame(sock)
            if code != CONTROL:
                break
        self.assertIn(b"<backup-start ", body)
        self.assertIn(b'value="OK"', body)
        # The job received the file whole.
        with open(os.path.join(self.job_folder, "Catalog.xml"), "rb") as f:
            self.assertEqual(CATALOG, f.read())
        return sock

    def test_the_folder_goes_when_the_job_ends(self):
        sock = self.start_job()
        # The appliance goes away: the job fails and ends.
        sock.close()
        self.agent.wait_sessions_ended()
        self.assertEqual(self.kept, listing(self.tmpdata))

    def test_a_killed_agents_job_folder_goes_at_the_next_start(self):
        sock = self.start_job()
        self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        sock.close()
        self.assertTrue(os.path.isdir(self.job_folder))
        log_end = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_end)
        self.assertEqual(self.kept, listing(self.tmpdata))


if __name__ == "__main__":
    unittest.main()
