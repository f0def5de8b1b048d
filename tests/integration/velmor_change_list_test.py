#!/usr/bin/env python3
"""The copy engine's change lists through the real program: a tree copied once, changed (creates, deletes,
renames, content and metadata changes), and the changes carried over by a change list alone, then compared with
rsync; and a malformed list that leaves the copy untouched."""
import os
import random
import shutil
import subprocess
import sys
import unittest

from velmor_job_test import JobRoot

ROOT_PATH = "vol1/share"


def escape(name):
    """A path field as a file server writes it."""
    return name.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def change_list(sections):
    """The whole list: each section's (type, second, path) entries, a barrier after each section."""
    lines = ["DOC_START 4"]
    total = deletes = 0
    for section in sections:
        for kind, second, path in section:
            field = lambda p: escape("/" + ROOT_PATH + "/tree/" + p) if p is not None else ""
            lines.append("%s\t%s\t%s" % (kind, field(second), field(path)))
            total += 1
        lines.append("=\t\t")
    deletes = sum(1 for line in lines[1:] if line.startswith("D"))
    lines.append("total: %d create: 0 delete: %d content: 0 metadata: 0 rename: 0 fullscan: 0" % (total, deletes))
    lines.append("DOC_END")
    return "\n".join(lines) + "\n"


class VelmorChangeList(unittest.TestCase):
    setUp = JobRoot.setUp
    run_job = JobRoot.run_job

    def path(self, *parts):
        return os.path.join(self.src, "tree", *parts)

    def make_tree(self):
        rnd = random.Random(62)
        for d in ("d0", "d1", "d2", "old"):
            os.makedirs(self.path(d, "sub"))
            for i in range(3):
                with open(self.path(d, "sub", "f%d.bin" % i), "wb") as f:
                    f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 40000))))
        with open(self.path("caf\u00e9 notes.txt"), "w") as f:
            f.write("first")
        os.symlink("d0/sub/f0.bin", self.path("link"))

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def rsync(self):
        out = subprocess.run(["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*",
                              self.src + "/tree/", self.stage + "/tree/"], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_the_changes_of_a_list_make_the_copy_equal_to_the_source(self):
        self.make_tree()
        r = self.run_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.rsync(), "")

        # Deletes, renames (a file with a new content, a folder), creates (a folder with a file, a link), content
        # and metadata changes.
        shutil.rmtree(self.path("old"))
        os.remove(self.path("d2", "sub", "f2.bin"))
        os.rename(self.path("d0", "sub", "f1.bin"), self.path("d0", "renamed.bin"))
        self.write(os.path.join("d0", "renamed.bin"), b"renamed and rewritten")
        os.rename(self.path("d1"), self.path("d1moved"))
        os.makedirs(self.path("new", "inner"))
        self.write(os.path.join("new", "inner", "n.txt"), b"new file")
        os.symlink("../d2", self.path("new", "link"))
        self.write("caf\u00e9 notes.txt", b"second, longer content")
        os.chmod(self.path("d2", "sub", "f0.bin"), 0o600)
        os.utime(self.path("d2", "sub", "f1.bin"), (1000000000, 1000000000))
        sections = [
            [("D", None, "old"), ("D", None, "d2/sub/f2.bin")],
            [("R", "d0/sub/f1.bin", "d0/renamed.bin"), ("R", "d1", "d1moved")],
            [("C", None, "new"), ("C", None, "new/inner"), ("C", None, "new/inner/n.txt"), ("C", None, "new/link")],
            [("M", None, "caf\u00e9 notes.txt"), ("P", None, "d2/sub/f0.bin"), ("P", None, "d2/sub/f1.bin")],
            # Folders whose entries changed, children first, once their contents are final.
            [("P", None, "new/inner"), ("P", None, "new"), ("P", None, "d0/sub"), ("P", None, "d0"),
             ("P", None, "d2/sub"), ("P", None, "")],
        ]
        with open(os.path.join(self.data, "list.txt"), "w", encoding="utf-8") as f:
            f.write(change_list(sections))
        r = self.run_job("--change-list", "C:\\data\\list.txt", "--rootpath", ROOT_PATH)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.rsync(), "")

    def test_a_malformed_list_changes_nothing(self):
        self.make_tree()
        r = self.run_job()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        os.remove(self.path("d0", "sub", "f0.bin"))
        cases = [
            ("a wrong total", change_list([[("D", None, "d0/sub/f0.bin")]]).replace("total: 1", "total: 2")),
            ("a path above the root", change_list([[("D", None, "d0/sub/f0.bin"), ("C", None, "../../x")]])),
        ]
        for what, text in cases:
            with self.subTest(what):
                with open(os.path.join(self.data, "list.txt"), "w") as f:
                    f.write(text)
                r = self.run_job("--change-list", "C:\\data\\list.txt", "--rootpath", ROOT_PATH)
                self.assertEqual(r.returncode, 51, r.stdout + r.stderr)
                self.assertTrue(os.path.exists(os.path.join(self.stage, "tree", "d0", "sub", "f0.bin")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
