"""What the whole-program tests on the loop tier share: the reason to skip them, the tree that E: holds, the host
whose volume E: is a folder with that tree and whose disks are mounted for real, the appliance's steps of a job on
one link (a backup's requests among them), the copy engine's pause file and its children, and the tools that check
what a job left (a file's attributes in either of the forms the platform layer keeps them in among them).

The tests run as root (loop devices, mounts, chown); they skip with a message otherwise.
"""
import contextlib
import json
import os
import shutil
import socket
import stat
import subprocess
import time
import xml.etree.ElementTree as ET

from zurtest import (CONTROL, TlsAgent, checksum, frame, make_client_keys, messages_until_closed, read_frame, run,
                     wait_until)

MIB = 1 << 20
E_GUID = "{5a1c0c5e-0000-4000-8000-00000000000e}"
C_GUID = "{5a1c0c5e-0000-4000-8000-00000000000c}"

# While this file exists (below the platform root) every copy engine that starts waits at its start.
PAUSE = os.path.join("drives", "C", "tmp", "pause-velmor-start")

# What a tree comparison leaves out: the platform's own marks.
RSYNC_CHECK = ["rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*"]
# The platform layer's form of an extended attribute that the file system keeps out of sight of its listings (ntfs-3g
# lists no security.* and trusted.* xattrs) or not at all.
CARRIED_EA = "user.zurozira.ea."


