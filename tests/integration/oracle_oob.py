"""The out-of-band backup of the Oracle database ORCL over TLS, on the loop tier, as whole-program tests share it.

The host: ORCL as the in-band test has it (ARCHIVELOG, READ WRITE, three datafiles as real files under
C:\\oradata\\ORCL, services and listener running, the agent's protected-value key), run from its spfile, with one log
archived a day before and its Oracle home's SQL*Plus and RMAN (the stand-ins), and disk 1, an empty image whose side
record's page83 is the staging LUN the appliance presents. The first backup names ORCL's staging component with
that LUN and preformatted="false": the agent partitions and formats the LUN (mkntfs), mounts it (the same folder for
every job), has RMAN write the database's copies onto it, and leaves it unmounted and detached again; a later one
sends the previous backup's ORCL__rman.conf and preformatted="true".

    host = OracleOobHost(keys)               # the agent running on the seeded host (close() it)
    done = backup(test, host, "Job_1")       # every step "OK"; what the appliance keeps of the job
    again = backup(test, host, "Job_2", previous=done)   # the next one, incremental
    init, prepare, mount = restore_requests(done, "Job_3", "username#oracle|recover#yes")   # a restore in place
    done.image, done.lun_id                  # the staging disk's image and the LUN it stands for
    done.rman_conf, done.files               # ORCL__rman.conf's bytes; every configuration file streamed

Needs root, loop devices, ntfs-3g and mkntfs (SKIP says why not).
"""
import collections
import datetime
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

from loop_host import LoopHost, add_staging_disk, reply_of, skip_reason, staging_view, step, streamed_files
from oracle_backup_test import DATAFILES, PASSWORD, protected, seed_host, write_private
from zurtest import checksum, frame, make_client_keys, messages_until_closed, wait_until

SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk", "cmp")
SID = "ORCL"
# The staging LUN as the appliance names it; disk 1's side record answers to it.
LUN_ID = "60A98000B0B0C0D1"
STAGING_DISK = 1
# A sparse image: the agent asks for at least 50 GiB of staging space for a database.
STAGING_BYTES = 64 << 30
RMAN_CONF = SID + "__rman.conf"
SPFILE = "C:\\oracle\\home\\database\\SPFILEORCL.ORA"

# What one backup leaves the appliance: the job's name, the backup-finish reply (bytes and element), the
# configuration files streamed after it by name, the staging disk's image file and the LUN id it stands for.
class OobBackup(collections.namedtuple("OobBackup", "job body reply files image lun_id")):
    @property
    def rman_conf(self):
        """ORCL__rman.conf's bytes as the backup streamed them."""
        return self.files[RMAN_CONF]


def backup_prepare(component, lun_id=LUN_ID, preformatted=False):
    return ('<backup-prepare><appcomponents><appcomponent compuuid="%s" staginglun="%s" preformatted="%s"/>'
            '</appcomponents></backup-prepare>'
            % (component, lun_id, "true" if preformatted else "false")).encode()


