#!/usr/bin/env python3
"""An app-aware mount of an Oracle image over the wire, on the loop tier: the image of ORCL that a backup left on its
staging disk is mounted below C:\\Windows\\tal\\, the clone scripts' stand-ins make the running clone CLONE1 of the
datafile copies on it, the reply discovers the clone, and the unmount tears the clone down and takes the volume away
again. The appliance's side of each job is played here, step by step; what the jobs did is read from the stand-ins'
record, the databases' and services' files, the mount table and the loop devices.

Needs root, loop devices, mkntfs and ntfs-3g; skipped otherwise.
"""
import filecmp
import os
import shutil
import stat
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import MIB, loop_devices_of, reply_of, skip_reason, step, well_formed
from oracle_backup_test import DATAFILES, DBID, PASSWORD, backup_start, seed_host
from zurtest import TlsAgent, checksum, frame, make_client_keys, messages_until_closed, run, wait_until

SOURCE = "ORCL"
HOME = "C:\\oracle\\home"
TNS_ADMIN = "C:\\oracle\\tns"
MOUNT_ROOT = "C:\\Windows\\tal\\"
LUN_ID = "60A98000A1B2C3D4"
# The LUN the appliance presents for a second mount of the image while the first one is mounted: a copy of it.
SECOND_LUN_ID = "60A98000A1B2C3D5"
BACKED_UP_LUN_ID = "60A98000FFEE0216"
SID_MAP = "C:\\tal\\tmpdata\\sidmap"

SERVICE_RUNNING = 4
TARGET_EXISTS = "5244"
CLONE_SCRIPT_FAILED = "5241"
ORACLE_HOME_MISSING = "5311"
SID_TOO_LONG = "5479"


# --- The image (development scaffold) ---
#
# SCAFFOLD: until the out-of-band backup of ORCL runs on this branch, its staging disk is made here the way that
# backup leaves it (one NTFS partition holding datafile\ with RMAN's image copies of ORCL's datafiles,
# parameterfiles\ and archivelog\), and its configuration files are those of an in-band backup of ORCL by the agent.

STAGING_DISK = 1
STAGING_BYTES = 64 * MIB
PART_OFFSET = 1 * MIB
PART_BYTES = STAGING_BYTES - PART_OFFSET
PART_START_KEY = (PART_OFFSET * 512 + 16064) // 16065
BACKED_UP_STAGING_MOUNT = "C:\\Windows\\tal\\ORCL_staging"


def scaffold_staging_disk(agent):
    """SCAFFOLD: disks/1.img, a real MBR and one NTFS partition holding the RMAN copies of ORCL's datafiles."""
    disks = os.path.join(agent.root, "disks")
    image = os.path.join(disks, "%d.img" % STAGING_DISK)
    with open(image, "wb") as f:
        f.truncate(STAGING_BYTES)
    subprocess.run(["sfdisk", "--quiet", image], input=b"label: dos\nstart=2048, type=7\n", check=True,
                   stdout=subprocess.DEVNULL)
    device = run("losetup", "-f", "--show", "-o", str(PART_OFFSET), "--sizelimit", str(PART_BYTES), image).strip()
    fill = os.path.join(agent.root, "staging-fill")
    os.makedirs(fill)
    try:
        run("mkntfs", "-Q", "-F", "-L", "ORCL", device)
        run("ntfs-3g", device, fill)
        try:
            for folder in ("datafile", "parameterfiles", "archivelog"):
                os.makedirs(os.path.join(fill, folder))
            live = os.path.join(agent.root, "drives", "C", "oradata", SOURCE)
            for number, space, name, _ in DATAFILES:
                shutil.copyfile(os.path.join(live, name), os.path.join(
                    fill, "datafile", "data_D-%s_I-%s_TS-%s_FNO-%s_%d" % (SOURCE, DBID, space, number, 1000 + int(number))))
            with open(os.path.join(fill, "parameterfiles", "init%s.ora" % SOURCE), "w") as f:
                f.write("db_name=%s\n" % SOURCE)
        finally:
            run("umount", fill)
    finally:
        # ntfs-3g lets the device go a moment after the unmount.
        wait_until(lambda: subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0
                   or device not in loop_devices_of(image), 30, 0.1)
        os.rmdir(fill)
    with open(os.path.join(disks, "%d.conf" % STAGING_DISK), "w") as f:
        f.write("page83=%s\n" % LUN_ID)
    return image