def skip_reason(*tools):
    """Why a loop-tier test cannot run here, or None."""
    if os.geteuid() != 0:
        return "the loop tier needs root"
    for tool in ("losetup", "setfacl", "rsync", "findmnt", "xmllint") + tools:
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if subprocess.run(["losetup", "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return "no free loop device"
    return None


def make_tree(folder):
    """Nested folders, a hard link, a symlink, an xattr, POSIX ACLs (access and default), a file of another owner,
    an empty and a sparse file, and names with blanks and non-ASCII letters."""
    os.makedirs(os.path.join(folder, "docs", "deep", "deeper"))
    with open(os.path.join(folder, "docs", "report.txt"), "w") as f:
        f.write("quarterly figures\n" * 100)
    with open(os.path.join(folder, "docs", "deep", "deeper", "note.bin"), "wb") as f:
        f.write(os.urandom(70000))
    os.link(os.path.join(folder, "docs", "report.txt"), os.path.join(folder, "report-link.txt"))
    os.symlink("docs/deep/deeper/note.bin", os.path.join(folder, "note-symlink"))
    os.setxattr(os.path.join(folder, "docs", "report.txt"), "user.origin", b"ledger")
    run("setfacl", "-m", "u:1234:rw-", os.path.join(folder, "docs", "deep", "deeper", "note.bin"))
    run("setfacl", "-d", "-m", "g:2345:r-x", os.path.join(folder, "docs", "deep"))
    open(os.path.join(folder, "empty"), "w").close()
    with open(os.path.join(folder, "sparse.img"), "wb") as f:
        f.seek(3 * MIB)
        f.write(b"middle")
        f.truncate(8 * MIB)
    odd = os.path.join(folder, "Jahres Übersicht", "naïve café.txt")
    os.makedirs(os.path.dirname(odd))
    with open(odd, "w") as f:
        f.write("crème brûlée\n")
    os.chown(odd, 1234, 2345)
    os.chmod(odd, 0o640)
    run("setfacl", "-m", "u:4321:r--", odd)
    os.setxattr(odd, "user.recipe", "Großmutter".encode())


# What make_special_entries puts below a folder that no copy can carry, and the reason a job names each with.
UNCOPYABLE = [("special/sock", "The copy cannot carry a socket"),
              ("special/null", "The copy cannot carry a character device"),
              ("special/loop", "The copy cannot carry a block device")]
WITHOUT_UNCOPYABLE = ["--exclude=/" + name for name, _ in UNCOPYABLE]
# The files of make_special_entries with attributes that ntfs-3g keeps out of sight of its listings.
HIDDEN_ATTRIBUTE_FILES = ["bin/ping", "bin/tool"]
# The capability of bin/ping as setcap takes it (cap_net_raw, effective and permitted) and as getcap tells it.
CAPABILITY = "cap_net_raw+ep"
CAPABILITY_TOLD = "cap_net_raw=ep"


def make_special_entries(folder):
    """A program with a file capability and a user attribute (bin/ping), a file with trusted.* and security.*
    attributes (bin/tool), a named pipe, which copies carry, and a socket, a character device and a block device
    (UNCOPYABLE), which they cannot. Root's to make."""
    os.makedirs(os.path.join(folder, "bin"))
    os.makedirs(os.path.join(folder, "special"))
    ping = os.path.join(folder, "bin", "ping")
    with open(ping, "wb") as f:
        f.write(b"\x7fELF a program\n" * 50)
    run("setcap", CAPABILITY, ping)
    os.setxattr(ping, "user.note", b"with a capability")
    tool = os.path.join(folder, "bin", "tool")
    with open(tool, "wb") as f:
        f.write(b"a tool\n")
    os.setxattr(tool, "trusted.origin", b"vendor")
    os.setxattr(tool, "security.label", b"tool label")
    os.mkfifo(os.path.join(folder, "special", "pipe"), 0o640)
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(os.path.join(folder, "special", "sock"))
    os.mknod(os.path.join(folder, "special", "null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(os.path.join(folder, "special", "loop"), 0o600 | stat.S_IFBLK, os.makedev(7, 200))


def attributes(path, carried=False):
    """Every xattr of the file but the ACLs' (getfattr -m - -d -e hex) as sorted "name=value" texts; with carried,
    the platform layer's carried form under the attribute's own name, its other marks left out."""
    found = []
    for line in run("getfattr", "-h", "-m", "-", "-d", "-e", "hex", "--absolute-names", path).splitlines():
        if "=" not in line:
            continue
        name, value = line.split("=", 1)
        if name.startswith("system."):
            continue
        if name.startswith("user.zurozira."):
            if not carried or not name.startswith(CARRIED_EA):
                continue
            name = name[len(CARRIED_EA):]
        found.append(name + "=" + value)
    return sorted(found)


def capability(path):
    """What getcap says of the file, without its path."""
    return run("getcap", path).replace(path, "", 1).strip()


def add_staging_disk(host, lun_id, number=1, size=512 * MIB):
    """disks/<number>.img: `size` bytes of nothing, no partition table, whose side record names the LUN that the
    appliance presents; the image's path."""
    disks = os.path.join(host.root, "disks")
    os.makedirs(disks, exist_ok=True)
    image = os.path.join(disks, "%d.img" % number)
    with open(image, "wb") as f:
        f.truncate(size)
    with open(os.path.join(disks, "%d.conf" % number), "w") as f:
        f.write("page83=%s\n" % lun_id)
    return image


def loop_devices_of(image):
    return run("losetup", "-j", image, "-n", "-O", "NAME").split()


def staging_partition(image):
    """(offset, length) in bytes of the image's one partition."""
    table = json.loads(run("sfdisk", "-J", image))["partitiontable"]
    parts = table["partitions"]
    if len(parts) != 1:
        raise AssertionError("not one partition on the staging disk: %r" % table)
    sector = table.get("sectorsize", 512)
    return parts[0]["start"] * sector, parts[0]["size"] * sector


@contextlib.contextmanager
def staging_view(image, folder):
    """The image's staging volume mounted read-only on the folder (ntfs-3g, ACLs and xattrs shown), which is made
    and removed again."""
    offset, length = staging_partition(image)
    device = run("losetup", "-f", "--show", "-r", "-o", str(offset), "--sizelimit", str(length), image).strip()
    os.makedirs(folder, exist_ok=True)
    try:
        run("ntfs-3g", "-o", "ro,acl,user_xattr", device, folder)
        try:
            yield folder
        finally:
            run("umount", folder)
    finally:
        # ntfs-3g lets the device go a moment after the unmount.
        wait_until(lambda: subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0
                   or device not in loop_devices_of(image), 30, 0.1)
        os.rmdir(folder)


def well_formed(test, body):
    """Fails the test when the bytes are not well-formed XML (xmllint)."""
    result = subprocess.run(["xmllint", "--noout", "-"], input=body, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60)
    test.assertEqual(0, result.returncode, result.stdout.decode(errors="replace"))


def reply_of(sock, timeout=600):
    """The body of the next message that is not a control message. The agent's heartbeats keep the link alive;
    an agent that sends only those for `timeout` seconds fails the test."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        code, _, body = read_frame(sock)
        if code != CONTROL:
            return body
    raise AssertionError("no reply within %d s, only heartbeats" % timeout)


def step(test, sock, request, root):
    """Sends a request; (body, element) of the reply, which must be rooted `root` and say "OK"."""
    sock.sendall(frame(0, 0, request))
    body = reply_of(sock)
    reply = ET.fromstring(body)
    test.assertEqual((root, "OK"), (reply.tag, reply.get("value")), body)
    return body, reply


def streamed_files(test, sock, reply):
    """The configuration files a reply announces (configFiles/sending), read off the link: their bytes by name, each
    of the announced length."""
    files = {}
    for sending in reply.findall("configFiles/sending"):
        data = reply_of(sock)
        test.assertEqual(int(sending.get("length")), len(data), sending.get("filename"))
        files[sending.get("filename")] = data
    return files


def backup_start(job, application, catalog=None):
    """A volume-level backup of the application; with the previous job's catalog as "Catalog.xml" when given."""
    files = ""
    if catalog is not None:
        files = ('<metadataconfigfiles><configfile filename="Catalog.xml" size="%d" checksum="%d" fileseqnum="1"/>'
                 '</metadataconfigfiles>' % (len(catalog), checksum(catalog)))
    return ('<backup-start jobname="%s" level="volume">%s%s</backup-start>' % (job, application, files)).encode()


def backup_prepare(component, lun_id, preformatted):
    """The component's staging LUN; formatted by the job unless it says it is."""
    return ('<backup-prepare><appcomponents><appcomponent compuuid="%s" staginglun="%s" preformatted="%s"/>'
            '</appcomponents></backup-prepare>' % (component, lun_id, "true" if preformatted else "false")).encode()


def agent_children(pid):
    """The process ids whose parent is the process."""
    children = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(name))
    return children


def is_copy_engine(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"velmor" in f.read().split(b"\0")
    except OSError:
        return False


def copy_engine_children(agent):
    """The copy engines the agent runs now."""
    return [pid for pid in agent_children(agent.process.pid) if is_copy_engine(pid)]


class LoopHost(TlsAgent):
    """The agent on a host whose E: is a folder with the tree of make_tree, with the loop tier switched on.
    `add_disks` (called with the host folder made, before the agent starts) puts the host's disks in place and
    returns their image files, which close() detaches whatever a failed step left attached."""

    def __init__(self, keys, add_disks=None, **settings):
        self.images = []
        self.add_disks = add_disks
        settings.setdefault("ChallengeClient", "false")
        TlsAgent.__init__(self, keys, before_start=self.build_host, **settings)
        self.tmpdata = os.path.join(self.install, "tmpdata")

    def build_host(self, agent):
        self.e_folder = os.path.join(self.root, "drives", "E")
        make_tree(self.e_folder)
        with open(os.path.join(self.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="%s" letter="C" folder="drives/C"/>'
                    '<volume guid="%s" letter="E" folder="drives/E"/></volumes>\n' % (C_GUID, E_GUID))
        if self.add_disks is not None:
            self.images = list(self.add_disks(self))
        open(os.path.join(self.root, "loop-tier"), "w").close()

    def discover(self):
        """Every message of a wide discovery, up to the agent's closing the link."""
        with self.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, b'<discover level="wide"/>'))
            return messages_until_closed(sock)

    def e_application(self):
        """E:'s application element as discovery describes it (and a backup of it records it)."""
        replies = self.discover()
        if len(replies) != 1:
            raise AssertionError("not one discovery reply: %r" % replies)
        applications = ET.fromstring(replies[0]).find("applications")
        found = [a for a in applications if a.get("type") == "FileSystem" and a.get("name") == "E:\\"]
        if len(found) != 1:
            raise AssertionError("no single FileSystem application E: in %r" % replies[0])
        return ET.tostring(found[0]).decode()

    def host_folder(self, windows_path):
        """The Linux folder of a path on C: or E:."""
        drive, rest = windows_path[0].upper(), windows_path[2:].strip("\\")
        return os.path.join(self.root, "drives", drive, *[p for p in rest.split("\\") if p])

    def mounts_below_root(self):
        out = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], stdout=subprocess.PIPE, text=True).stdout
        # findmnt -r writes blanks and other odd characters as \x escapes.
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


class LoopHostClass:
    """A test class's agent on a loop host of its own (cls.agent) and its client keys (cls.keys), which go with the
    class."""

    @classmethod
    def start_agent(cls, add_disks):
        cls.keys = make_client_keys()
        try:
            cls.agent = LoopHost(cls.keys, add_disks=add_disks)
        except BaseException:
            shutil.rmtree(cls.keys, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)
