#!/usr/bin/env python3
"""The copy engine's incremental copy of a tracked file, its change bitmap fetched from the activity monitor's
stand-in over the local socket: the blocks the bitmap marks are what is copied, and the target ends equal to the
source."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

from zurtest import AGENT, BIN_DIR, SEED

MONITOR = os.path.join(BIN_DIR, "zur-activity-monitor")
GRAIN = 65536
BLOCKS = 16
LAST_BACKUP = 1700000000


def file_time(seconds):
    return (seconds + 11644473600) * 10000000


def bitmap_file(bitmap_id, created, file_id, marked):
    bits = bytearray((BLOCKS + 7) // 8)
    for block in marked:
        bits[block // 8] |= 1 << (block % 8)
    header = bytearray(512)
    header[0:4] = b"EBRb"
    struct.pack_into("<HH", header, 4, 512, 22)
    struct.pack_into("<Q", header, 24, file_id)
    struct.pack_into("<I", header, 56, GRAIN)
    struct.pack_into("<I", header, 64, len(bits))
    struct.pack_into("<QQQ", header, 72, BLOCKS * GRAIN, bitmap_id, created)
    return bytes(header) + bytes(bits)


class ChangeTrackerSocket(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zur-change-tracker-")
        self.addCleanup(shutil.rmtree, self.root, True)
        subprocess.run([SEED, self.root], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{5a1c0c5e-0000-4000-8000-00000000000c}" letter="C" folder="drives/C"/>'
                    '</volumes>\n')
        data = os.path.join(self.root, "drives", "C", "data")
        self.src = os.path.join(data, "src")
        self.stage = os.path.join(data, "stage")
        os.makedirs(self.src)
        os.makedirs(self.stage)
        self.env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        self.env.pop("ZUROZIRA_SERVICE_NAME", None)

    def start_monitor(self):
        monitor = subprocess.Popen([MONITOR], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            monitor.send_signal(signal.SIGTERM)
            try:
                monitor.wait(timeout=30)
            except subprocess.TimeoutExpired:
                monitor.kill()
                monitor.wait()
            monitor.stdout.close()
            monitor.stderr.close()

        self.addCleanup(stop)
        self.assertEqual(monitor.stdout.readline(), "listening\n", monitor.stderr.read() if monitor.poll() else "")
        return monitor

    def test_the_incremental_copy_takes_exactly_the_marked_blocks(self):
        # The target holds the file as the last backup left it; since then the marked blocks were written.
        rnd = random.Random(129)
        before = bytes(rnd.getrandbits(8) for _ in range(BLOCKS * GRAIN))
        marked = {1, 5, 15}
        source = bytearray(before)
        for block in marked:
            source[block * GRAIN:(block + 1) * GRAIN] = bytes(rnd.getrandbits(8) for _ in range(GRAIN))
        source = bytes(source)
        with open(os.path.join(self.src, "disk.vhdx"), "wb") as f:
            f.write(source)
        with open(os.path.join(self.stage, "disk.vhdx"), "wb") as f:
            f.write(before)
        folder = os.path.join(self.root, "activity_monitor")
        os.makedirs(folder, exist_ok=True)
        file_id = os.stat(os.path.join(self.src, "disk.vhdx")).st_ino
        with open(os.path.join(folder, "old.bitmap"), "wb") as f:
            f.write(bitmap_file(7, file_time(LAST_BACKUP - 100), file_id, marked))
        with open(os.path.join(folder, "new.bitmap"), "wb") as f:
            f.write(bitmap_file(8, file_time(LAST_BACKUP + 100), file_id, []))
        with open(os.path.join(folder, "tracked.txt"), "w") as f:
            f.write("C:\\data\\src\\disk.vhdx\told.bitmap\tnew.bitmap\n")
        self.start_monitor()
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

        r = subprocess.run([AGENT, "velmor", "--source", "C:\\data\\src", "--target", "C:\\data\\stage",
                            "--last-backup-date", str(LAST_BACKUP)],
                           env=self.env, capture_output=True, text=True, timeout=240)
        if r.returncode == 46 and "is not available in this build" in r.stdout:
            self.skipTest("the file-system walk is not part of this build yet")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Performing incremental copy for disk.vhdx", r.stdout)
        self.assertIn("BitmapId 0x0000000000000007", r.stdout)
        self.assertIn("; 3 bits set (", r.stdout)
        # Three blocks of sixteen were copied, and the target is the source again, byte for byte.
        self.assertIn("Copied 1 files (196608 bytes)", r.stdout)
        self.assertIn("Data Change: 18.75%", r.stdout)
        self.assertRegex(r.stdout, r"Target write times: \d+ ms total, 3 writes,")
        cmp = subprocess.run(["cmp", os.path.join(self.src, "disk.vhdx"), os.path.join(self.stage, "disk.vhdx")],
                             capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
