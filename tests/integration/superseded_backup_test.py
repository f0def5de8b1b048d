#!/usr/bin/env python3
"""Backups of one application that overlap, over the wire. A newer backup stops the older one of its application,
which answers 5140 "Job canceled" whether it waits for the appliance or is still in its backup-start, never 5017 (no
link dropped). Two backups started at once while an older one waits for its freeze: the first to start stops the
older one, the second stops the first, and no two of them run at once.

E: is a folder volume of the host, discovered as a "FileSystem" application; disk 1, an empty image, is the staging
LUN that the older backup formats. Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import re
import unittest
import xml.etree.ElementTree as ET

from loop_host import MIB, LoopHostClass, add_staging_disk, backup_prepare, backup_start, reply_of, skip_reason, step
from zurtest import frame, messages_until_closed

JOB_CANCELED = "5140"
LINK_LOST = "5017"
LUN_ID = "60A98000B0B0C0E1"


def staging_disk(host):
    return [add_staging_disk(host, LUN_ID, 1, 64 * MIB)]


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk")


@unittest.skipIf(SKIP, SKIP)
class SupersededBackupTest(LoopHostClass, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_agent(staging_disk)

    def start(self, job, application):
        sock = self.agent.connect()
        sock.settimeout(240)
        sock.sendall(frame(0, 0, backup_start(job, application)))
        return sock

    def cancel(self, job):
        with self.agent.connect() as other:
            other.sendall(frame(0, 0, b'<job-cancel jobname="%s"/>' % job.encode()))
            messages_until_closed(other)

    def assert_cancelled(self, job, replies):
        """The job's last reply fails it with 5140 "Job canceled", and none speaks of a lost link."""
        elements = [ET.fromstring(body) for body in replies]
        self.assertTrue(elements, "%s sent no reply" % job)
        self.assertEqual([], [ET.tostring(e) for e in elements if e.get("errorcode") == LINK_LOST])
        self.assertEqual(("failed", JOB_CANCELED, "Job canceled"),
                         (elements[-1].get("value"), elements[-1].get("errorcode"), elements[-1].get("message")),
                         [ET.tostring(e) for e in elements])

    def test_two_backups_started_at_once_stop_the_running_one_and_then_each_other(self):
        application = self.agent.e_application()
        log_start = len(self.agent.log_text())
        older = self.start("Job_A", application)
        newer = {}
        try:
            reply = ET.fromstring(reply_of(older))
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            component = reply.find("appcomponents/appcomponent").get("compuuid")
            step(self, older, backup_prepare(component, LUN_ID, False), "backup-prepare")
            # Job_A waits for backup-freeze; both newer jobs arrive together.
            newer = {job: self.start(job, application) for job in ("Job_B", "Job_C")}
            self.assert_cancelled("Job_A", messages_until_closed(older))

            first = {job: reply_of(sock) for job, sock in newer.items()}
            running = [job for job, body in first.items()
                       if (ET.fromstring(body).tag, ET.fromstring(body).get("value")) == ("backup-start", "OK")]
            self.assertEqual(1, len(running), first)
            stopped = [job for job in newer if job not in running][0]
            self.assert_cancelled(stopped, [first[stopped]] + messages_until_closed(newer[stopped]))

            # The job that runs on is the appliance's to end: it cancels it once the staging LUN is prepared.
            survivor = newer[running[0]]
            component = ET.fromstring(first[running[0]]).find("appcomponents/appcomponent").get("compuuid")
            step(self, survivor, backup_prepare(component, LUN_ID, True), "backup-prepare")
            self.cancel(running[0])
            self.assert_cancelled(running[0], messages_until_closed(survivor))
        finally:
            for sock in [older] + list(newer.values()):
                sock.close()
        self.agent.wait_sessions_ended()
        # A job is reported stopped only once it has ended.
        log = self.agent.log_text()[log_start:]
        stops = list(re.finditer(r"Old job (\S+) successfully killed", log))
        self.assertEqual(2, len(stops), log)
        for stop in stops:
            ended = log.find("%s Notifying quit event" % stop.group(1))
            self.assertTrue(0 <= ended < stop.start(), "\n".join(line for line in log.splitlines()
                                                                if "Old job" in line or "Notifying quit" in line))


if __name__ == "__main__":
    unittest.main()
