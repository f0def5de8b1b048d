#!/usr/bin/env python3
"""Snapshots of the VSS stand-in through the real programs: a snapshot that was to end with the process that took it
(dd conv=vss) outlives that process only when it is killed, and the agent's next start removes it, device and
catalog line, and logs it."""
import os
import re
import subprocess
import time
import unittest

from zurtest import AGENT, Installation, free_port

OPEN_FOR_BUSINESS = re.compile(r"ZurOzira\(version [0-9.]+\) is open for business!")


def catalog_lines(root):
    path = os.path.join(root, "vss", "snapshots.conf")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line for line in f.read().splitlines() if line]


def devices(root):
    folder = os.path.join(root, "devices")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class LeftBehindSnapshots(unittest.TestCase):
    def test_a_killed_owners_snapshot_is_removed_at_the_next_start(self):
        inst = Installation(self, prefix="zur-vss-")
        inst.configure(port=free_port())
        data = os.path.join(inst.root, "drives", "C", "data")
        os.makedirs(data)
        # A sparse input the snapshot copies at once but that takes dd minutes to read in 512-byte blocks: dd is
        # still reading from its snapshot when it is killed (a FIFO output is refused at once, and dd then ended
        # its snapshot itself, racing the kill).
        with open(os.path.join(data, "in"), "wb") as f:
            f.write(os.urandom(100000))
            f.truncate(2 << 30)
        env = dict(inst.env)
        env.pop("ZUROZIRA_SERVICE_NAME", None)
        dd = subprocess.Popen([AGENT, "dd", "if=C:\\data\\in", "of=/dev/null", "bs=512", "conv=vss"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: dd.poll() is None and (dd.kill(), dd.wait()))
        deadline = time.time() + 60
        while not catalog_lines(inst.root) and time.time() < deadline and dd.poll() is None:
            time.sleep(0.05)
        lines = catalog_lines(inst.root)
        self.assertEqual(len(lines), 1, "dd ended with %r before its snapshot was catalogued" % dd.poll())
        self.assertEqual(devices(inst.root), ["HarddiskVolumeShadowCopy1"])
        snapshot_id = lines[0].split("=", 1)[1].split("|")[0]

        time.sleep(0.2)
        self.assertIsNone(dd.poll(), "dd ended before it was killed")
        dd.kill()  # SIGKILL: the snapshot's object never ends
        dd.wait()
        self.assertEqual(len(catalog_lines(inst.root)), 1)
        self.assertEqual(devices(inst.root), ["HarddiskVolumeShadowCopy1"])

        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertEqual(catalog_lines(inst.root), [])
        self.assertEqual(devices(inst.root), [])
        self.assertIn("Removed snapshot %s of volume " % snapshot_id, text)
        self.assertIn("(\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1) left behind by process %d, which is gone"
                      % dd.pid, text)
        self.assertEqual(inst.stop(), 0)

        # The next start finds nothing more to remove.
        before = len(inst.log_text())
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS, start_at=before)
        self.assertNotIn("Removed snapshot", text)
        self.assertEqual(inst.stop(), 0)


if __name__ == "__main__":
    unittest.main()
