#!/usr/bin/env python3
"""The ignored-error log of bdd jobs through the real program: files that cannot be opened are logged instead of
ending the copy until the threshold is passed, the log is a whole gzip file under its own name whatever the job's
end, and the next change-list job retries what failed, reading the list from the data folder that option loading
gives and from nowhere else."""
import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from velmor_job_test import JobRoot
from velmor_change_list_test import change_list, ROOT_PATH
from zurtest import AGENT as BIN

ERRORS = "C:\\data\\errors.gz"
# What the platform's CreateFile answers for a file whose fault is set, as the log describes it.
ACCESS_DENIED = "CreateFile:Access is denied [ERROR_ACCESS_DENIED]"


def velmor(args, root, cwd=None):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return subprocess.run([BIN, "velmor"] + args, env=env, cwd=cwd, capture_output=True, text=True, timeout=240)


class IgnoredErrorRoot:
    """A job root (JobRoot) with the ignored-error log at C:\\data\\errors.gz; its methods are taken by the test
    classes."""

    def setUp(self):
        JobRoot.setUp(self)
        self.errors = os.path.join(self.data, "errors.gz")
        self.kept = os.path.join(self.stage, ".talvoro", "ignored_errors.gz")

    def refuse_opening(self, *names):
        """Every CreateFile of these source files (below C:\\data\\src) fails with access denied."""
        with open(os.path.join(self.root, "faults.txt"), "w") as f:
            for name in names:
                f.write("CreateFile 5 0 %s\n" % os.path.join(self.src, *name.split("/")))

    def bdd_job(self, *more, cwd=None):
        return velmor(["--source", "C:\\data\\src", "--target", "C:\\data\\stage", "--bdd", "--ignored-error-file",
                       ERRORS] + list(more), self.root, cwd)

    def logged(self, path):
        with gzip.open(path, "rb") as f:
            return f.read()

    def assert_whole_log(self, path):
        self.assertFalse(os.path.exists(self.errors + ".tmp"))
        check = subprocess.run(["gzip", "-t", path], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def differences(self, folder, *excluded):
        args = ["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*"]
        args += ["--exclude=" + name for name in excluded]
        out = subprocess.run(args + [os.path.join(self.src, folder) + "/", os.path.join(self.stage, folder) + "/"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout


def take_root(cls):
    for name in ("setUp", "refuse_opening", "bdd_job", "logged", "assert_whole_log", "differences"):
        setattr(cls, name, getattr(IgnoredErrorRoot, name))
    return cls


@take_root
class VelmorIgnoredErrors(unittest.TestCase):
    def test_the_threshold_decides_the_end_and_the_log_is_whole_either_way(self):
        bad = ["dir/bad1.txt", "dir/bad2.txt"]
        # Past the threshold the job ends with the code of the failure that passed it: 28, files not copied.
        cases = [
            # files that cannot be opened, threshold, exit code
            (1, 0, 28),
            (1, 1, 0),
            (2, 1, 28),
            (1, 2, 0),
            (2, 2, 0),
            (1, 5, 0),
            (2, 5, 0),
        ]
        for count, threshold, code in cases:
            with self.subTest(files=count, threshold=threshold):
                shutil.rmtree(self.stage)
                os.makedirs(self.stage)
                if os.path.exists(self.errors):
                    os.remove(self.errors)
                for name in bad:
                    with open(os.path.join(self.src, *name.split("/")), "w") as f:
                        f.write(name)
                self.refuse_opening(*bad[:count])
                r = self.bdd_job("--ignored-error-threshold", str(threshold))
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)

                self.assert_whole_log(self.errors)
                expected = sorted("\\\\dir\\\\bad%d.txt\tfile\t%s\n" % (n + 1, ACCESS_DENIED) for n in range(count))
                lines = self.logged(self.errors).decode().splitlines(keepends=True)
                self.assertEqual(sorted(lines), expected)
                for name in bad[:count]:
                    self.assertFalse(os.path.exists(os.path.join(self.stage, *name.split("/"))))
                if code == 0:
                    # The next job's copy of the list, and every other file copied.
                    self.assertEqual(subprocess.run(["cmp", self.errors, self.kept]).returncode, 0)
                    self.assertEqual(self.differences("dir", *[n.split("/")[1] for n in bad[:count]]), "")
                else:
                    self.assertFalse(os.path.exists(self.kept))

    def test_a_job_without_failures_leaves_no_log_and_removes_the_old_list(self):
        os.makedirs(os.path.dirname(self.kept))
        with gzip.open(self.kept, "wb") as f:
            f.write(b"\\\\dir\\\\old.txt\tfile\tCreateFile:x\n")
        r = self.bdd_job("--ignored-error-threshold", "3")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(self.errors))
        self.assertFalse(os.path.exists(self.errors + ".tmp"))
        self.assertFalse(os.path.exists(self.kept))
        self.assertEqual(self.differences("dir"), "")


@take_root
class VelmorRetryOfFailedFiles(unittest.TestCase):
    def path(self, *parts):
        return os.path.join(self.src, "tree", *parts)

    def test_a_change_list_job_retries_what_failed_from_the_data_folder(self):
        rnd = random.Random(84)
        os.makedirs(self.path("d0", "sub"))
        for i in range(3):
            with open(self.path("d0", "sub", "f%d.bin" % i), "wb") as f:
                f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 30000))))
        r = self.bdd_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.differences("tree"), "")

        # A stray list where the engine is started, and at the root of the drive: neither is the previous job's.
        cwd = tempfile.mkdtemp(prefix="zur-velmor-cwd-")
        self.addCleanup(shutil.rmtree, cwd, True)
        for folder in (cwd, os.path.join(self.root, "drives", "C")):
            with gzip.open(os.path.join(folder, "ignored_errors.gz"), "wb") as f:
                f.write(b"not\ta\tlist\tof\tfailures\n")

        # The change: a new file, which this job cannot open.
        with open(self.path("d0", "sub", "new.bin"), "wb") as f:
            f.write(b"made after the first copy")
        listing = os.path.join(self.data, "list.txt")
        with open(listing, "w") as f:
            f.write(change_list([[("C", None, "d0/sub/new.bin")], [("P", None, "d0/sub")]]))
        self.refuse_opening("tree/d0/sub/new.bin")
        options = ["--change-list", "C:\\data\\list.txt", "--rootpath", ROOT_PATH, "--ignored-error-threshold", "2"]
        r = self.bdd_job(*options, cwd=cwd)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.logged(self.kept), ("\\\\tree\\\\d0\\\\sub\\\\new.bin\tfile\t%s\n" % ACCESS_DENIED).encode())
        self.assertNotEqual(self.differences("tree"), "")

        # Nothing changed since, and the file can be read again: the next change-list job copies it all the same,
        # and so does the one after it, whose list is empty again.
        self.refuse_opening()
        with open(listing, "w") as f:
            f.write(change_list([]))
        for run in range(2):
            with self.subTest(run=run):
                r = self.bdd_job(*options, cwd=cwd)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.differences("tree"), "")
                self.assertFalse(os.path.exists(self.kept))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