def scaffold_out_of_band(metadata):
    """SCAFFOLD: the in-band backup's metadata made that of an out-of-band one: ORCL's staging volume lies on the
    backed-up LUN from 1 MiB on, mounted where the backup mounted it."""
    for group in metadata.iter("applicationsAndVolumesets"):
        group.set("datamovementmode", "outofband")
    volume = metadata.find("backupHost/applicationsAndVolumesets/volumeSets/volumeSet/stagingVolumeGroup/"
                           "stagingVolume")
    volume.set("mkfs", "true")
    logical = ET.SubElement(volume, "logicalVolume", blockSize="4096", fileRecordSize="1024", fsType="NTFS",
                            isClustered="false", mountPoint=BACKED_UP_STAGING_MOUNT + "\\",
                            uniqueId="%s:%d:%d" % (BACKED_UP_LUN_ID, PART_START_KEY, PART_BYTES),
                            volName=BACKED_UP_STAGING_MOUNT + "\\")
    ET.SubElement(logical, "hostObject", uniqueId=BACKED_UP_LUN_ID, volumeLength=str(PART_BYTES),
                  volumeStartOffset=str(PART_START_KEY))
    return metadata


def scaffold_backup(agent):
    """SCAFFOLD: an in-band backup of ORCL by the agent; its configuration files by name, and its metadata made
    out-of-band."""
    with agent.connect() as sock:
        sock.settimeout(240)
        sock.sendall(frame(0, 0, backup_start("Job_216", SOURCE, PASSWORD)))
        body = reply_of(sock)
        if ET.fromstring(body).get("value") != "OK":
            raise AssertionError("the backup of ORCL did not start: %r" % body)
        for request in (b"<backup-prepare/>", b"<backup-freeze/>", b"<backup-unfreeze/>", b"<backup-cleanup/>"):
            sock.sendall(frame(0, 0, request))
            reply_of(sock)
        sock.sendall(frame(0, 0, b"<backup-finish/>"))
        reply = ET.fromstring(reply_of(sock))
        metadata = reply.find("hostObjectMetadata")
        files = {}
        for sending in reply.findall("configFiles/sending"):
            files[sending.get("filename")] = reply_of(sock)
        messages_until_closed(sock)
    agent.wait_sessions_ended()
    return files, scaffold_out_of_band(metadata)


# --- The host ---

def present_copy(image, lun_id):
    """A copy of the staging disk presented as another LUN (the appliance mounts each job a LUN of its own)."""
    disks = os.path.dirname(image)
    number = len([name for name in os.listdir(disks) if name.endswith(".img")])
    copy = os.path.join(disks, "%d.img" % number)
    run("cp", "--sparse=always", image, copy)
    with open(os.path.join(disks, "%d.conf" % number), "w") as f:
        f.write("page83=%s\n" % lun_id)
    return copy


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class OracleMountHost(TlsAgent):
    """The host of the Oracle backup's test (ORCL and TEST with their services, ORCL's datafiles on C:), with its
    Oracle home and a TNS admin folder, the staging disk of ORCL's image, and the loop tier switched on."""

    def __init__(self, keys, service_pid):
        self.images = []
        self.service_pid = service_pid
        TlsAgent.__init__(self, keys, ChallengeClient="false", before_start=self.build_host)

    def build_host(self, agent):
        seed_host(agent, self.service_pid)
        os.makedirs(self.host_folder(HOME), exist_ok=True)
        write_file(os.path.join(self.host_folder(TNS_ADMIN), "tnsnames.ora"),
                   "ORCL = (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = localhost)(PORT = 1521))"
                   "(CONNECT_DATA = (SERVICE_NAME = ORCL)))\n")
        image = scaffold_staging_disk(agent)
        self.images = [image, present_copy(image, SECOND_LUN_ID)]
        open(os.path.join(self.root, "loop-tier"), "w").close()

    def host_folder(self, windows_path):
        """The Linux folder of a path on C:."""
        rest = windows_path[2:].strip("\\")
        return os.path.join(self.root, "drives", windows_path[0].upper(), *[p for p in rest.split("\\") if p])

    def mounts_below_root(self):
        out = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], stdout=subprocess.PIPE, text=True).stdout
        targets = [line.encode().decode("unicode_escape").encode("latin-1").decode() for line in out.splitlines()]
        return [t for t in targets if t.startswith(self.root + "/")]

    def close(self):
        # The agent goes first (it may still hold what it mounted), then whatever a failed step left behind.
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for target in sorted(self.mounts_below_root(), reverse=True):
            subprocess.run(["umount", "-l", target])
        for image in self.images:
            for device in loop_devices_of(image):
                subprocess.run(["losetup", "-d", device])
        TlsAgent.close(self)


