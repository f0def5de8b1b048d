#!/usr/bin/env python3
"""Names Windows text cannot carry and sparse files, through backups onto the ntfs-3g staging volume and back, over
the wire on the loop tier.

E: holds, beside the loop host's tree, names that Linux allows and Windows text cannot carry as they are: bytes that
are not UTF-8, a backslash ("sub\\inner.txt" beside the folder "sub" that holds "inner.txt"), a line break and the
other characters Windows forbids, a private-use character that is itself one of the escapes, a folder of such a name
and a link to one; and a 64 MiB file holding 3 MiB of data. The full backup puts each name on the staging volume as
the Windows name it reads as (U+F000 plus each such character or byte, as NTFS written by Windows holds it), every
file with its own bytes, and the sparse file allocates its data and no more. The incremental backup follows a new
hole over data the staging copy holds (it reads as zeros there), a changed range and a new odd name. A mount of the
backup image is browsed and a folder recovered from it; the restore onto the emptied folders brings every name back
under its own bytes, the sparse file again allocating only its data.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

import folder_backup_restore_test as folder_backup
from loop_host import MIB, RSYNC_CHECK, LoopHostClass, skip_reason, step, well_formed
from zurtest import frame, run

SPARSE = "holes 64M.img"
SPARSE_BYTES = 64 * MIB
ODD = b"odd names"
# Host names (bytes) below E:\odd names, each holding its own text.
ODD_FILES = [
    b"sub\\inner.txt",
    b"sub/inner.txt",
    b"old \xe9t\xe9 \xff.txt",
    b"line\nbreak\x01",
    b'<what>: "this" | that? *',
    b"already \xef\x80\xba escaped",
    b"cut \xe2\x82",
    b"folder \\ \xfe/inside \xfe.txt",
]
ODD_LINK = (b"link to backslash", b"sub\\inner.txt")
ADDED_ODD = b"added \\ \xa0 later"
# The characters no Windows name holds, and the escapes that carry them and the bytes that are not UTF-8.
FORBIDDEN = set(range(1, 32)) | set(b'"*:<>?\\|')
MOUNT_POINT = "C:\\Windows\\tal\\names_image"


def escaped(value):
    return value in FORBIDDEN or 0x80 <= value <= 0xFF


def utf8_length(byte):
    return 1 if byte < 0x80 else 2 if byte >> 5 == 6 else 3 if byte >> 4 == 14 else 4 if byte >> 3 == 30 else 0


def windows_name(host):
    """The Windows name of a host name, as the agent reads it from a folder of E:."""
    out, i = [], 0
    while i < len(host):
        length = utf8_length(host[i])
        try:
            character = host[i:i + length].decode("utf-8") if length else None
        except UnicodeDecodeError:
            character = None
        if character is None or len(character) != 1:
            out.append(chr(0xF000 + host[i]))
            i += 1
            continue
        code = ord(character)
        if code < 0x80 and code in FORBIDDEN:
            out.append(chr(0xF000 + code))
        elif 0xF000 <= code <= 0xF0FF and escaped(code - 0xF000):
            out.extend(chr(0xF000 + b) for b in host[i:i + length])
        else:
            out.append(character)
        i += length
    return "".join(out)


def staging_name(host):
    """The name on the staging volume (ntfs-3g shows NTFS's UTF-16 names in UTF-8)."""
    return windows_name(host).encode()


def as_staging_tree(folder):
    """Renames, deepest first, every entry below the folder to its staging name; links get their targets' names.
    Folders and links keep their times, which the renames would change."""
    top = folder.encode()

    def staged(path):
        relative = os.path.relpath(path, top)
        return top if relative == b"." else os.path.join(top, *[staging_name(part) for part in relative.split(b"/")])

    times = [(staged(os.path.join(parent, name)), os.lstat(os.path.join(parent, name)))
             for parent, folders, files in os.walk(top) for name in folders + files]
    times.append((top, os.lstat(top)))
    for parent, folders, files in os.walk(top, topdown=False):
        for name in folders + files:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                target = b"/".join(staging_name(part) if part not in (b"", b".", b"..") else part
                                   for part in os.readlink(path).split(b"/"))
                os.remove(path)
                os.symlink(target, path)
            os.rename(path, os.path.join(parent, staging_name(name)))
    for path, st in times:
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)


def allocated(path):
    return os.lstat(path).st_blocks * 512


