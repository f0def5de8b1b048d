#!/usr/bin/env python3
"""A job-cancel of ORCL's out-of-band backup while its sync's first RMAN run is held (the stand-in waits while the
FIFO oracle/rman-hold is there, and nothing here ever lets it go): the cancel ends the held run, and the job answers
the freeze with 5140 "Job canceled" and ends, leaving neither a child process, the staging volume mounted nor its
RMAN lock behind. An RMAN session that outlives the cancel's kill keeps the cancelled job in its clean-up (for up to
a minute, then it is killed): a backup asked for meanwhile is refused with what the older job waits for.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import loop_devices_of, reply_of, well_formed
from oracle_backup_test import JOB_CANCELED, SECOND_BACKUP, job_children_of, write_private
from oracle_oob import SID, SKIP, HeldSyncSteps, backup_start
from zurtest import frame, messages_until_closed, wait_closed, wait_until


@unittest.skipIf(SKIP, SKIP)
class OracleOobCancelTest(HeldSyncSteps, unittest.TestCase):
    job = "Job_11"

    def cancel_held_sync(self, sock):
        """The job-cancel of the held sync on a link of its own; the held job's answer to its freeze, which must be
        the cancel's."""
        with self.host.connect() as other:
            other.sendall(frame(0, 0, ('<job-cancel jobname="%s"/>' % self.job).encode()))
            # Only the cancel can end the held run: without it no answer ever comes.
            body = reply_of(sock, 300)
            messages_until_closed(other)
        well_formed(self, body)
        reply = ET.fromstring(body)
        self.assertEqual(("backup-freeze", "failed", JOB_CANCELED),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual("Job canceled", reply.get("message"), body)

    def assert_nothing_left(self):
        self.host.wait_sessions_ended()
        pid = self.host.process.pid
        self.assertTrue(wait_until(lambda: job_children_of(pid) == [], 60), job_children_of(pid))
        self.assertEqual([], self.staging_mounts(), self.host.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.host.image), "the staging disk is still attached")
        self.assertFalse(os.path.exists(self.lock), self.lock)

    def test_a_cancel_ends_the_syncs_first_rman_run_and_is_answered_as_a_cancel(self):
        with self.host.connect() as sock:
            self.hold_sync(sock)
            self.addCleanup(os.remove, self.hold)
            self.cancel_held_sync(sock)
            self.assertTrue(wait_closed(sock, 300), "the cancelled job kept its link")
        self.assert_nothing_left()

    def test_a_backup_asked_for_while_the_cancelled_job_waits_for_its_rman_session_hears_what_it_waits_for(self):
        # A session of RMAN that the cancel's kill only marks: it goes on until its call returns.
        database = os.path.join(self.host.oracle, SID + ".xml")
        with self.host.connect() as sock:
            self.hold_sync(sock)
            self.addCleanup(os.remove, self.hold)
            root = ET.parse(database).getroot()
            ET.SubElement(root, "session", id="12,9", program="rman@host")
            write_private(database, ET.tostring(root).decode() + "\n")
            write_private(os.path.join(self.host.oracle, "session-kill-lingers"), "12,9\n")
            record_start = len(self.host.record())
            self.cancel_held_sync(sock)
            # The clean-up's first look at the RMAN sessions that are left: from now on it waits for the session.
            self.assertTrue(wait_until(lambda: "from v$process p, v$session s" in self.host.record()[record_start:],
                                       300), self.host.record()[record_start:])

            with self.host.connect() as second:
                second.settimeout(300)
                second.sendall(backup_start("Job_12"))
                body = reply_of(second)
                messages_until_closed(second)
            well_formed(self, body)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "failed", SECOND_BACKUP),
                             (reply.tag, reply.get("value"), reply.get("errorcode")), body)
            self.assertIn("The cancelled backup of %s (job %s) waits for the RMAN sessions it left to end"
                          % (SID, self.job), reply.get("errormessage"), body)

            # Its DBA ends the session: the job's clean-up sees it gone and the job ends.
            subprocess.run([os.path.join(self.host.root, "tools", "orakill"), SID, "12"], env=self.host.env,
                           check=True, stdout=subprocess.DEVNULL)
            self.assertTrue(wait_closed(sock, 300), "the cancelled job kept its link")
        self.assert_nothing_left()
        with open(database) as f:
            self.assertNotIn('id="12,9"', f.read())


if __name__ == "__main__":
    unittest.main()