# --- The appliance's requests ---

def clone_options(sid="CLONE1", home=HOME):
    return ('<restorableobject name="%s"><databasesid>%s</databasesid><orahome>%s</orahome>'
            '<username>%s</username><tnsadmindir>%s</tnsadmindir></restorableobject>'
            % (SOURCE, sid, home, OracleAppMountTest.user, TNS_ADMIN))


def restore_init(job, image, opname, metadata, files, options, more="", attributes=""):
    """A restore-init of ORCL's image (the backup's metadata) with its configuration files announced; the frames to
    send."""
    sendings = "".join('<sending filename="%s" length="%d" filechecksum="%d" fileindex="%d"/>'
                       % (name, len(data), checksum(data), index + 1)
                       for index, (name, data) in enumerate(sorted(files.items())))
    request = ('<restore-init jobname="%s" backupname="%s" opname="%s"%s>%s'
               '<provisioning-options>%s</provisioning-options>%s%s</restore-init>'
               % (job, image, opname, attributes, ET.tostring(metadata).decode(), options, more, sendings)).encode()
    return frame(0, 0, request) + b"".join(frame(0, 0, data) for _, data in sorted(files.items()))


def restore_prepare(mount_point, lun_id):
    """Maps the backed-up LUN to the one the appliance presents now and asks for the image's volume at the mount
    point."""
    return ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
            '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
            '</hostObject2zorObject2retoreObjectMappings>'
            '<restore-options default-dl="false">'
            '<restore-option name="mountpointperimage" value="%s"/>'
            '</restore-options></restore-prepare>' % (BACKED_UP_LUN_ID, lun_id, mount_point)).encode()


SKIP = skip_reason("mkntfs", "ntfs-3g", "sfdisk")


