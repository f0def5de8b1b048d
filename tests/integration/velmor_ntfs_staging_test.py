#!/usr/bin/env python3
"""The copy engine's command line onto an NTFS staging volume and back, on the loop tier: a partition image attached
with losetup, formatted by mkntfs and mounted through ntfs-3g with the options the platform layer mounts staging
volumes with, as the host's volume S:. The source holds files with a file capability (security.capability), a
trusted.* attribute and user attributes, beside a named pipe, a socket, a character device and a block device. ntfs-3g keeps
security.* and trusted.* xattrs but lists neither: the copy carries them in the layer's own form, and a restore
puts them back, in place and into an empty folder. What the copy cannot carry (the socket and the device nodes) is
named, each in its own line, as is an attribute whose name is too long for either form. Needs root, loop devices,
mkntfs, ntfs-3g, getfattr and getcap; skipped otherwise.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from loop_host import (CAPABILITY_TOLD, RSYNC_CHECK, UNCOPYABLE, WITHOUT_UNCOPYABLE, attributes, capability,
                       make_special_entries, skip_reason)
from velmor_job_test import messages
from zurtest import AGENT, SEED, run, wait_until

# The options of the platform layer's loop tier (loop_tier.cpp).
NTFS_OPTIONS = "acl,user_xattr"
# ntfs-3g lists no ACL xattr (rsync's -A compares the ACLs themselves) and neither security.* nor trusted.* ones:
# those are compared through their carried form (attributes()).
STAGING_CHECK = RSYNC_CHECK + ["--filter=-x system.*", "--filter=-x security.*", "--filter=-x trusted.*",
                               "--exclude=/.talvoro"]
FILES = ["bin/ping", "bin/tool", "plain.txt"]
# An attribute that neither form can hold on the staging volume: ntfs-3g keeps a trusted.* xattr in a stream named
# "ntfs-3g." and the name, which this one's length does not fit, and its carried name passes the 255 bytes a name
# may have.
UNKEEPABLE = "trusted." + "k" * 242


SKIP = skip_reason("mkntfs", "ntfs-3g", "getfattr", "setfattr", "getcap", "setcap")


@unittest.skipIf(SKIP, SKIP)
class VelmorNtfsStagingTest(unittest.TestCase):
    """The steps run in the order of their names, each on what the one before left."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zur-velmor-ntfs-")
        cls.device = None
        try:
            cls.make_host()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def make_host(cls):
        run(SEED, cls.root)
        image = os.path.join(cls.root, "staging.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        cls.device = run("losetup", "-f", "--show", image).strip()
        run("mkntfs", "-Q", "-F", "-L", "Staging", cls.device)
        cls.staging = os.path.join(cls.root, "drives", "S")
        os.makedirs(cls.staging)
        run("ntfs-3g", "-o", NTFS_OPTIONS, cls.device, cls.staging)
        with open(os.path.join(cls.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{5a1c0c5e-0000-4000-8000-00000000000c}" letter="C" folder="drives/C"/>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-000000000005}" letter="S" folder="drives/S"/>'
                    '</volumes>\n')
        data = os.path.join(cls.root, "drives", "C", "data")
        cls.src = os.path.join(data, "src")
        cls.back = os.path.join(data, "back")
        make_special_entries(cls.src)
        with open(os.path.join(cls.src, "plain.txt"), "wb") as f:
            f.write(b"plain\n")
        cls.long = os.path.join(cls.src, "bin", "long")
        with open(cls.long, "wb") as f:
            f.write(b"a file with a long attribute name\n")
        os.setxattr(cls.long, UNKEEPABLE, b"too long to carry")
        os.setxattr(cls.long, "trusted.short", b"carried")
        # The source as it was: what every restore must bring back.
        cls.reference = os.path.join(cls.root, "reference")
        run("rsync", "-aHAXS", cls.src + "/", cls.reference + "/")

    @classmethod
    def tearDownClass(cls):
        if cls.device:
            subprocess.run(["umount", os.path.join(cls.root, "drives", "S")], stderr=subprocess.DEVNULL)
            # ntfs-3g lets the device go a moment after the unmount.
            wait_until(lambda: subprocess.run(["losetup", "-d", cls.device], stderr=subprocess.DEVNULL).returncode
                       == 0, 30, 0.1)
        shutil.rmtree(cls.root, ignore_errors=True)

    def velmor(self, *args):
        env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        env.pop("ZUROZIRA_SERVICE_NAME", None)
        result = subprocess.run([AGENT, "velmor"] + list(args), env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        return messages(result.stdout)

    def test_1_a_copy_carries_every_attribute_and_names_what_it_leaves_out(self):
        lines = self.velmor("--source", "C:\\data\\src", "--target", "S:\\", "--talvoro-dir", "S:\\")
        for name, reason in UNCOPYABLE:
            self.assertEqual(1, lines.count("SkippedFile: %s\t%s" % (name.replace("/", "\\"), reason)), lines)
            self.assertFalse(os.path.lexists(os.path.join(self.staging, name)))
        self.assertEqual(1, lines.count("SkippedFile: bin\\long\tThe target cannot keep the extended attributes " +
                                        UNKEEPABLE), lines)
        self.assertIn("Skipped %d files" % (len(UNCOPYABLE) + 1), lines)
        self.assertEqual("", run(*STAGING_CHECK, *WITHOUT_UNCOPYABLE, self.src + "/", self.staging + "/"))
        for name in FILES:
            source, staged = os.path.join(self.src, name), os.path.join(self.staging, name)
            self.assertEqual(attributes(source), attributes(staged, carried=True), name)
        # Whatever else the file carries is carried.
        self.assertEqual([a for a in attributes(self.long) if not a.startswith(UNKEEPABLE + "=")],
                         attributes(os.path.join(self.staging, "bin", "long"), carried=True))
        # The next copy finds every carried attribute as the source holds it: it copies and updates nothing.
        lines = self.velmor("--source", "C:\\data\\src", "--target", "S:\\", "--talvoro-dir", "S:\\")
        self.assertIn("Copied 0 files (0 bytes)", lines)
        self.assertIn("Updated metadata for 1 files", lines, "bin/long's attribute is tried again, and named again")
        self.assertEqual(1, lines.count("SkippedFile: bin\\long\tThe target cannot keep the extended attributes " +
                                        UNKEEPABLE), lines)

    def test_2_a_restore_in_place_leaves_every_attribute_of_the_files_it_finds_whole(self):
        # bin/long among them: the attribute the staging volume could not keep stays on the live file.
        self.velmor("--source", "S:\\", "--target", "C:\\data\\src", "--talvoro-dir", "S:\\", "--restore")
        self.assertEqual("", run(*RSYNC_CHECK, self.reference + "/", self.src + "/"))
        self.assertEqual(CAPABILITY_TOLD, capability(os.path.join(self.src, "bin", "ping")))

    def test_3_a_restore_into_an_empty_folder_brings_every_attribute_back(self):
        os.makedirs(self.back)
        self.velmor("--source", "S:\\", "--target", "C:\\data\\back", "--talvoro-dir", "S:\\", "--restore")
        # Only what the copy named as left out is missing.
        self.assertEqual("", run(*RSYNC_CHECK, *WITHOUT_UNCOPYABLE, "--filter=-x " + UNKEEPABLE, self.reference + "/",
                                 self.back + "/"))
        for name in FILES:
            self.assertEqual(attributes(os.path.join(self.reference, name)),
                             attributes(os.path.join(self.back, name)), name)
        self.assertEqual(CAPABILITY_TOLD, capability(os.path.join(self.back, "bin", "ping")))


if __name__ == "__main__":
    unittest.main()