class OracleOobHost(LoopHost):
    """The agent on a host with ORCL and an empty staging LUN, the loop tier switched on. One process (sleep) stands
    for the Oracle services' processes; close() ends it with the agent and takes away what a failed step left
    mounted or attached."""

    def __init__(self, keys, staging_bytes=STAGING_BYTES, **settings):
        self.staging_bytes = staging_bytes
        self.service_process = subprocess.Popen(["sleep", "3600"])
        try:
            LoopHost.__init__(self, keys, add_disks=self.add_staging, **settings)
        except BaseException:
            self.service_process.kill()
            self.service_process.wait()
            raise
        self.oracle = os.path.join(self.root, "oracle")
        self.image = self.images[0]

    def build_host(self, agent):
        seed_host(agent, self.service_process.pid)
        # ORCL runs from its spfile, and "/" logs on as the Oracle OS user does on the restore side.
        database = os.path.join(agent.root, "oracle", SID + ".xml")
        root = ET.parse(database).getroot()
        root.set("spfile", SPFILE)
        root.set("osauth", "true")
        # The log archived a day ago, which a backup finds as its thread's latest before it switches logs.
        day_ago = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        ET.SubElement(root, "archivelog", thread="1", sequence="1",
                      first=(day_ago - datetime.timedelta(hours=1)).strftime("%Y-%m-%d %H:%M:%S"),
                      next=day_ago.strftime("%Y-%m-%d %H:%M:%S"), bytes="1048576", backups="0")
        write_private(database, ET.tostring(root).decode() + "\n")
        spfile = os.path.join(agent.root, "drives", "C", *SPFILE[3:].split("\\"))
        os.makedirs(os.path.dirname(spfile), exist_ok=True)
        with open(spfile, "w") as f:
            f.write("*.db_name='%s'\n*.compatible='19.0.0'\n" % SID)
        # The Oracle home's own SQL*Plus and RMAN, which the restore runs by their paths: the stand-ins.
        home = os.path.join(agent.root, "drives", "C", "oracle", "home")
        os.makedirs(os.path.join(home, "bin"))
        os.makedirs(os.path.join(home, "dbs"))
        for tool in ("sqlplus", "rman"):
            os.symlink(os.path.join(agent.root, "tools", tool), os.path.join(home, "bin", tool))
        self.images = list(self.add_disks(self))
        open(os.path.join(self.root, "loop-tier"), "w").close()

    def add_staging(self, host):
        return [add_staging_disk(host, LUN_ID, STAGING_DISK, self.staging_bytes)]

    def close(self):
        try:
            LoopHost.close(self)
        finally:
            self.service_process.kill()
            self.service_process.wait()

    def datafile_paths(self):
        """The Linux paths of ORCL's datafiles, in file-number order."""
        folder = os.path.join(self.root, "drives", "C", "oradata", SID)
        return [os.path.join(folder, name) for _, _, name, _ in DATAFILES]

    def datafile_states(self):
        """The hot-backup state of each of ORCL's datafiles, as the stand-in keeps it."""
        root = ET.parse(os.path.join(self.oracle, SID + ".xml")).getroot()
        return [f.get("backup", "NOT ACTIVE") for f in root.findall("datafile")]

    def record(self):
        """The stand-in's record of every SQL*Plus and RMAN run."""
        path = os.path.join(self.oracle, "record.txt")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def staging_view(self, folder=None):
        """The staging volume mounted read-only on a folder of the root (ntfs-3g); a context giving the folder."""
        return staging_view(self.image, folder or os.path.join(self.root, "staging-view"))


def backup_start(job, previous=None, password=PASSWORD):
    """The frames of ORCL's backup-start (options "username#sys|password#<protected>"), with the previous backup's
    ORCL__rman.conf when one is given, as the appliance sends it."""
    options = "username#sys|password#%s" % protected(password)
    files = ""
    if previous is not None:
        files = ('<metadataconfigfiles><configfile filename="%s" size="%d" checksum="%d" fileseqnum="1"/>'
                 '</metadataconfigfiles>' % (RMAN_CONF, len(previous.rman_conf), checksum(previous.rman_conf)))
    request = ('<backup-start jobname="%s" level="volume"><application name="%s" type="Oracle" options="%s"/>%s'
               '</backup-start>' % (job, SID, options, files)).encode()
    return frame(0, 0, request) + (frame(0, 0, previous.rman_conf) if previous is not None else b"")