@unittest.skipIf(SKIP, SKIP)
class OracleAppMountTest(unittest.TestCase):
    """The steps run in the order of their names, on one host."""
    user = None
    # Step 1's clone while it is mounted: (mount point, the mount's reply).
    mounted = None

    @classmethod
    def setUpClass(cls):
        import pwd
        cls.user = pwd.getpwuid(os.geteuid()).pw_name
        cls.keys = make_client_keys()
        # One live process stands for the Oracle services' processes.
        cls.service_process = subprocess.Popen(["sleep", "600"])
        try:
            cls.agent = OracleMountHost(cls.keys, cls.service_process.pid)
            cls.oracle = os.path.join(cls.agent.root, "oracle")
            cls.files, cls.metadata = scaffold_backup(cls.agent)
            cls.reference = os.path.join(cls.agent.root, "reference-ORCL")
            run("cp", "-a", os.path.join(cls.agent.root, "drives", "C", "oradata", SOURCE), cls.reference)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "agent", None) is not None:
            cls.agent.close()
        cls.service_process.kill()
        cls.service_process.wait()
        shutil.rmtree(cls.keys, ignore_errors=True)

    # --- What the host shows ---

    def record(self):
        path = os.path.join(self.oracle, "clone-record.txt")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def script_runs(self, start, script):
        return [line for line in self.record()[start:].splitlines() if line.startswith(script + " ")]

    def service_exists(self, name):
        return os.path.exists(os.path.join(self.agent.root, "services", name.lower() + ".conf"))

    def service_state(self, name):
        path = os.path.join(self.agent.root, "services", name.lower() + ".status")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            for line in f:
                if line.startswith("state="):
                    return int(line.split("=")[1])
        return None

    def clone_document(self, sid):
        path = os.path.join(self.oracle, sid + ".xml")
        return ET.parse(path).getroot() if os.path.exists(path) else None

    def staging_loops(self):
        return loop_devices_of(self.agent.images[0])

    def assert_no_password_left(self):
        """No password in the agent's log nor in its tmpdata."""
        places = [self.agent.log]
        tmpdata = os.path.join(self.agent.install, "tmpdata")
        for folder, _, names in os.walk(tmpdata):
            places += [os.path.join(folder, name) for name in names]
        for path in places:
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), path)

    # --- The appliance's side ---

    def mount(self, job, image, options, lun_id=LUN_ID, attributes=""):
        """restore-init, restore-prepare and restore-mount of ORCL's image on one link, the LUN presented as lun_id;
        (mount point, the bodies of every reply)."""
        mount_point = MOUNT_ROOT + image + "_" + SOURCE
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(restore_init(job, image, "mount", self.metadata, self.files, options, attributes=attributes))
            replies = [reply_of(sock)]
            reply = ET.fromstring(replies[0])
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), replies[0])
            step(self, sock, restore_prepare(mount_point, lun_id), "restore-prepare")
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            replies += messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        for body in replies:
            well_formed(self, body)
        return mount_point, replies

    def mounted_clone(self, job, image, options):
        """A mount that must succeed; (mount point, its final reply)."""
        mount_point, replies = self.mount(job, image, options)
        reply = ET.fromstring(replies[-1])
        self.assertEqual(("restore-mount", "OK"), (reply.tag, reply.get("value")), replies[-1])
        return mount_point, reply

    def unmount(self, job, image, options, reply):
        """The unmount of what a mount's reply names, with the mount's provisioning options."""
        mount_point = MOUNT_ROOT + image + "_" + SOURCE
        volume_map = ET.tostring(reply.find("applications")).decode()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(restore_init(job, image, "unmount", self.metadata, self.files, options, volume_map))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), body)
            step(self, sock, restore_prepare(mount_point, LUN_ID), "restore-prepare")
            body, _ = step(self, sock, b"<restore-unmount/>", "restore-unmount")
            messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        well_formed(self, body)

    def assert_unmounted(self, sid, mount_point):
        self.assertIsNone(self.clone_document(sid))
        self.assertFalse(self.service_exists("OracleService" + sid))
        folder = self.agent.host_folder(mount_point)
        self.assertNotIn(folder, self.agent.mounts_below_root())
        self.assertEqual([], self.staging_loops())

    def failed_mount(self, job, image, options, code):
        """A mount of the second LUN that must fail with the code; its final reply. Asked to clean up on a failed
        mount, the job leaves the volume it mounted unmounted."""
        _, replies = self.mount(job, image, options, SECOND_LUN_ID, ' failOnMountError="true"')
        # The answer to restore-mount; the clean-up that follows repeats the failure.
        reply = ET.fromstring(replies[1])
        self.assertEqual(("restore-mount", "failed", code),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), replies)
        self.assertEqual(["failed"] * (len(replies) - 1), [ET.fromstring(body).get("value") for body in replies[1:]])
        self.assertEqual([], loop_devices_of(self.agent.images[1]))
        return reply

    # --- The steps ---

    def test_1_mount_as_a_running_clone(self):
        record_start = len(self.record())
        mount_point, reply = self.mounted_clone("Job_2161", "Image_1", clone_options())
        discovered = [(a.get("name"), a.get("type")) for a in reply.findall("discover/applications/application")]
        self.assertIn(("CLONE1", "Oracle"), discovered, ET.tostring(reply))

        folder = self.agent.host_folder(mount_point)
        source = run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip()
        self.assertIn(source, self.staging_loops())
        conf = os.path.join(folder, "ORCL__rman.conf")
        self.assertEqual(0o600, stat.S_IMODE(os.stat(conf).st_mode))
        with open(conf, "rb") as f:
            self.assertEqual(self.files["ORCL__rman.conf"], f.read())

        # The password is the script's last field (the record shows it masked).
        self.assertEqual(["OracleAppMount.bat [CLONE1] [ORCL] [%s] [%s\\datafile] [%s] [sys] [***]"
                          % (HOME, mount_point, mount_point)], self.script_runs(record_start, "OracleAppMount.bat"),
                         self.record()[record_start:])
        clone = self.clone_document("CLONE1")
        self.assertEqual("OPEN", clone.get("status"), ET.tostring(clone))
        paths = [f.get("path") for f in clone.findall("datafile")]
        self.assertEqual(len(DATAFILES), len(paths), ET.tostring(clone))
        for path in paths:
            self.assertTrue(path.startswith(mount_point + "\\datafile\\"), path)
        # The password reached the script: the clone's sysdba account logs on with it.
        self.assertEqual([("sys", PASSWORD)], [(u.get("name").lower(), u.get("password"))
                                               for u in clone.findall("user")], ET.tostring(clone))
        self.assertEqual(SERVICE_RUNNING, self.service_state("OracleServiceCLONE1"))
        self.assert_no_password_left()
        OracleAppMountTest.mounted = (mount_point, reply)

    def test_2_mounts_refused_before_any_script(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        for name, job, options, code in [
                ("CLONE1 runs already", "Job_2162", clone_options(), TARGET_EXISTS),
                ("a SID of 31 characters", "Job_2163", clone_options("C" * 31), SID_TOO_LONG),
                ("an Oracle home that does not exist", "Job_2164", clone_options("CLONE2", "C:\\oracle\\none"),
                 ORACLE_HOME_MISSING)]:
            with self.subTest(name):
                record_start = len(self.record())
                self.failed_mount(job, "Image_2", options, code)
                self.assertEqual("", self.record()[record_start:])
        self.assertEqual(SERVICE_RUNNING, self.service_state("OracleServiceCLONE1"))

    def test_3_a_failing_clone_is_torn_down(self):
        error = "ORA-01547: warning: RECOVER succeeded but OPEN RESETLOGS would get error below"
        fail = os.path.join(self.oracle, "clone-fail")
        write_file(fail, "CLONE2 %s\n" % error)
        try:
            record_start = len(self.record())
            last = self.failed_mount("Job_2165", "Image_3", clone_options("CLONE2"), CLONE_SCRIPT_FAILED)
        finally:
            os.remove(fail)
        self.assertIn(error, last.get("errormessage"), ET.tostring(last))
        self.assertEqual(1, len(self.script_runs(record_start, "OracleAppMount.bat")), self.record()[record_start:])
        self.assertEqual(["OracleAppTeardown.bat [CLONE2] [%s]" % HOME],
                         self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assertIsNone(self.clone_document("CLONE2"))
        self.assertFalse(self.service_exists("OracleServiceCLONE2"))

    def test_4_unmount(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        mount_point, reply = self.mounted
        OracleAppMountTest.mounted = None
        record_start = len(self.record())
        self.unmount("Job_2166", "Image_1", clone_options(), reply)
        self.assertEqual(["OracleAppTeardown.bat [CLONE1] [%s]" % HOME],
                         self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assert_unmounted("CLONE1", mount_point)
        for _, _, name, _ in DATAFILES:
            run("cmp", os.path.join(self.reference, name),
                os.path.join(self.agent.root, "drives", "C", "oradata", SOURCE, name))
        self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)
        self.assert_no_password_left()

    def test_5_the_sid_map(self):
        self.assertIsNone(self.mounted, "needs step 1's clone unmounted")
        sid_map = self.agent.host_folder(SID_MAP)
        write_file(sid_map, "ORCL CLONE3\n", 0o644)
        try:
            for name, mode, clone in [("owned by root, 0644", 0o644, "CLONE3"),
                                      ("writable by others", 0o646, "CLONE1")]:
                with self.subTest(name):
                    os.chmod(sid_map, mode)
                    log_start = len(self.agent.log_text())
                    record_start = len(self.record())
                    mount_point, reply = self.mounted_clone("Job_2167", "Image_4", clone_options())
                    runs = self.script_runs(record_start, "OracleAppMount.bat")
                    self.assertEqual(1, len(runs), self.record()[record_start:])
                    self.assertTrue(runs[0].startswith("OracleAppMount.bat [%s] [ORCL] " % clone), runs)
                    self.assertEqual(SERVICE_RUNNING, self.service_state("OracleService" + clone))
                    warned = "is not used: only root or the agent's user may own it" in \
                        self.agent.log_text()[log_start:]
                    self.assertEqual(clone == "CLONE1", warned)
                    self.unmount("Job_2168", "Image_4", clone_options(), reply)
                    self.assert_unmounted(clone, mount_point)
        finally:
            os.remove(sid_map)


if __name__ == "__main__":
    unittest.main()
