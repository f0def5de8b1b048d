#!/usr/bin/env python3
"""A SystemState backup over the wire, on the loop tier: the appliance's side of the job is played here, and what the
job left on its two staging disks is checked against C: and E:.

The system state takes every file-system volume of the host, so C: and E: each get a staging LUN (disks 1 and 2,
empty images that their side records name). Both staging volumes are mounted in folders of C: itself while the job
copies, so C:'s copy must leave the volumes mounted there out (the walk does not cross a mount point) instead of
refusing its target as lying inside its source. The collection script is a stand-in of the test's that writes the
findings the agent sends back at the end.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import shutil
import unittest
import xml.etree.ElementTree as ET

from loop_host import (MIB, LoopHost, loop_devices_of, make_tree, reply_of, skip_reason, staging_view, step,
                       well_formed)
from zurtest import frame, make_client_keys, messages_until_closed, run

DISK_BYTES = 512 * MIB
LUNS = {1: "60A98000B0B0C0D1", 2: "60A98000B0B0C0D2"}
# What the job itself changes on C: while it runs (the folder where the staging volumes are mounted, the agent's log
# and the job's folder) and adds to each staging volume (the copy engine's folder); ntfs-3g lists no ACL xattr
# (rsync's -A compares the ACLs themselves).
STAGING_CHECK = ["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*", "--filter=-x system.*",
                 "--exclude=/.talvoro", "--exclude=/Windows/tal", "--exclude=/Program Files/Talvoro/log",
                 "--exclude=/Program Files/Talvoro/tmpdata"]
JOB = "Job_ss"
SOURCE_JSON = b'{"host": "loop", "volumes": ["C:", "E:"]}\n'


def staging_disks(host):
    """disks/1.img and disks/2.img: 512 MiB of nothing each; their side records name the LUNs."""
    disks = os.path.join(host.root, "disks")
    os.makedirs(disks, exist_ok=True)
    images = []
    for disk, lun in LUNS.items():
        image = os.path.join(disks, "%d.img" % disk)
        with open(image, "wb") as f:
            f.truncate(DISK_BYTES)
        with open(os.path.join(disks, "%d.conf" % disk), "w") as f:
            f.write("page83=%s\n" % lun)
        images.append(image)
    # C: holds a tree of its own beside the folders the agent makes there.
    make_tree(os.path.join(host.root, "drives", "C", "Users"))
    return images


def write_collect_script(agent):
    """The collection script: writes the findings into the job's folder below tmpdata (the agent names it as a
    Windows path, which a script of this host cannot open) and ends with 0."""
    script = os.path.join(agent.install, "tal_scripts", "p2v", "collect.bat")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    output = os.path.join(agent.tmpdata, JOB)
    with open(script, "w") as f:
        f.write("#!/bin/sh\nmkdir -p '%s' && cd '%s' && printf '%%s' '%s' > source.json && "
                "printf '<source/>' > source.xml\n" % (output, output, SOURCE_JSON.decode().strip()))
    os.chmod(script, 0o700)


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk", "getfattr")


@unittest.skipIf(SKIP, SKIP)
class SystemStateBackupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        try:
            cls.agent = LoopHost(cls.keys, add_disks=staging_disks)
        except BaseException:
            shutil.rmtree(cls.keys, ignore_errors=True)
            raise
        write_collect_script(cls.agent)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def system_state_application(self):
        replies = self.agent.discover()
        self.assertEqual(1, len(replies), replies)
        found = [a for a in ET.fromstring(replies[0]).find("applications") if a.get("type") == "SystemState"]
        self.assertEqual(1, len(found), replies[0])
        return ET.tostring(found[0])

    def staging_tree(self, image, folder):
        """The image's staging volume mounted read-only on the folder until the test ends."""
        self.assertEqual([], loop_devices_of(image), "the job left the staging disk attached")
        return self.enterContext(staging_view(image, folder))

    def assert_holds(self, expected, staging):
        """Every entry as it was, the root's owner, mode, ACL and times included."""
        self.assertEqual("", run(*STAGING_CHECK, expected + "/", staging + "/"))

    def test_both_volumes_reach_their_staging_disks_whole(self):
        references = {}
        for letter in ("C", "E"):
            references[letter] = os.path.join(self.agent.root, "reference-" + letter)
            run("rsync", "-aHAXS", "--exclude=/Windows/tal", os.path.join(self.agent.root, "drives", letter) + "/",
                references[letter] + "/")

        request = ('<backup-start jobname="%s" level="volume">' % JOB).encode() + self.system_state_application() + \
            b"</backup-start>"
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, request))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            components = {c.get("compdevname", "").upper()[:2]: c.get("compuuid")
                          for c in reply.findall("appcomponents/appcomponent")}
            self.assertEqual({"C:", "E:"}, set(components), body)
            disk_of = {"C:": 1, "E:": 2}
            prepare = "".join('<appcomponent compuuid="%s" staginglun="%s" preformatted="false"/>' %
                              (components[volume], LUNS[disk_of[volume]]) for volume in sorted(components))
            step(self, sock, ("<backup-prepare><appcomponents>%s</appcomponents></backup-prepare>" % prepare).encode(),
                 "backup-prepare")
            for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
                step(self, sock, b"<%s/>" % name.encode(), name)
            _, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
            # The reply lists the files in reverse name order; they follow it in name order.
            files = {}
            for sending in sorted(reply.findall("configFiles/sending"), key=lambda e: e.get("filename")):
                data = reply_of(sock)
                self.assertEqual(int(sending.get("length")), len(data), sending.get("filename"))
                files[sending.get("filename")] = data
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_sessions_ended()

        self.assertEqual(SOURCE_JSON.strip(), files.get("source.json", b"").strip(), sorted(files))
        well_formed(self, files["vss_config_file"])
        self.assertEqual([], self.agent.mounts_below_root())
        for letter in ("C", "E"):
            image = self.agent.images[disk_of[letter + ":"] - 1]
            staging = self.staging_tree(image, os.path.join(self.agent.root, "staging-" + letter))
            self.assert_holds(references[letter], staging)
        # The staging volumes were mounted below C:\Windows\tal while C: was copied: C:'s copy holds nothing of
        # what was mounted there.
        tal = os.path.join(self.agent.root, "staging-C", "Windows", "tal")
        copied = [os.path.join(top, name) for top, folders, names in os.walk(tal) for name in folders + names]
        self.assertEqual([], [p for p in copied if os.path.basename(p) in (".talvoro", "docs", "Users")], copied)


if __name__ == "__main__":
    unittest.main()
