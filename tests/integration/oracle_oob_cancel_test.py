#!/usr/bin/env python3
"""A job-cancel of ORCL's out-of-band backup while its sync's first RMAN run is held (the stand-in waits while the
FIFO oracle/rman-hold is there, and nothing here ever lets it go): the cancel ends the held run, and the job answers
the freeze with 5140 "Job canceled" and ends, leaving neither a child process, the staging volume mounted nor its
RMAN lock behind.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import unittest
import xml.etree.ElementTree as ET

from loop_host import loop_devices_of, reply_of, well_formed
from oracle_backup_test import JOB_CANCELED, job_children_of
from oracle_oob import SKIP, HeldSyncSteps
from zurtest import frame, messages_until_closed, wait_closed, wait_until


@unittest.skipIf(SKIP, SKIP)
class OracleOobCancelTest(HeldSyncSteps, unittest.TestCase):
    job = "Job_11"

    def test_a_cancel_ends_the_syncs_first_rman_run_and_is_answered_as_a_cancel(self):
        with self.host.connect() as sock:
            self.hold_sync(sock)
            self.addCleanup(os.remove, self.hold)
            with self.host.connect() as other:
                other.sendall(frame(0, 0, ('<job-cancel jobname="%s"/>' % self.job).encode()))
                # Only the cancel can end the held run: without it no answer ever comes.
                body = reply_of(sock, 300)
                self.assertTrue(wait_closed(sock, 300), "the cancelled job kept its link")
                messages_until_closed(other)
        well_formed(self, body)
        reply = ET.fromstring(body)
        self.assertEqual(("backup-freeze", "failed", JOB_CANCELED),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual("Job canceled", reply.get("message"), body)

        self.host.wait_sessions_ended()
        pid = self.host.process.pid
        self.assertTrue(wait_until(lambda: job_children_of(pid) == [], 60), job_children_of(pid))
        self.assertEqual([], self.staging_mounts(), self.host.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.host.image), "the staging disk is still attached")
        self.assertFalse(os.path.exists(self.lock), self.lock)


if __name__ == "__main__":
    unittest.main()
