#!/usr/bin/env python3
"""Named streams through the copy engine as a user runs it: a tree whose files carry streams, made through the
layer's own calls (zur-named-stream opens "<file>:<name>" paths as Windows does), is copied stream for stream; a
rerun after streams changed, went and came copies exactly that; a rerun of an unchanged tree touches nothing."""
import os
import shutil
import subprocess
import tempfile
import unittest

from zurtest import AGENT as BIN, BIN_DIR, SEED

STREAM_TOOL = os.path.join(BIN_DIR, "zur-named-stream")
STREAMS = "user.zurozira.stream."


class VelmorStreams(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zur-velmor-streams-")
        self.addCleanup(shutil.rmtree, self.root, True)
        subprocess.run([SEED, self.root], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{5a1c0c5e-0000-4000-8000-00000000005a}" letter="S" folder="drives/S"/>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-00000000005b}" letter="T" folder="drives/T"/>'
                    '</volumes>\n')
        self.src = os.path.join(self.root, "drives", "S", "tree")
        self.dst = os.path.join(self.root, "drives", "T", "copy")
        os.makedirs(self.src)
        os.makedirs(self.dst)
        self.env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        self.env.pop("ZUROZIRA_SERVICE_NAME", None)

    def stream(self, command, path, data=b""):
        r = subprocess.run([STREAM_TOOL, command, "S:\\tree\\" + path], input=data, env=self.env,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def copy(self, *more):
        r = subprocess.run([BIN, "velmor", "--source", "S:\\tree", "--target", "T:\\copy"] + list(more),
                           env=self.env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def assertSameTrees(self):
        # Every file, link, mode, time and xattr, the streams among them; the layer's other marks left out.
        out = subprocess.run(["rsync", "-naHAXci", "--delete", "--filter=+x " + STREAMS + "*",
                              "--filter=-x user.zurozira.*", "--exclude=/.talvoro", self.src + "/", self.dst + "/"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "")
        # rsync may leave an empty value or a whole xattr list unsaid: the dumps of the streams, byte for byte.
        dumps = []
        for tree in (self.src, self.dst):
            dump = subprocess.run(["getfattr", "-R", "-d", "-e", "hex", "-m", "^user\\.zurozira\\.stream\\.", "."],
                                  cwd=tree, capture_output=True, text=True, timeout=60)
            self.assertEqual(dump.returncode, 0, dump.stderr)
            dumps.append("\n".join(l for l in dump.stdout.splitlines() if ".talvoro" not in l))
        self.assertEqual(dumps[0], dumps[1])
        return dumps[0]

    def changeTimes(self):
        """The status-change time of every entry of the target: a copy that writes a byte or a stream moves it."""
        times = {}
        for folder, dirs, files in os.walk(self.dst):
            dirs[:] = [d for d in dirs if d != ".talvoro"]
            for name in dirs + files:
                path = os.path.join(folder, name)
                times[os.path.relpath(path, self.dst)] = os.lstat(path).st_ctime_ns
        return times

    def test_streams_are_copied_updated_and_removed_on_reruns(self):
        def make(name, data):
            with open(os.path.join(self.src, name), "wb") as f:
                f.write(data)

        make("two.txt", b"two streams")
        self.stream("write", "two.txt:first", b"the first stream")
        self.stream("write", "two.txt:second:$DATA", bytes(range(256)))
        make("empty.txt", b"")
        self.stream("write", "empty.txt:nothing")
        make("linked.txt", b"three names")
        self.stream("write", "linked.txt:kept", b"one stream, three names")
        for name in ("link1", "link2"):
            os.link(os.path.join(self.src, "linked.txt"), os.path.join(self.src, name))
        # A large file of holes with a stream.
        with open(os.path.join(self.src, "sparse.bin"), "wb") as f:
            f.truncate(1 << 30)
            f.seek(1 << 29)
            f.write(b"data in the middle")
        self.stream("write", "sparse.bin:map", b"where the data is")
        os.mkdir(os.path.join(self.src, "folder"))
        self.stream("write", "folder:label", b"a folder's stream")
        make("plain.txt", b"no stream")
        # A Linux name that holds a colon is a file of its own, and stays one.
        make("colon:name", b"a host name")
        self.stream("write", "colon\uf03aname:own", b"its own stream")
        self.copy()
        dump = self.assertSameTrees()
        for stream in ("first", "second", "nothing", "kept", "map", "label", "own"):
            self.assertIn(STREAMS + stream, dump)
        self.assertEqual(os.stat(os.path.join(self.dst, "link2")).st_ino,
                         os.stat(os.path.join(self.dst, "linked.txt")).st_ino)
        self.assertLess(os.stat(os.path.join(self.dst, "sparse.bin")).st_blocks * 512, 1 << 20)

        with self.subTest("streams changed, removed and added"):
            self.stream("write", "two.txt:first", b"THE FIRST STREAM")  # the same length
            self.stream("delete", "two.txt:second")
            self.stream("write", "plain.txt:new", b"a new stream")
            self.stream("delete", "linked.txt:kept")
            self.stream("write", "link1:added", b"added through another name")
            self.stream("delete", "folder:label")
            # The threaded copy writes overlapped, the simple one (the first run) at offsets.
            self.copy("--copy-blocks", "threadpool")
            dump = self.assertSameTrees()
            self.assertIn("first=0x" + b"THE FIRST STREAM".hex(), dump)
            for gone in ("second", "kept", "label"):
                self.assertNotIn(STREAMS + gone, dump)

        with self.subTest("nothing changed"):
            before = self.changeTimes()
            out = self.copy()
            self.assertIn("Copied 0 files (0 bytes)", out)
            self.assertEqual(self.changeTimes(), before)
            self.assertSameTrees()


if __name__ == "__main__":
    unittest.main()
