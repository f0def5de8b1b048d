#!/usr/bin/env python3
"""App-aware mounts and unmounts of ORCL's image whose agent is killed (SIGKILL) or stopped (SIGTERM) at a known
moment of the clone scripts, then started again: the clone record agrees with the clones after the start, and the
appliance's retry of the mount or of the unmount goes through. The moments are the clone stand-in's holds: while
the FIFO oracle/clone-hold is there a mount waits before it makes anything, while oracle/clone-made-hold is there
it waits once its clone runs, and while oracle/teardown-hold is there a teardown waits once it took its clone down.

Needs root, loop devices, mkntfs and ntfs-3g; skipped otherwise.
"""
import os
import signal
import threading
import unittest
import xml.etree.ElementTree as ET

from oracle_app_mount_test import OracleAppMountSteps, clone_options
from oracle_oob import SKIP
from zurtest import OPEN_FOR_BUSINESS, wait_until

# What the start logs for a mount of an earlier run that it undoes.
MOUNT_UNDONE = "of an earlier run that ended before the appliance was told of it"
CLONE_TORN_DOWN = "tore down the clone CLONE1 of ORCL, made by a mount of image '%s'"
NOTHING_LEFT = "nothing is left of the clone CLONE1 of ORCL, recorded for a mount of image '%s'"


@unittest.skipIf(SKIP, SKIP)
class OracleAppMountKilledTest(OracleAppMountSteps, unittest.TestCase):
    """One host; each step kills or stops the agent at its moment, starts it again and retries as the appliance
    would. Each step leaves the host without a clone."""

    def clone_record(self):
        """The agent's record of the clones it made, one line each."""
        path = os.path.join(self.agent.install, "tmpdata", "oracle_app_clones")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return f.read().splitlines()

    def hold(self, name):
        """Makes the stand-in's FIFO; it goes with the step."""
        path = os.path.join(self.oracle, name)
        os.mkfifo(path)
        self.addCleanup(lambda: os.path.exists(path) and os.remove(path))
        return path

    def in_background(self, call, *args):
        """Runs the appliance's side of a job on a thread of its own; the thread, and the list that gets its result or
        the exception that ended it."""
        result = []

        def run():
            try:
                result.append(call(*args))
            except BaseException as failure:
                result.append(failure)

        thread = threading.Thread(target=run)
        thread.start()
        return thread, result

    def end_agent_at(self, record_start, moment, hold, signal_number, thread):
        """Once the stand-in's record shows the moment, the agent is sent the signal and ends; the job's link ends
        with it, and the held script with the agent (its children end with it). No later run is held."""
        self.assertTrue(wait_until(lambda: moment in self.record()[record_start:], 300),
                        self.agent.log_text()[self.agent.run_log_start:])
        self.agent.process.send_signal(signal_number)
        self.agent.process.wait(timeout=300)
        os.remove(hold)
        thread.join(300)
        self.assertFalse(thread.is_alive())

    def restart(self):
        """The agent started again; its log from this start up to its opening for business."""
        log_start = len(self.agent.log_text())
        self.agent.start()
        return self.agent.wait_for_log(OPEN_FOR_BUSINESS, timeout=300, start_at=log_start)

    def assert_mount_and_unmount(self, job, image):
        """The appliance's retry: the mount makes CLONE1 anew, and its unmount takes it and the volume away."""
        mount_point, reply = self.mounted_clone(job, image, clone_options())
        self.assert_service_runs("OracleServiceCLONE1")
        self.unmount(job + "_unmount", image, clone_options(), reply)
        self.assert_unmounted("CLONE1", mount_point)
        self.assertEqual([], self.clone_record())

    def test_1_a_mount_killed_before_its_clone_script_made_anything(self):
        image = "Image_11"
        hold = self.hold("clone-hold")
        record_start = len(self.record())
        thread, _ = self.in_background(self.mount_on_link, "Job_2201", image, clone_options())
        self.end_agent_at(record_start, "clone held [CLONE1]", hold, signal.SIGKILL, thread)
        self.assertEqual(1, len([line for line in self.clone_record() if line.startswith("CLONE1 ORCL %s" % image)]),
                         self.clone_record())
        self.assertIsNone(self.clone_document("CLONE1"))

        log = self.restart()
        self.assertEqual([], self.clone_record())
        self.assertEqual([], self.staging_loops())
        self.assertIn(NOTHING_LEFT % image, log)
        self.assertIn(MOUNT_UNDONE, log)
        self.assert_mount_and_unmount("Job_2202", image)

        # What the start made agree stays so: the next start changes nothing.
        self.agent.stop(timeout=300)
        log = self.restart()
        self.assertNotIn("OracleCloneReconcile", log)

    def test_2_a_mount_ended_between_its_clone_and_its_reply(self):
        for name, signal_number, image in [("SIGKILL", signal.SIGKILL, "Image_12"),
                                           ("SIGTERM", signal.SIGTERM, "Image_13")]:
            with self.subTest(name):
                hold = self.hold("clone-made-hold")
                record_start = len(self.record())
                thread, _ = self.in_background(self.mount_on_link, "Job_2211", image, clone_options())
                self.end_agent_at(record_start, "clone made [CLONE1]", hold, signal_number, thread)
                # The clone runs on the image's volume, which the agent's end left mounted and unreported.
                self.assertEqual("OPEN", self.clone_document("CLONE1").get("status"))
                self.assertTrue(self.service_exists("OracleServiceCLONE1"))

                log = self.restart()
                # The clone went before its volume did.
                self.assertIn(CLONE_TORN_DOWN % image, log)
                self.assertIn(MOUNT_UNDONE, log)
                self.assertLess(log.index(CLONE_TORN_DOWN % image), log.index(MOUNT_UNDONE), log)
                self.assertEqual(["OracleAppTeardown.bat [CLONE1] [C:\\oracle\\home]"],
                                 self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
                self.assertIsNone(self.clone_document("CLONE1"))
                self.assertFalse(self.service_exists("OracleServiceCLONE1"))
                self.assertEqual([], self.clone_record())
                self.assertEqual([], self.staging_loops())
                self.assert_mount_and_unmount("Job_2212", image)

    def test_3_an_unmount_killed_after_its_teardown_took_the_clone_down(self):
        image = "Image_14"
        mount_point, reply = self.mounted_clone("Job_2221", image, clone_options())
        hold = self.hold("teardown-hold")
        record_start = len(self.record())
        thread, _ = self.in_background(self.unmount, "Job_2222", image, clone_options(), reply)
        self.end_agent_at(record_start, "teardown done [CLONE1]", hold, signal.SIGKILL, thread)
        self.assertIsNone(self.clone_document("CLONE1"))

        log = self.restart()
        # The mount was reported: its volume stays for the appliance's repeated unmount, and so does the line.
        self.assertNotIn(MOUNT_UNDONE, log)
        self.assertIn(self.agent.host_folder(mount_point), self.agent.mounts_below_root())
        answer = self.unmount("Job_2223", image, clone_options(), reply)
        self.assertEqual("OK", answer.get("value"), ET.tostring(answer))
        self.assert_unmounted("CLONE1", mount_point)
        self.assertEqual([], self.clone_record())


if __name__ == "__main__":
    unittest.main()
