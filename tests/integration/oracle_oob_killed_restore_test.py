#!/usr/bin/env python3
"""An agent killed (SIGKILL) while the out-of-band restore in place of ORCL runs: RMAN is held at its first run (the
stand-in waits while the FIFO oracle/rman-hold is there), when the restore has mounted the backup's staging volume.
The agent's next start unmounts every staging mount the restore made, detaches the staging disk and says so in its
log; the start after it finds nothing to end, and the backup's staging volume still holds the database's copies.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import shutil
import signal
import unittest

from loop_host import loop_devices_of, reply_of, step
from oracle_backup_test import DATAFILES
from oracle_oob import SKIP, OracleOobHost, backup, restore_requests
from zurtest import OPEN_FOR_BUSINESS, frame, make_client_keys, wait_until

JOB = "Job_7"
LEFT_BEHIND = "mounted by job %s of an earlier run that ended before the appliance was told of it" % JOB


@unittest.skipIf(SKIP, SKIP)
class OracleOobKilledRestoreTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.host = OracleOobHost(self.keys)
        self.addCleanup(self.host.close)
        self.hold = os.path.join(self.host.oracle, "rman-hold")

    def restart(self):
        """The agent started again; its log from this start up to its opening for business."""
        log_start = len(self.host.log_text())
        self.host.start()
        return self.host.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def test_the_next_start_unmounts_what_the_killed_restore_mounted(self):
        done = backup(self, self.host, "Job_1")
        self.assertEqual([], self.host.mounts_below_root())
        record_start = len(self.host.record())
        init, prepare, mount = restore_requests(done, JOB, "username#oracle|recover#yes")
        os.mkfifo(self.hold)
        with self.host.connect() as sock:
            sock.settimeout(600)
            sock.sendall(init)
            self.assertIn(b'value="OK"', reply_of(sock))
            step(self, sock, prepare, "restore-prepare")
            sock.sendall(frame(0, 0, mount))
            self.assertTrue(wait_until(lambda: "rman held" in self.host.record()[record_start:], 300),
                            self.host.log_text())
            mounted = self.host.mounts_below_root()
            self.assertTrue(mounted, "the restore mounted no staging volume")
            self.assertTrue(loop_devices_of(self.host.image))
            self.host.process.send_signal(signal.SIGKILL)
            self.host.process.wait()
        # The held RMAN run ends with the agent's guard; no later run is held.
        os.remove(self.hold)

        log = self.restart()
        self.assertEqual([], self.host.mounts_below_root(), log)
        self.assertEqual([], loop_devices_of(self.host.image), "the staging disk is still attached")
        self.assertEqual(len(mounted), log.count(LEFT_BEHIND), log)
        # What the start ended is not ended again: the record went with it.
        self.host.stop()
        self.assertNotIn(LEFT_BEHIND, self.restart())
        with self.host.staging_view() as folder:
            self.assertEqual(len(DATAFILES), len(os.listdir(os.path.join(folder, "datafile"))))


if __name__ == "__main__":
    unittest.main()
