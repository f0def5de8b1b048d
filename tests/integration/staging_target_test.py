#!/usr/bin/env python3
"""A backup whose staging volume is taken from under its copy, over the wire on the loop tier. E: is a folder holding a
tree, disk 1 an empty 512 MiB image that the appliance presents as the staging LUN. The backup's copy engine is held
at its start (its pause file) while an operator takes the staging volume's mount point away (mountvol /D through the
platform layer, which unmounts it for real): the mount point is then a plain folder of C:. The engine refuses a
target that is no longer the volume it was given, the backup fails with 5136 (the target volume is not readable),
and nothing of E: is written onto C:. Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import (MIB, PAUSE, LoopHostClass, add_staging_disk, backup_prepare, backup_start, copy_engine_children,
                       loop_devices_of, reply_of, skip_reason, step)
from zurtest import frame, messages_until_closed, program, wait_until

LUN_ID = "60A98000B0B0C0D1"
MOUNT_ROOT = "C:\\Windows\\tal"
TARGET_NOT_READABLE = "5136"


def empty_staging_disk(host):
    return [add_staging_disk(host, LUN_ID, 1, 512 * MIB)]


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk")


@unittest.skipIf(SKIP, SKIP)
class StagingTargetTest(LoopHostClass, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_agent(empty_staging_disk)

    @classmethod
    def tearDownClass(cls):
        pause = os.path.join(cls.agent.root, PAUSE)
        if os.path.exists(pause):
            os.remove(pause)
        super().tearDownClass()

    def windows_path(self, folder):
        """The path on C: of a folder below drives/C."""
        relative = os.path.relpath(folder, os.path.join(self.agent.root, "drives", "C"))
        return "C:\\" + relative.replace("/", "\\")

    def files_below_mount_root(self):
        found = []
        for folder, _, files in os.walk(self.agent.host_folder(MOUNT_ROOT)):
            found += [os.path.join(folder, name) for name in files]
        return found

    def test_a_copy_whose_staging_volume_was_unmounted_under_it_fails_the_backup(self):
        pause = os.path.join(self.agent.root, PAUSE)
        os.makedirs(os.path.dirname(pause), exist_ok=True)
        open(pause, "w").close()
        application = self.agent.e_application()
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start("Job_1", application)))
            reply = ET.fromstring(reply_of(sock))
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), ET.tostring(reply))
            component = reply.find("appcomponents/appcomponent").get("compuuid")
            step(self, sock, backup_prepare(component, LUN_ID, False), "backup-prepare")
            # The copy runs in the freeze step: its reply comes once the copy is over.
            sock.sendall(frame(0, 0, b"<backup-freeze/>"))
            self.assertTrue(wait_until(lambda: copy_engine_children(self.agent), 120, 0.1), "no copy engine started")
            mounts = [m for m in self.agent.mounts_below_root()
                      if m.startswith(self.agent.host_folder(MOUNT_ROOT) + "/")]
            self.assertEqual(1, len(mounts), mounts)
            taken = subprocess.run([program("zur-mountvol"), self.windows_path(mounts[0]), "/D"], env=self.agent.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(0, taken.returncode, taken.stdout)
            self.assertEqual([], self.agent.mounts_below_root())
            os.remove(pause)

            freeze = ET.fromstring(reply_of(sock))
            self.assertEqual(("backup-freeze", "failed", TARGET_NOT_READABLE),
                             (freeze.tag, freeze.get("value"), freeze.get("errorcode")), ET.tostring(freeze))
            messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        self.assertEqual([], self.files_below_mount_root())
        self.assertEqual([], self.agent.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))


if __name__ == "__main__":
    unittest.main()
