#!/usr/bin/env python3
"""An agent killed (SIGKILL) while the out-of-band sync of ORCL runs: RMAN is held at its first run (the stand-in
waits while the FIFO oracle/rman-hold is there), when the staging volume is mounted at Staging_ORCL, the job's RMAN
lock is made and ORCL's encrypted credential file written. Nothing of the job runs again; the agent's next start
unmounts the staging volume through the disk manager, removes the lock and the credential file, and says so in its
log; the start after it finds nothing to end.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import shutil
import signal
import unittest
import xml.etree.ElementTree as ET

from loop_host import loop_devices_of, reply_of, step
from oracle_oob import SID, SKIP, OracleOobHost, backup_prepare, backup_start
from zurtest import OPEN_FOR_BUSINESS, frame, make_client_keys, wait_until

JOB = "Job_9"
LEFT_BEHIND = "left by a job of an earlier run"
MOUNT_LEFT_BEHIND = "of an earlier run that ended before the appliance was told of it"


@unittest.skipIf(SKIP, SKIP)
class OracleOobKilledSyncTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.host = OracleOobHost(self.keys)
        self.addCleanup(self.host.close)
        self.hold = os.path.join(self.host.oracle, "rman-hold")
        self.lock = os.path.join(self.host.install, "touch", SID, JOB + "_rman.lock")
        self.credentials = os.path.join(self.host.root, "drives", "C", "var", "tal", "log", ".dp_" + SID)

    def staging_mounts(self):
        """The folders the staging volume is mounted on, as the system's own mount table lists them."""
        return [t for t in self.host.mounts_below_root() if os.path.basename(t) == "Staging_" + SID]

    def restart(self):
        """The agent started again; its log from this start up to its opening for business."""
        log_start = len(self.host.log_text())
        self.host.start()
        return self.host.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def kill_during_sync(self):
        os.mkfifo(self.hold)
        with self.host.connect() as sock:
            sock.settimeout(600)
            sock.sendall(backup_start(JOB))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            step(self, sock, backup_prepare(SID), "backup-prepare")
            sock.sendall(frame(0, 0, b"<backup-freeze/>"))
            self.assertTrue(wait_until(lambda: "rman held" in self.host.record(), 300), self.host.log_text())
            self.assertEqual(1, len(self.staging_mounts()), self.host.mounts_below_root())
            self.assertTrue(os.path.exists(self.lock), self.lock)
            self.assertTrue(os.path.exists(self.credentials), self.credentials)
            self.host.process.send_signal(signal.SIGKILL)
            self.host.process.wait()
        # The held RMAN run ends with the agent's guard; no later run is held.
        os.remove(self.hold)

    def test_the_next_start_ends_what_the_killed_sync_left(self):
        self.kill_during_sync()
        self.assertEqual(1, len(self.staging_mounts()), self.host.mounts_below_root())
        self.assertTrue(os.path.exists(self.lock), self.lock)
        self.assertTrue(os.path.exists(self.credentials), self.credentials)

        log = self.restart()
        self.assertEqual([], self.staging_mounts(), log)
        self.assertEqual([], loop_devices_of(self.host.image), "the staging disk is still attached")
        self.assertFalse(os.path.exists(self.lock), self.lock)
        self.assertFalse(os.path.exists(self.credentials), self.credentials)
        self.assertIn("Staging_" + SID + ", mounted by job " + JOB + " " + MOUNT_LEFT_BEHIND, log)
        self.assertIn("removed the RMAN lock of job " + JOB + " of " + SID + ", " + LEFT_BEHIND, log)
        self.assertIn("removed the credential file dp of " + SID + ", " + LEFT_BEHIND, log)

        # What the start ended is not ended again: the record went with it.
        self.host.stop()
        log = self.restart()
        self.assertNotIn(LEFT_BEHIND, log)
        self.assertNotIn(MOUNT_LEFT_BEHIND, log)


if __name__ == "__main__":
    unittest.main()