def write_at(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk", "getfattr", "fallocate", "cmp")


@unittest.skipIf(SKIP, SKIP)
class StagingNamesHolesTest(LoopHostClass, unittest.TestCase):
    """The steps build on each other and run in the order of their names: a step whose predecessor failed is
    skipped."""

    backup = folder_backup.FolderBackupRestoreTest.backup
    start_restore = folder_backup.FolderBackupRestoreTest.start_restore
    restore = folder_backup.FolderBackupRestoreTest.restore
    staging_volume = folder_backup.FolderBackupRestoreTest.staging_volume
    needs = folder_backup.FolderBackupRestoreTest.needs

    @classmethod
    def setUpClass(cls):
        cls.start_agent(folder_backup.empty_staging_disk)
        cls.image = cls.agent.images[0]
        cls.done = set()
        cls.results = {}

    def reference(self, name):
        folder = os.path.join(self.agent.root, name)
        run("rsync", "-aHAXS", "--delete", self.agent.e_folder + "/", folder + "/")
        return folder

    def assert_staging_holds(self, reference, staging):
        """The staging volume holds the reference tree under the staging names, with its bytes and all it carries."""
        expected = reference + "-as-staging"
        run("rsync", "-aHAXS", "--delete", reference + "/", expected + "/")
        as_staging_tree(expected)
        self.assertEqual("", run(*folder_backup.STAGING_CHECK, expected + "/", staging + "/"))

    def assert_sparse_kept(self, source, copy, data_bytes):
        subprocess.run(["cmp", source, copy], check=True)
        self.assertLessEqual(allocated(copy), data_bytes + MIB, copy)

    def test_1_full_backup(self):
        odd = os.path.join(self.agent.e_folder.encode(), ODD)
        for name in ODD_FILES:
            path = os.path.join(odd, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"the file named " + name + b"\n")
        os.symlink(ODD_LINK[1], os.path.join(odd, ODD_LINK[0]))
        sparse = os.path.join(self.agent.e_folder, SPARSE)
        with open(sparse, "wb") as f:
            f.truncate(SPARSE_BYTES)
        for offset in (0, 30 * MIB, SPARSE_BYTES - MIB):
            write_at(sparse, offset, os.urandom(MIB))
        reference = self.reference("reference-1")

        body, reply, files = self.backup("Job_1", preformatted=False)
        catalog = reply.find("hostObjectMetadata")
        self.assertIsNotNone(catalog, body)
        with self.staging_volume() as folder:
            self.assert_staging_holds(reference, folder)
            self.assert_sparse_kept(sparse, os.path.join(folder, SPARSE), 3 * MIB)
            self.results["allocated-1"] = allocated(os.path.join(folder, SPARSE))
        self.results["catalog-1"] = ET.tostring(catalog)
        self.done.add("full")

    def test_2_incremental_backup(self):
        self.needs("full")
        sparse = os.path.join(self.agent.e_folder, SPARSE)
        # A new hole over half of the data at 30 MiB, which the staging copy holds; new data at 10 MiB.
        run("fallocate", "--punch-hole", "--offset", str(30 * MIB), "--length", str(MIB // 2), sparse)
        write_at(sparse, 10 * MIB, os.urandom(MIB))
        with open(os.path.join(self.agent.e_folder.encode(), ODD, ADDED_ODD), "wb") as f:
            f.write(b"added later\n")
        reference = self.reference("reference-2")

        body, reply, files = self.backup("Job_2", preformatted=True, catalog=self.results["catalog-1"])
        with self.staging_volume() as folder:
            self.assert_staging_holds(reference, folder)
            # ntfs-3g cannot punch the new hole: its range holds zeros written over the old data.
            self.assert_sparse_kept(sparse, os.path.join(folder, SPARSE), 4 * MIB)
            self.results["allocated-2"] = allocated(os.path.join(folder, SPARSE))
        self.results["catalog-2"] = ET.tostring(reply.find("hostObjectMetadata"))
        self.results["vss-2"] = files["vss_config_file"]
        self.done.add("incremental")

    # --- The backup image mounted, browsed and a folder recovered from it ---

    def restore_job(self, opname, more=""):
        """restore-init and restore-prepare of a job over the second backup's image, its LUN presented as it was."""
        restore_init = ('<restore-init jobname="Job_3" backupname="Image_2" opname="%s">%s%s</restore-init>'
                        % (opname, self.results["catalog-2"].decode(), more)).encode()
        # A mount asks for its mount point; a browse finds the image where the mount put it.
        options = ('' if opname == "restore-file" else
                   '<restore-options default-dl="false"><restore-option name="mountpointperimage" value="%s"/>'
                   '</restore-options>' % MOUNT_POINT)
        restore_prepare = ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
                           '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
                           '</hostObject2zorObject2retoreObjectMappings>%s</restore-prepare>'
                           % (folder_backup.LUN_ID, folder_backup.LUN_ID, options)).encode()
        sock = self.agent.connect()
        sock.settimeout(300)
        step(self, sock, restore_init, "restore-init")
        step(self, sock, restore_prepare, "restore-prepare")
        return sock

    def mount_job(self, opname, volume_map=""):
        with self.restore_job(opname, volume_map) as sock:
            request = b'<restore-mount restoreoptions=""/>' if opname == "mount" else b"<restore-unmount/>"
            body, reply = step(self, sock, request, "restore-" + opname)
        self.agent.wait_sessions_ended()
        return body, reply

    def recover(self, entries, target):
        """One recoverfiles job over the mounted image (entries named as they were backed up); its reply."""
        request = ('<recoverfiles type="FileSystem" targetdir="%s" keepdirectory="true">%s</recoverfiles>'
                   % (target, "".join('<entry name="%s" isdirectory="true"/>' % e for e in entries)))
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, ('<restore-init jobname="Job_4" backupname="Image_2" opname="recoverfiles">'
                              '<applications><app>%s</app></applications></restore-init>'
                              % self.results["mounted-vol"]).encode(), "restore-init")
            step(self, sock, b"<restore-prepare/>", "restore-prepare")
            sock.sendall(frame(0, 0, request.encode()))
            return ET.fromstring(folder_backup.reply_of(sock))

    def test_3_browse_and_recover_from_the_mounted_image(self):
        self.needs("incremental")
        body, reply = self.mount_job("mount")
        well_formed(self, body)
        vol = reply.find("applications/app/vol")
        self.assertIsNotNone(vol, body)
        self.results["mounted-vol"] = ET.tostring(vol).decode()
        volume_map = ET.tostring(reply.find("applications")).decode()
        try:
            with self.restore_job("restore-file") as sock:
                sock.sendall(frame(0, 0, b"<restore-file-start/>"))
                self.assertIn(b'restore-file-start value="OK"', folder_backup.reply_of(sock))
                # The first listing names the drives, as the appliance asks for them before any folder.
                _, drives = step(self, sock, b'<restore-file op="getdirinfo"/>', "restore-file")
                self.assertEqual(["drive_1\\"], [e.get("name") for e in drives.find("entries")])
                body, listing = step(self, sock, ('<restore-file op="getdirinfo" pathname="drive_1\\%s\\"/>'
                                                  % ODD.decode()).encode(), "restore-file")
                well_formed(self, body)
            self.agent.wait_sessions_ended()
            listed = sorted(e.get("name") for e in listing.find("entries"))
            tops = {name.split(b"/")[0] for name in ODD_FILES + [ODD_LINK[0], ADDED_ODD]}
            self.assertEqual(sorted(windows_name(n) for n in tops), listed, body)

            reply = self.recover(["E:\\" + ODD.decode()], "C:\\recovered")
            self.assertEqual("OK", reply.get("value"), ET.tostring(reply))
            recovered = os.path.join(self.agent.root, "drives", "C", "recovered", ODD.decode())
            source = os.path.join(self.agent.e_folder, ODD.decode())
            # Recovered folders are made new (their times are their own); every name and byte is the source's.
            self.assertEqual("", run("rsync", "-nrlci", "--delete", source + "/", recovered + "/"))
        finally:
            self.mount_job("unmount", volume_map)
        self.done.add("browse")

    # --- The restore ---

    def test_4_restore_onto_emptied_folders(self):
        self.needs("incremental")
        e = self.agent.e_folder
        reference = os.path.join(self.agent.root, "reference-2")
        shutil.rmtree(os.path.join(e.encode(), ODD))
        os.remove(os.path.join(e, SPARSE))
        self.restore("Job_6", "Image_2", self.results["catalog-2"], self.results["vss-2"])
        self.assertEqual("", run(*RSYNC_CHECK, reference + "/", e + "/"))
        self.assert_sparse_kept(os.path.join(reference, SPARSE), os.path.join(e, SPARSE), 7 * MIB // 2)
        self.results["allocated-restored"] = allocated(os.path.join(e, SPARSE))
        print("\nallocated bytes of the 64 MiB sparse file: staging after the full backup %d (3 MiB of data), after "
              "the incremental %d (3.5 MiB of data), restored %d (3.5 MiB of data)"
              % (self.results["allocated-1"], self.results["allocated-2"], self.results["allocated-restored"]))


if __name__ == "__main__":
    unittest.main()
