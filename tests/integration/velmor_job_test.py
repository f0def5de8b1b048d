#!/usr/bin/env python3
"""The copy job of the engine through the real program: the checks of source and target with their exit codes, the
start paths, an exception that escapes the job, the state files a failed job leaves alone, and (once the file-system
walk is part of the build) a whole tree copied and compared with rsync."""
import gzip
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from zurtest import AGENT as BIN, SEED


def velmor(args, root):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return subprocess.run([BIN, "velmor"] + args, env=env, capture_output=True, text=True, timeout=240)


def messages(stdout):
    """The text of each logger line, without the logger's prefix."""
    lines = []
    for line in stdout.splitlines():
        if re.match(r"^\d{4}-", line) and "]" in line:
            line = line[line.index("]") + 1:].lstrip(" ")
        lines.append(line)
    return lines


class JobRoot:
    """A seeded platform root whose drive C: is a volume, with C:\\data\\src (a file) and the target
    C:\\data\\stage."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zur-velmor-job-")
        self.addCleanup(shutil.rmtree, self.root, True)
        subprocess.run([SEED, self.root], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{5a1c0c5e-0000-4000-8000-00000000000c}" letter="C" folder="drives/C"/>'
                    '</volumes>\n')
        self.data = os.path.join(self.root, "drives", "C", "data")
        self.src = os.path.join(self.data, "src")
        self.stage = os.path.join(self.data, "stage")
        os.makedirs(os.path.join(self.src, "dir"))
        os.makedirs(self.stage)
        with open(os.path.join(self.src, "dir", "a.txt"), "w") as f:
            f.write("a")

    def fault(self, text):
        with open(os.path.join(self.root, "faults.txt"), "w") as f:
            f.write(text + "\n")

    def run_job(self, *more, source="C:\\data\\src"):
        return velmor(["--source", source, "--target", "C:\\data\\stage"] + list(more), self.root)


class VelmorJobChecks(unittest.TestCase):
    setUp = JobRoot.setUp
    fault = JobRoot.fault
    run_job = JobRoot.run_job

    def test_exit_codes_of_the_checks_before_the_copy(self):
        with open(os.path.join(self.data, "file.txt"), "w") as f:
            f.write("no folder")
        cases = [
            # what, extra arguments, source, fault, exit code, text
            ("missing start path", ["--start", "C:\\data\\src\\gone", "--fail-on-missing-startpath"], None, None, 48,
             "Error: Start path "),
            ("unreadable source", [], "C:\\data\\file.txt", None, 36,
             "Error when enumerating files on C:\\data\\file.txt"),
            ("unreadable snapshot", ["--snapshot", "C:\\data\\file.txt"], None, None, 37,
             "Error when enumerating files on C:\\data\\file.txt"),
            ("unwritable target", [], None, "CreateFile 5", 39,
             "Failed to create file C:\\data\\stage\\.talvoro_write_check: Access is denied [ERROR_ACCESS_DENIED]"),
            ("full target", [], None, "CreateFile 112", 20, "Failed to create file "),
        ]
        for what, more, source, fault, code, text in cases:
            with self.subTest(what):
                self.fault(fault or "")
                r = self.run_job(*more, source=source or "C:\\data\\src")
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                self.assertNotIn("Copy took", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.stage, ".talvoro_write_check")))

    def test_a_missing_start_path_is_only_noted_without_the_option(self):
        self.fault("CreateFile 5")  # stops the job at its write check, after the start paths
        r = self.run_job("--start", "C:\\data\\src\\gone")
        self.assertEqual(r.returncode, 39, r.stdout)
        self.assertIn(" does not exist", r.stdout)
        self.assertNotIn("Error: Start path", r.stdout)

    def test_an_escaping_exception_gives_46_and_one_error_line(self):
        self.fault("RemoveDirectoryTree 5")
        r = self.run_job()
        self.assertEqual(r.returncode, 46, r.stdout + r.stderr)
        errors = [line for line in messages(r.stdout) if line.startswith("Error:")]
        self.assertEqual(len(errors), 1, r.stdout)
        self.assertIn("Failed to remove", errors[0])

    def test_a_failed_job_keeps_the_previous_state_files(self):
        talvoro = os.path.join(self.stage, ".talvoro")
        os.makedirs(talvoro)
        state = {"disk_stats": "1, 2, 3, 4, 5\r\n", "last_snapshot_time": "1555526400\r\n", "start_paths": ""}
        for name, text in state.items():
            with open(os.path.join(talvoro, name), "w", newline="") as f:
                f.write(text)
        self.fault("RemoveDirectoryTree 5")
        r = self.run_job()
        self.assertEqual(r.returncode, 46, r.stdout)
        for name, text in state.items():
            with open(os.path.join(talvoro, name), newline="") as f:
                self.assertEqual(f.read(), text, name)


class VelmorJobCopy(unittest.TestCase):
    setUp = JobRoot.setUp
    fault = JobRoot.fault
    run_job = JobRoot.run_job

    def make_tree(self):
        # One folder below the source root, beside the set-up's own.
        tree = os.path.join(self.src, "tree")
        rnd = random.Random(58)
        for d in range(4):
            folder = os.path.join(tree, "d%d" % d, "sub")
            os.makedirs(folder)
            for i in range(5):
                with open(os.path.join(folder, "f%d.bin" % i), "wb") as f:
                    f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 70000))))
        os.link(os.path.join(tree, "d0", "sub", "f0.bin"), os.path.join(tree, "d1", "hard.bin"))
        os.symlink("sub/f1.bin", os.path.join(tree, "d2", "link"))
        # Files last written before 1970 keep their times as well.
        os.utime(os.path.join(tree, "d3", "sub", "f0.bin"), ns=(-157766400 * 10**9, -157766400 * 10**9 + 1200))
        os.utime(os.path.join(tree, "d3", "sub", "f1.bin"), ns=(-1, -100))

    def test_a_generated_tree_is_copied_whole(self):
        self.make_tree()
        r = self.run_job()
        if r.returncode == 46 and "is not available in this build" in r.stdout:
            self.skipTest("the file-system walk is not part of this build yet")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = subprocess.run(["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*",
                              self.src + "/tree/", self.stage + "/tree/"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "", out.stdout)
        lines = messages(r.stdout)
        for prefix in ("Examined ", "Copied ", "Data Change: ", "Application-size: ", "Application-Reserved-size: ",
                       "Copy took "):
            self.assertTrue(any(line.startswith(prefix) for line in lines), prefix + "\n" + r.stdout)

    def test_a_name_with_line_breaks_stays_inside_its_line(self):
        tree = os.path.join(self.src, "tree")
        os.makedirs(tree)
        names = ["x\nApplication-size: 77\nSkippedFile: forged\treason\nErrorInfo: forged", "plain\r\n.txt"]
        for name in names:
            with open(os.path.join(tree, name), "w") as f:
                f.write(name)
        r = self.run_job("--trace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = subprocess.run(["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*", tree + "/",
                              self.stage + "/tree/"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.stdout, "", out.stdout)
        # Every line the engine writes is one of its logger's, and the result lines are its own.
        prefix = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z0-9]+-[A-Z0-9]+ *\[\d+\] ")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[-1], "")
        texts = []
        for line in lines[:-1]:
            self.assertRegex(line, prefix)
            texts.append(prefix.sub("", line, count=1))
        results = [t for t in texts if t.startswith(("Application-size: ", "SkippedFile:", "ErrorInfo:"))]
        self.assertEqual(len(results), 1, results)
        self.assertRegex(results[0], r"^Application-size: \d+$")
        # The name reads as Windows text, which carries the line break and the colon as U+F00A and U+F03A.
        self.assertTrue(any("x\uf00aApplication-size\uf03a 77" in t for t in texts), "the name is in the trace")

    def test_the_root_is_copied_too_and_a_rerun_of_an_unchanged_tree_changes_nothing(self):
        self.make_tree()
        # A root of another owner, read-only, with ACLs, an extended attribute and old times.
        subprocess.run(["setfacl", "-m", "u:4321:rwx", self.src], check=True, timeout=60)
        subprocess.run(["setfacl", "-d", "-m", "g:2345:r-x", self.src], check=True, timeout=60)
        os.chown(self.src, 1234, 2345)
        os.chmod(self.src, 0o555)
        os.setxattr(self.src, "user.label", b"the source root")
        os.utime(self.src, (1000000000, 1000000000))
        check = ["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*", "--exclude=/.talvoro",
                 self.src + "/", self.stage + "/"]
        for run in ("first", "rerun"):
            with self.subTest(run):
                r = self.run_job()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                out = subprocess.run(check, capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, "")
        self.assertTrue(os.path.isdir(os.path.join(self.stage, ".talvoro")))

    def test_a_start_path_in_another_case_names_the_same_folder(self):
        self.make_tree()
        r = self.run_job("--start", "C:\\DATA\\Src\\TREE", "--fail-on-missing-startpath")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("does not exist", r.stdout)
        out = subprocess.run(["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*",
                              self.src + "/tree/", self.stage + "/tree/"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.stdout, "", out.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.stage, "dir")), "only the start path is copied")


class VelmorJobIndex(unittest.TestCase):
    setUp = JobRoot.setUp
    run_job = JobRoot.run_job

    CREATED = 1300000000  # seconds since 1970 of every entry's creation time
    maxDiff = None

    def path(self, *parts):
        return os.path.join(self.src, *parts)

    def entry(self, op, *parts):
        """The index line of an entry below the source, from what it is now."""
        st = os.lstat(self.path(*parts))
        name = "C:/data/src/" + "/".join(parts)
        kind = "D" if os.path.isdir(self.path(*parts)) else "F"
        size = 0 if kind == "D" else st.st_size
        return "%s %d %d %d %s %s" % (op, size, self.CREATED * 1000, st.st_mtime_ns // 1000000, kind, name)

    def index(self, name):
        with gzip.open(os.path.join(self.data, name), "rb") as f:
            lines = f.read().decode().split("\n")
        self.assertEqual(lines[-2:], ["INDEX_END", ""])
        head = [line for line in lines[:3] if not line.startswith("PREV_CDATE ")]
        body = [line for line in lines[2:-2] if not line.startswith(("PREV_CDATE ", "#OP "))]
        return head[:2], sorted(body)

    def test_each_entry_is_listed_once_and_a_folder_is_never_modified(self):
        for folder in (("dir", "sub"), ("keep",)):
            os.makedirs(self.path(*folder))
        for name in (("dir", "sub", "b.txt"), ("keep", "c.txt")):
            with open(self.path(*name), "w") as f:
                f.write("/".join(name))
        everything = [("dir",), ("dir", "a.txt"), ("dir", "sub"), ("dir", "sub", "b.txt"), ("keep",),
                      ("keep", "c.txt")]

        def give_creation_times():
            for parts in everything:
                if os.path.exists(self.path(*parts)):
                    os.setxattr(self.path(*parts), "user.zurozira.creation_time",
                                struct.pack("<Q", self.CREATED * 10000000 + 116444736000000000))

        give_creation_times()
        r = self.run_job("--indexfile", "C:\\data\\index0.txt.gz")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        head, body = self.index("index0.txt.gz")
        self.assertEqual(head, ["INDEX_START", "FULL"])
        self.assertEqual(body, sorted(self.entry("C", *parts) for parts in everything))

        # A new file, a changed one, a deleted one, a folder whose mode changed.
        with open(self.path("dir", "a.txt"), "a") as f:
            f.write(" and more")
        with open(self.path("dir", "new.txt"), "w") as f:
            f.write("new")
        everything.append(("dir", "new.txt"))
        os.remove(self.path("keep", "c.txt"))
        os.chmod(self.path("dir", "sub"), 0o700)
        give_creation_times()
        r = self.run_job("--indexfile", "C:\\data\\index1.txt.gz")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        head, body = self.index("index1.txt.gz")
        self.assertEqual(head, ["INDEX_START", "INCREMENTAL"])
        expected = [self.entry("M", "dir", "a.txt"), self.entry("C", "dir", "new.txt"), self.entry("P", "dir"),
                    self.entry("P", "dir", "sub"), self.entry("P", "keep"), "D -1 -1 -1 F C:/data/src/keep/c.txt"]
        self.assertEqual(body, sorted(expected))


class VelmorJobRefusals(unittest.TestCase):
    """Jobs that would change what lies outside their target: refused before anything is created or deleted."""
    setUp = JobRoot.setUp

    def snapshot(self):
        """Every path below the data folder with its content (None for a folder)."""
        seen = {}
        for folder, dirs, files in os.walk(self.data):
            for name in dirs:
                seen[os.path.join(folder, name)] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    seen[os.path.join(folder, name)] = f.read()
        return seen

    def test_overlapping_source_and_target(self):
        os.makedirs(os.path.join(self.stage, "zzz"))
        with open(os.path.join(self.stage, "zzz", "precious"), "w") as f:
            f.write("keep")
        cases = [
            ("source inside the target", "C:\\data\\stage\\zzz", "C:\\data\\stage", "Error: The source "),
            ("target inside the source", "C:\\data", "C:\\data\\stage", "Error: The target "),
        ]
        for what, source, target, text in cases:
            with self.subTest(what):
                before = self.snapshot()
                r = velmor(["--source", source, "--target", target], self.root)
                self.assertEqual(r.returncode, 41, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                self.assertEqual(self.snapshot(), before, "nothing was created or deleted")

    def test_a_specified_file_that_climbs_out_of_the_source(self):
        with open(os.path.join(self.data, "x"), "w") as f:
            f.write("beside the source")
        before = self.snapshot()
        r = velmor(["--source", "C:\\data\\src", "--target", "C:\\data\\stage", "--file",
                    "C:\\data\\src\\..\\x"], self.root)
        self.assertEqual(r.returncode, 24, r.stdout + r.stderr)
        self.assertIn("is not on device", r.stdout)
        self.assertEqual(self.snapshot(), before, "nothing was written beside the target")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
