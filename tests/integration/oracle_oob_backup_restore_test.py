#!/usr/bin/env python3
"""ORCL backed up out of band over TLS onto a staging LUN on the loop tier, then restored in place from it: the
appliance's side of each job is played here, step by step (oracle_oob.py), and what each job did is checked on the
disks and in the SQL*Plus and RMAN stand-in's database file and record.

The first backup partitions and formats the empty LUN and has RMAN write a level 0 image copy of every datafile, the
run's archived logs, the control file, its trace and the parameter file onto it; the second, after blocks of
USERS01.DBF were rewritten, merges a level 1 backup into those copies. The test mounts the staging volume read-only
itself to compare the copies with the datafiles byte for byte. Then USERS01.DBF is zeroed: a restore without the
Oracle OS user fails before any datafile is touched, and one with it brings every datafile back from the copies and
opens the next incarnation. Last, a backup while another RMAN session runs and oracle.conf allows no wait fails in
its prepare step without running RMAN. No password reaches a command line, the agent's log or its tmpdata, and no
child of the agent outlives its jobs.
Needs root, loop devices, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import re
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import loop_devices_of, reply_of, step, well_formed
from oracle_backup_test import (DATAFILES, DBID, INCARNATION, PASSWORD, TEST_PASSWORD, WRONG, job_children_of,
                                write_private)
from oracle_oob import SID, SKIP, OracleOobHost, backup, backup_prepare, backup_start, restore_requests
from zurtest import frame, make_client_keys, messages_until_closed, wait_until

BLOCK = 8192
MISSING_USERNAME = 5037
RMAN_WAIT_TIMEOUT = 5990
# The markers an out-of-band run writes into the RMAN log, in their order: the first run makes the level 0 copies,
# a later one catalogs the copies it finds as level 0.
LEVEL_0 = ["_Level_0_Backup_Start", "_Level_0_Backup_Complete"]
CATALOG_AS_LEVEL_0 = ["_Catalog_ImageCopy_As_Level_0_Start", "_Catalog_ImageCopy_As_Level_0_Complete"]


def markers(first_copy):
    return (["_Crosscheck_Backup_Before_Cataloging_Start", "_Crosscheck_Backup_Before_Cataloging_Complete",
             "_Catalog_Backup_Images_On_Stagingdisk_Start", "_Catalog_Backup_Images_On_Stagingdisk_Complete"] +
            (LEVEL_0 if first_copy else CATALOG_AS_LEVEL_0) +
            ["_Level_1_Backup_Merge_Start", "_Level_1_Backup_Merge_Complete", "_Archivelog_Backup_Start",
             "_Archivelog_Backup_Complete", "_Controlfile_Backup_Start", "_Controlfile_Backup_Complete",
             "_Delete_Level_1_Backupsets_Start", "_Delete_Level_1_Backupsets_Complete",
             "_Crosscheck_Delete_Obsolete_Start", "_Crosscheck_Delete_Obsolete_Complete",
             "_Uncatalog_Backup_Image_Start", "_Uncatalog_Backup_Image_Complete"])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def statistic(reply, name):
    found = [s.get("value") for s in reply.findall("stats/stat") if s.get("name") == name]
    if len(found) != 1:
        raise AssertionError("no single stat %s in %s" % (name, ET.tostring(reply)))
    return int(found[0])


@unittest.skipIf(SKIP, SKIP)
class OracleOobBackupRestoreTest(unittest.TestCase):
    """The steps build on each other and run in the order of their names: a step whose predecessor failed is
    skipped."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        try:
            cls.host = OracleOobHost(cls.keys)
        except BaseException:
            shutil.rmtree(cls.keys, ignore_errors=True)
            raise
        cls.done = {}

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def needs(self, *steps):
        missing = [s for s in steps if s not in self.done]
        if missing:
            self.skipTest("an earlier step failed: %s" % ", ".join(missing))

    # --- What the host shows ---

    def rman_log(self):
        path = os.path.join(self.host.root, "drives", "C", "tal_tmp", "log", SID + "_rman.log")
        with open(path, errors="replace") as f:
            return f.read()

    def assert_markers_in_order(self, log, job, expected):
        """The run's markers (lines "<job>_...") are exactly the expected ones, in their order."""
        found = [line[len(job):] for line in log.splitlines() if line.startswith(job + "_")]
        self.assertEqual(expected, found, log)

    def assert_staging_detached(self):
        self.assertEqual([], loop_devices_of(self.host.image), "the staging disk is still attached")
        self.assertEqual([], self.host.mounts_below_root())

    def assert_no_leftovers(self, job):
        """Neither the job's RMAN lock nor a credential file of ORCL is left."""
        lock = os.path.join(self.host.install, "touch", SID, job + "_rman.lock")
        self.assertFalse(os.path.exists(lock), lock)
        # The credential files of the database and catalog passwords lie in C:\var\tal\log while a job runs.
        credentials = [os.path.join(folder, name) for folder, _, names in os.walk(self.host.root)
                       for name in names if name in (".dp_" + SID, ".cp_" + SID)]
        self.assertEqual([], credentials)

    def archived_sequences(self):
        """The sequences of ORCL's archived logs, as the stand-in keeps them."""
        root = ET.parse(os.path.join(self.host.oracle, SID + ".xml")).getroot()
        return {log.get("sequence") for log in root.findall("archivelog")}

    def copy_name(self, names, space, number):
        """The one name among the staging folder's names that is RMAN's copy of the datafile."""
        found = [n for n in names if re.fullmatch(r"data_D-%s_I-\d+_TS-%s_FNO-%s_\d+" % (SID, space, number), n)]
        self.assertEqual(1, len(found), (space, number, names))
        return found[0]

    def assert_staging_holds(self, reference, sequences_before):
        """The staging volume holds one copy per datafile equal to the reference bytes, pieces of the logs this
        run archived (none of an earlier one), and the control-file copy, its trace and the parameter file."""
        with self.host.staging_view() as folder:
            copies = sorted(os.listdir(os.path.join(folder, "datafile")))
            self.assertEqual(len(DATAFILES), len(copies), copies)
            for number, space, name, _ in DATAFILES:
                copy = os.path.join(folder, "datafile", self.copy_name(copies, space, number))
                self.assertTrue(same_bytes(reference[name], copy), (name, copy))
            sequences = set()
            for piece in os.listdir(os.path.join(folder, "archivelog")):
                text = read_bytes(os.path.join(folder, "archivelog", piece)).decode(errors="replace")
                match = re.search(r"tag=%s_ARC_DB thread=1 sequence=(\d+)" % SID, text, re.IGNORECASE)
                self.assertIsNotNone(match, (piece, text))
                sequences.add(match.group(1))
            self.assertTrue(sequences, "no archive-log piece on the staging volume")
            self.assertEqual(set(), sequences & sequences_before, sequences)
            self.assertTrue(sequences <= self.archived_sequences(), sequences)
            parameters = sorted(os.listdir(os.path.join(folder, "parameterfiles")))
            for wanted in (SID + "_controlfile.trace", SID + "__backup.ora"):
                self.assertIn(wanted, parameters)
            self.assertTrue([p for p in parameters if re.fullmatch(r"CF-D_%s-ID_\d+\.CTL" % SID, p)], parameters)

    def assert_nothing_left(self):
        """No child of the agent but its guard; no password of the run in a recorded command line, the agent's log
        or any other file of the host but the databases' own."""
        self.host.wait_sessions_ended()
        pid = self.host.process.pid
        self.assertTrue(wait_until(lambda: job_children_of(pid) == [], 60), job_children_of(pid))
        for line in self.host.record().splitlines():
            if line.startswith(("run sqlplus", "run rman")):
                for password in (PASSWORD, WRONG, TEST_PASSWORD):
                    self.assertNotIn(password, line)
        for folder, _, names in os.walk(self.host.root):
            if folder.startswith(os.path.join(self.host.root, "disks")):
                continue
            for name in names:
                path = os.path.join(folder, name)
                # The programs the installation holds are no files of the run.
                if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > (16 << 20) or \
                        os.path.dirname(path) == self.host.oracle and name.endswith(".xml"):
                    continue
                data = read_bytes(path)
                for password in (PASSWORD, WRONG, TEST_PASSWORD):
                    self.assertNotIn(password.encode(), data, path)

    # --- The backups ---

    def backup(self, job, previous=None):
        return backup(self, self.host, job, previous=previous)

    def datafile_copies(self, name):
        """Copies of ORCL's datafiles in a folder of the root, as they are now; their paths by file name."""
        folder = os.path.join(self.host.root, name)
        os.makedirs(folder)
        copies = {}
        for path in self.host.datafile_paths():
            copies[os.path.basename(path)] = os.path.join(folder, os.path.basename(path))
            shutil.copyfile(path, copies[os.path.basename(path)])
        return copies

    def check_backup(self, done, reference, sequences_before, level0):
        self.assertGreater(statistic(done.reply, "statBytesCopied"), 0, done.body)
        conf = done.rman_conf
        well_formed(self, conf)
        metadata = ET.fromstring(conf)
        self.assertEqual((SID, "ORCL_", DBID, INCARNATION),
                         (metadata.get("sid"), metadata.get("rmantag"), metadata.get("DBID"),
                          metadata.get("incarnation")), conf)
        # The run's log switch: thread 1 up to the newest archived sequence.
        sequences = [(entry.get("Thread"), entry.get("endLSN")) for entry in metadata.findall("LogSequences/*")]
        self.assertIn(("1", max(self.archived_sequences(), key=int)), sequences, conf)
        self.assert_staging_detached()
        self.assert_staging_holds(reference, sequences_before)
        self.assert_markers_in_order(self.rman_log(), done.job, markers(level0))
        self.assert_no_leftovers(done.job)
        self.assert_nothing_left()

    def test_1_first_backup_makes_level_0_copies(self):
        reference = self.datafile_copies("reference-1")
        sequences = self.archived_sequences()
        done = self.backup("Job_1")
        self.check_backup(done, reference, sequences, level0=True)
        self.done["first"] = done

    def test_2_second_backup_merges_a_level_1(self):
        self.needs("first")
        users = [p for p in self.host.datafile_paths() if p.endswith("USERS01.DBF")][0]
        with open(users, "r+b") as f:
            for block in (0, 5, 77):
                f.seek(block * BLOCK)
                f.write(os.urandom(BLOCK))
        reference = self.datafile_copies("reference-2")
        sequences = self.archived_sequences()
        done = self.backup("Job_2", previous=self.done["first"])
        self.check_backup(done, reference, sequences, level0=False)
        self.done["second"] = done
        self.done["reference"] = reference

    # --- The restores ---

    def restore(self, job, done, options):
        """A restore in place of ORCL from the backup's staging volume, out of band; the replies up to the link's
        closing, the last one first when a step failed."""
        self.assertIsNotNone(done.reply.find("hostObjectMetadata"), done.body)
        init, prepare, mount = restore_requests(done, job, options)
        replies = []
        with self.host.connect() as sock:
            sock.settimeout(600)
            sock.sendall(init)
            for request, root in [(None, "restore-init"), (prepare, "restore-prepare"), (mount, "restore-mount"),
                                  (b'<restore-unmount preservemountpoints="true"/>', "restore-unmount")]:
                if request is not None:
                    sock.sendall(frame(0, 0, request))
                try:
                    body = reply_of(sock)
                except EOFError:
                    break
                replies.append(body)
                reply = ET.fromstring(body)
                if (reply.tag, reply.get("value")) != (root, "OK"):
                    break
            replies += messages_until_closed(sock)
        self.host.wait_sessions_ended()
        return replies

    def test_3_restore_without_the_os_user_changes_nothing(self):
        self.needs("second")
        users = [p for p in self.host.datafile_paths() if p.endswith("USERS01.DBF")][0]
        with open(users, "r+b") as f:
            f.write(b"\0" * os.path.getsize(users))
        before = {os.path.basename(p): read_bytes(p) for p in self.host.datafile_paths()}
        replies = self.restore("Job_3", self.done["second"], "recover#yes")
        self.assertTrue(replies)
        for body in replies:
            well_formed(self, body)
        # restore-init and restore-prepare go well; restore-mount fails with the cause, answered once: the job's
        # clean-up after it sends no second failure.
        self.assertEqual(3, len(replies), replies)
        answers = [ET.fromstring(body) for body in replies]
        self.assertEqual(["OK", "OK"], [a.get("value") for a in answers[:2]], replies)
        self.assertEqual(("restore-mount", "failed", str(MISSING_USERNAME),
                          "Talvoro Connector: Missing username in authentication command"),
                         (answers[2].tag, answers[2].get("value"), answers[2].get("errorcode"),
                          answers[2].get("message")), replies)
        self.assertEqual(before, {os.path.basename(p): read_bytes(p) for p in self.host.datafile_paths()})
        self.assert_staging_detached()
        self.assert_nothing_left()
        self.done["refused"] = True

    def test_4_restore_in_place_brings_every_datafile_back(self):
        self.needs("second", "refused")
        replies = self.restore("Job_4", self.done["second"], "username#oracle|recover#yes")
        for body in replies:
            well_formed(self, body)
        self.assertEqual(4, len(replies), replies)
        self.assertEqual(["OK"] * 4, [ET.fromstring(body).get("value") for body in replies], replies)
        # Every datafile equals the datafile at the second backup, and its copy on the staging volume.
        reference = self.done["reference"]
        datafiles = {os.path.basename(path): path for path in self.host.datafile_paths()}
        for name, path in datafiles.items():
            self.assertTrue(same_bytes(reference[name], path), path)
        database = ET.parse(os.path.join(self.host.oracle, SID + ".xml")).getroot()
        self.assertEqual(("OPEN", str(int(INCARNATION) + 1)),
                         (database.get("status", "OPEN"), database.get("incarnation")))
        self.assert_staging_detached()
        with self.host.staging_view() as folder:
            copies = os.listdir(os.path.join(folder, "datafile"))
            for number, space, name, _ in DATAFILES:
                copy = os.path.join(folder, "datafile", self.copy_name(copies, space, number))
                self.assertTrue(same_bytes(copy, datafiles[name]), copy)
        self.assert_nothing_left()

    # --- A running RMAN session ---

    def test_5_a_running_rman_session_fails_the_prepare(self):
        """With "wait_timeout = 0" the job waits for no other RMAN session: backup-prepare fails with 5990 before
        RMAN backs anything up, and no RMAN lock is left."""
        database = os.path.join(self.host.oracle, SID + ".xml")
        original = read_bytes(database)
        root = ET.fromstring(original)
        ET.SubElement(root, "session", id="27,3119", program="rman.exe")
        write_private(database, ET.tostring(root).decode() + "\n")
        conf = os.path.join(self.host.config, "oracle.conf")
        write_private(conf, "wait_timeout = 0\n")
        record_start = len(self.host.record())
        try:
            with self.host.connect() as sock:
                sock.settimeout(600)
                sock.sendall(backup_start("Job_5"))
                body = reply_of(sock)
                reply = ET.fromstring(body)
                self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
                sock.sendall(frame(0, 0, backup_prepare(SID)))
                replies = [reply_of(sock)] + messages_until_closed(sock)
            for body in replies:
                well_formed(self, body)
            last = ET.fromstring(replies[-1])
            self.assertEqual(("failed", str(RMAN_WAIT_TIMEOUT)), (last.get("value"), last.get("errorcode")),
                             replies)
            # RMAN does not even start: the running session was found through SQL*Plus.
            run = self.host.record()[record_start:]
            self.assertNotIn("run rman", run)
            self.assertIn("run sqlplus", run)
            self.assertEqual(["NOT ACTIVE"] * len(DATAFILES), self.host.datafile_states())
            self.assert_staging_detached()
            self.assert_no_leftovers("Job_5")
            self.assert_nothing_left()
        finally:
            os.remove(conf)
            with open(database, "wb") as f:
                f.write(original)


if __name__ == "__main__":
    unittest.main()