def backup(test, host, job, password=PASSWORD, previous=None):
    """Runs one out-of-band backup of ORCL to its end over TLS: every step must say "OK", and no datafile may be put
    in hot-backup mode (none is after any step, the stand-in's record shows no "begin backup"); the OobBackup.
    The first backup finds the LUN unformatted (preformatted="false"); a later one names the backup before it
    (`previous`, an OobBackup), whose ORCL__rman.conf it sends, and finds the LUN formatted."""
    record_start = len(host.record())
    with host.connect() as sock:
        sock.settimeout(600)
        sock.sendall(backup_start(job, previous, password))
        body = reply_of(sock)
        reply = ET.fromstring(body)
        test.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
        components = [c.get("compuuid") for c in reply.findall("appcomponents/appcomponent")]
        test.assertEqual([SID], components, body)
        prepare = backup_prepare(SID, preformatted=previous is not None)
        for request, root in [(prepare, "backup-prepare"), (b"<backup-freeze/>", "backup-freeze"),
                              (b"<backup-unfreeze/>", "backup-unfreeze"), (b"<backup-cleanup/>", "backup-cleanup")]:
            step(test, sock, request, root)
            test.assertEqual(["NOT ACTIVE"] * len(DATAFILES), host.datafile_states(), root)
        body, reply = step(test, sock, b"<backup-finish/>", "backup-finish")
        files = streamed_files(test, sock, reply)
        test.assertEqual([], messages_until_closed(sock))
    host.wait_sessions_ended()
    test.assertNotIn("begin backup", host.record()[record_start:])
    test.assertIn(RMAN_CONF, files, sorted(files))
    return OobBackup(job, body, reply, files, host.image, LUN_ID)


class HeldSyncSteps:
    """A test class's steps on a host of each test's own whose out-of-band sync of ORCL (the class's `job`) is held at
    its first RMAN run: while the FIFO oracle/rman-hold is there, the stand-in waits before its first command."""
    job = None

    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.host = OracleOobHost(self.keys)
        self.addCleanup(self.host.close)
        self.hold = os.path.join(self.host.oracle, "rman-hold")
        self.lock = os.path.join(self.host.install, "touch", SID, self.job + "_rman.lock")

    def staging_mounts(self):
        """The folders the staging volume is mounted on, as the system's own mount table lists them."""
        return [t for t in self.host.mounts_below_root() if os.path.basename(t) == "Staging_" + SID]

    def hold_sync(self, sock):
        """Takes the job on the link to its sync, whose first RMAN run then waits: the staging volume is mounted at
        Staging_ORCL and the job's RMAN lock is made."""
        os.mkfifo(self.hold)
        sock.settimeout(600)
        sock.sendall(backup_start(self.job))
        body = reply_of(sock)
        reply = ET.fromstring(body)
        self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
        step(self, sock, backup_prepare(SID), "backup-prepare")
        sock.sendall(frame(0, 0, b"<backup-freeze/>"))
        self.assertTrue(wait_until(lambda: "rman held" in self.host.record(), 300), self.host.log_text())
        self.assertEqual(1, len(self.staging_mounts()), self.host.mounts_below_root())
        self.assertTrue(os.path.exists(self.lock), self.lock)


def restore_requests(done, job, options):
    """The appliance's requests of a restore in place of ORCL from a backup (an OobBackup), out of band: the frames
    of restore-init with the backup's configuration files after it, then the bodies of restore-prepare and
    restore-mount (with the restore options)."""
    sendings = "".join('<sending filename="%s" length="%d" filechecksum="%d" fileindex="%d"/>'
                       % (name, len(data), checksum(data), index + 1)
                       for index, (name, data) in enumerate(sorted(done.files.items())))
    init = ('<restore-init jobname="%s" backupname="Image_%s" opname="restore">%s%s</restore-init>'
            % (job, done.job.split("_")[-1], ET.tostring(done.reply.find("hostObjectMetadata")).decode(),
               sendings)).encode()
    prepare = ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
               '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
               '</hostObject2zorObject2retoreObjectMappings></restore-prepare>' % (done.lun_id, done.lun_id)).encode()
    mount = ('<restore-mount preservemountpoints="true" restoreoptions="%s"/>' % options).encode()
    return (frame(0, 0, init) + b"".join(frame(0, 0, data) for _, data in sorted(done.files.items())), prepare,
            mount)


__all__ = ["SKIP", "SID", "LUN_ID", "RMAN_CONF", "HeldSyncSteps", "OobBackup", "OracleOobHost", "backup",
           "backup_prepare", "backup_start", "restore_requests"]
