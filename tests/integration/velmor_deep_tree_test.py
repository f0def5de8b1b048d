#!/usr/bin/env python3
"""Trees past the host's 4,096-byte path limit through the copy engine, as a user meets them: 20 folders of 250
characters with a file at the bottom, and a path of 30,000 characters. Each is copied
exactly (rsync and cmp a stretch at a time, deep_tree.py) and left alone by a rerun. A file whose path is past
Windows' 32,767 characters is the one thing left out: the job ends with 28 (files not copied) and names it in its
ignored-error log. Needs root (the comparison's bind mounts); skipped otherwise."""
import gzip
import os
import shutil
import sys
import unittest

from deep_tree import chain_state, deep_differences, make_chain, remove_tree, same_file
from loop_host import RSYNC_CHECK
from velmor_job_test import JobRoot, velmor

SKIP = None if os.geteuid() == 0 and shutil.which("unshare") else "comparing trees past rsync's limit needs root"
FILES_NOT_COPIED = 28
# \\?\C:\data\src\ and \\?\C:\data\stage\ before a tree's own name.
SOURCE_PREFIX = len("\\\\?\\C:\\data\\src\\")


def folders(count, length, letter):
    return [("%04d-" % i).ljust(length, letter) for i in range(count)]


class DeepTreeJobs:
    def setUp(self):
        JobRoot.setUp(self)
        # Deeper than shutil's removal reaches; runs before the job root's own clean-up.
        self.addCleanup(remove_tree, self.root)

    def job(self, *more):
        r = velmor(["--source", "C:\\data\\src", "--target", "C:\\data\\stage"] + list(more), self.root)
        return r.returncode, r.stdout + r.stderr

    def assert_copied_exactly_and_rerun_leaves_it(self, name, names):
        """The chain `names` under C:\\data\\src\\<name>, a file at its bottom and one half way down, is copied
        exactly, and a second job changes nothing on the target."""
        data = os.urandom(70000)
        make_chain(os.path.join(self.src, name), names,
                   {len(names): {"bottom.bin": data}, len(names) // 2: {"middle.txt": name.encode()}})
        source, target = os.path.join(self.src, name), os.path.join(self.stage, name)

        code, out = self.job()
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(deep_differences(source, target, RSYNC_CHECK), [])
        self.assertTrue(same_file(source, target, names, "bottom.bin"))
        before = chain_state(target)

        code, out = self.job()
        self.assertEqual(code, 0, out[-3000:])
        self.assertEqual(chain_state(target), before)


# Each class is a test run of its own, so that each deep tree has the whole run's time.
@unittest.skipIf(SKIP, SKIP)
class VelmorTreePastTheKernelsLimit(DeepTreeJobs, unittest.TestCase):
    def test_twenty_folders_of_250_characters(self):
        self.assert_copied_exactly_and_rerun_leaves_it("wide", folders(20, 250, "w"))


@unittest.skipIf(SKIP, SKIP)
class VelmorThirtyThousandCharacterPath(DeepTreeJobs, unittest.TestCase):
    def test_a_path_of_30000_characters(self):
        names = folders(120, 250, "l")
        self.assertGreater(SOURCE_PREFIX + len("long\\") + sum(len(n) + 1 for n in names), 30000)
        self.assert_copied_exactly_and_rerun_leaves_it("long", names)


@unittest.skipIf(SKIP, SKIP)
class VelmorPathPastWindowsLimit(DeepTreeJobs, unittest.TestCase):
    def test_a_path_past_windows_limit_is_left_out_named_and_the_job_fails(self):
        names = folders(130, 250, "o")
        deepest = SOURCE_PREFIX + len("over") + sum(len(n) + 1 for n in names)
        # The folder and a short name in it fit; a long name does not.
        fits, over = "fits.txt", "o" * (32767 - deepest)
        self.assertLessEqual(deepest + 1 + len(fits), 32767)
        self.assertGreater(deepest + 1 + len(over), 32767)
        make_chain(os.path.join(self.src, "over"), names, {len(names): {fits: b"fits", over: b"over"}})
        errors = os.path.join(self.data, "errors.gz")

        code, out = self.job("--bdd", "--ignored-error-file", "C:\\data\\errors.gz", "--ignored-error-threshold", "5")
        self.assertEqual(code, FILES_NOT_COPIED, out[-3000:])
        source, target = os.path.join(self.src, "over"), os.path.join(self.stage, "over")
        differences = deep_differences(source, target, RSYNC_CHECK)
        self.assertEqual(len(differences), 1, differences)
        self.assertTrue(differences[0].startswith(">f+++++++++ ") and differences[0].endswith("/" + over),
                        differences)
        self.assertTrue(same_file(source, target, names, fits))
        with gzip.open(errors, "rb") as f:
            lines = f.read().decode().splitlines()
        entry = "\\\\".join([""] + ["over"] + names + [over])
        self.assertEqual(len(lines), 1, lines)
        fields = lines[0].split("\t")
        self.assertEqual(fields[0], entry)
        self.assertTrue(fields[2].endswith("[ERROR_FILENAME_EXCED_RANGE]"), fields[2])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
