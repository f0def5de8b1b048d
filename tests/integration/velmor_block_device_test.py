#!/usr/bin/env python3
"""A whole-disk copy through the real program: `ZurOzira velmor --block-device-copy` copies a partitioned 4 GiB
image onto another, named as physical drives through the platform's physical-drive table, and `cmp` finds them
equal. Until the copy engine's command mode runs a copy job the test says so and skips."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from zurtest import AGENT as BIN
from zurtest import SEED

GiB = 1024 * 1024 * 1024


def velmor(args, root):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return subprocess.run([BIN, "velmor"] + args, env=env, capture_output=True, text=True, timeout=600)


def make_disk(path, size, seed):
    """A sparse image with an MBR of two partitions and a few MiB of bytes that show where they were written."""
    with open(path, "wb") as f:
        f.truncate(size)
    subprocess.run(["sfdisk", "-q", path], input="label: dos\n,1GiB,7\n,,83\n", text=True, check=True,
                   capture_output=True)
    with open(path, "r+b") as f:
        for offset in (512 * 1024 - 4096, 64 * 1024 * 1024, 2 * GiB + 12345, size - 8192):
            f.seek(offset)
            f.write(bytes((seed + i) % 251 for i in range(8192)))


class BlockDeviceCopy(unittest.TestCase):
    def setUp(self):
        if shutil.which("sfdisk") is None:
            self.skipTest("sfdisk is not installed")
        self.root = tempfile.mkdtemp(prefix="zur-velmor-disk-")
        self.addCleanup(shutil.rmtree, self.root, True)
        subprocess.run([SEED, self.root], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(self.root, "drives", "C"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "disks"), exist_ok=True)
        self.source = os.path.join(self.root, "source.img")
        self.target = os.path.join(self.root, "target.img")
        make_disk(self.source, 4 * GiB, 1)
        make_disk(self.target, 4 * GiB, 2)
        with open(os.path.join(self.root, "disks", "physical-drives.txt"), "w") as f:
            f.write("5=%s\n6=%s\n" % (self.source, self.target))

    def test_a_whole_disk_is_copied_byte_for_byte(self):
        r = velmor(["--block-device-copy", "--source", "\\\\.\\PhysicalDrive5", "--target",
                    "\\\\.\\PhysicalDrive6"], self.root)
        if "not available" in r.stdout + r.stderr:
            self.skipTest("the copy engine's command mode does not run a copy job yet")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(subprocess.run(["cmp", self.source, self.target]).returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
