#!/usr/bin/env python3
"""Snapshots of the VSS stand-in through the real programs: a snapshot that was to end with the process that took it
(dd conv=vss) outlives that process only when it is killed, and the agent's next start removes it, device and
catalog line, and logs it."""
import fcntl
import os
import re
import signal
import subprocess
import sys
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


def snapshot_host(test, content):
    """An installation (not started) whose C:\\data\\in holds the content, and the environment of a dd on it;
    (installation, the Linux folder of C:\\data, the environment)."""
    inst = Installation(test, prefix="zur-vss-")
    inst.configure(port=free_port())
    data = os.path.join(inst.root, "drives", "C", "data")
    os.makedirs(data)
    with open(os.path.join(data, "in"), "wb") as f:
        f.write(content)
    env = dict(inst.env)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return inst, data, env


class LeftBehindSnapshots(unittest.TestCase):
    def test_a_killed_owners_snapshot_is_removed_at_the_next_start(self):
        inst, data, env = snapshot_host(self, os.urandom(100000))
        # A sparse input the snapshot copies at once but that takes dd minutes to read in 512-byte blocks: dd is
        # still reading from its snapshot when it is killed (a FIFO output is refused at once, and dd then ended
        # its snapshot itself, racing the kill).
        os.truncate(os.path.join(data, "in"), 2 << 30)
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


class KilledSnapshotCopies(unittest.TestCase):
    """A snapshot copy killed while it is being taken has reserved its device but has no catalog line yet."""

    def test_a_killed_copys_device_goes_at_the_next_start_and_a_living_ones_stays(self):
        inst, data, env = snapshot_host(self, os.urandom(100000))
        # A writer outside the platform layer that never pauses: every copy of C: sees a change and is taken again,
        # so each dd stays in its snapshot's copy (for up to Windows' ten seconds) with its device reserved.
        writer = subprocess.Popen([sys.executable, "-c", "import sys\nwhile True:\n"
                                   "    open(sys.argv[1], 'w').write('x')", os.path.join(data, "busy")])
        self.addCleanup(lambda: (writer.kill(), writer.wait()))

        def dd_reserving_a_device():
            """A dd conv=vss of C:, once its device folder is there; (the process, the folder's name)."""
            before = set(devices(inst.root))
            dd = subprocess.Popen([AGENT, "dd", "if=C:\\data\\in", "of=/dev/null", "conv=vss"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: dd.poll() is None and (dd.kill(), dd.wait()))
            deadline = time.time() + 60
            while set(devices(inst.root)) == before and time.time() < deadline and dd.poll() is None:
                time.sleep(0.01)
            made = sorted(set(devices(inst.root)) - before)
            self.assertEqual(1, len(made), "dd ended with %r before it reserved a device" % dd.poll())
            return dd, made[0]

        killed, killed_device = dd_reserving_a_device()
        killed.kill()  # SIGKILL in the middle of its copy
        killed.wait()
        self.assertEqual([], catalog_lines(inst.root))
        self.assertIn(killed_device, devices(inst.root))

        # Another copy, stopped while it holds its device (never while it holds the catalog's lock): its owner lives.
        living, living_device = dd_reserving_a_device()
        lock = open(os.path.join(inst.root, "vss", "snapshots.conf.lock"), "a")
        self.addCleanup(lock.close)
        while True:
            living.send_signal(signal.SIGSTOP)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(lock, fcntl.LOCK_UN)
                break
            except BlockingIOError:
                living.send_signal(signal.SIGCONT)
                time.sleep(0.01)
        self.addCleanup(lambda: living.poll() is None and living.send_signal(signal.SIGCONT))

        inst.start()
        inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertNotIn(killed_device, devices(inst.root))
        self.assertNotIn(killed_device + ".raw", devices(inst.root))
        self.assertIn(living_device, devices(inst.root))
        self.assertIsNone(living.poll())
        self.assertEqual(inst.stop(), 0)

        # The living copy ends on its own once it may go on, and takes its device with it.
        living.send_signal(signal.SIGCONT)
        writer.kill()
        living.wait()
        self.assertEqual([], devices(inst.root))


if __name__ == "__main__":
    unittest.main()
