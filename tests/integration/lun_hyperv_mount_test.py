#!/usr/bin/env python3
"""Storage management and a Hyper-V mount over the wire, on the loop tier of a simulated host.

StorageMgmtLunTest: disk 3 arrives only after a bus rescan and disk 4 is there; a "scanluns" finds disk 3 by its LUN,
a "removeluns" with a kept session takes disk 4 offline, and the "removeunmappedluns" that follows on the same link
ends the job.

HypervMountFromLunTest: a Hyper-V host without machines, whose disk 2 is a mapped LUN with a real MBR and one ext4
partition holding E:'s VMs\\vm1\\disk0.vhdx (a real VHDX with data in it). A "hypervisor-mount" mounts that volume
below the mount root and defines a new machine on the mounted disk file from the backup's machine description,
"getvmdisks" lists that disk, and the "unmount" takes the disk out of the machine (or deletes the machine) and the
mount away, leaving disk 2's file as it was. A mount whose reply cannot reach the appliance (its link reset while
the mount is made) is taken back, and no job leaves its folder in tmpdata.

HypervLunClaimsTest, on a host of the same kind: a failed mount leaves nothing mounted, an unmount of another job
leaves a mount as it is, a LUN is either a mount's or a machine's pass-through disk, never both, and a mount the
appliance was told of stays mounted and held across a kill of the agent.

Needs root, loop devices, mkfs.ext4 and qemu-img; skipped otherwise.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from loop_host import MIB, LoopHostClass, add_staging_disk, loop_devices_of, reply_of, skip_reason, step, well_formed
from zurtest import CONTROL, OPEN_FOR_BUSINESS, checksum, drop_link, frame, read_frame, run, wait_until

# The LUNs as the appliance knows them (page 0x83 of each disk).
L2 = "60A9800000000002"
L3 = "60A9800000000003"
L4 = "60A9800000000004"
DISK_BYTES = 64 * MIB
PART_OFFSET = 1 * MIB
PART_BYTES = DISK_BYTES - PART_OFFSET
VM_DISK = "E:\\VMs\\vm1\\disk0.vhdx"
# A backed-up disk that is a relative link: from the folder where the volume is mounted (C:\Windows\tal\<point>),
# five steps up lead to the root of C:.
LINKED_DISK = "E:\\VMs\\vm2\\disk0.vhdx"
LINK_TARGET = "../../../../../secret/host.vhdx"
MOUNT_ROOT = "C:\\Windows\\tal"
SCSI_CONTROLLER = "Microsoft:Hyper-V:Synthetic SCSI Controller"

# The backed-up machine as the backup described it: generation 2, 1024 MB, 2 processors, one adapter on "sw" and
# its one disk on SCSI controller 0, slot 0.
DEVICE_BLOB_TEMPLATE = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<vm_device_blob><virtualMachine uniqueid="3F1C2A7E-5B60-4C1D-9E2A-0000000000A1" generation="2" '
    'secure_boot_enabled="true">'
    '<vmvolumes><vmvolume filename="%s" isbootvmdk="true" controllertype="scsi" controllerid="0" '
    'controlleridentifier="{6e0e8f2a-1b7c-4c55-9a9d-0000000000c0}" diskid="0"/></vmvolumes>'
    '<netInterfaces><netInterface name="Network Adapter" macaddress="00155D0A0B0C" switchname="sw"/>'
    '</netInterfaces><ipaddresses/>'
    '<processor quantity="2" limit_processor_features="false"/>'
    '<memory quantity="1024" dynamic_memory_enabled="false" limit="0" reservation="0" target_memory_buffer="0"/>'
    '</virtualMachine></vm_device_blob>\n')


def device_blob(disk=VM_DISK):
    return (DEVICE_BLOB_TEMPLATE % disk).encode()


DEVICE_BLOB = device_blob()


def storagemgmt(opcode, lun, more=""):
    return ('<storagemgmt opcode="%s"%s><lun uuid="%s"/></storagemgmt>' % (opcode, more, lun)).encode()


def mappings():
    return ('<hostObject2zorObject2retoreObjectMappings>'
            '<objectMapping hostBackupObjectId="E:\\" restoeObjectId="%s"/>'
            '</hostObject2zorObject2retoreObjectMappings>' % L2)


def mount_request(job, disk=VM_DISK):
    blob = device_blob(disk)
    return ('<hypervisor-mount operation="mount" jobname="%s">'
            '<sending filename="vm_device_blob" length="%d" checksum="%d"/>%s'
            '<vmvolumes><vmvolume filename="%s"/></vmvolumes>'
            '<FilesetDesc fullpath="E:\\VMs\\vm1\\" spec="vm1.vmcx"/>'
            '<virtualMachine vmname="vm1-mnt" vmpath="C:\\VMs\\vm1-mnt"/>'
            '</hypervisor-mount>' % (job, len(blob), checksum(blob), mappings(), disk)).encode()


def unmount_request(job, uuid, delete_vm):
    return ('<hypervisor-mount operation="unmount" jobname="%s" deletevm="%s">%s'
            '<virtualMachine vmname="vm1-mnt" vmuuid="%s"/></hypervisor-mount>'
            % (job, delete_vm, mappings(), uuid)).encode()


def pass_through_request(operation, job, name, uuid):
    """addrdm or removerdm of disk 2's LUN for the machine."""
    return ('<hypervisor-mount operation="%s" jobname="%s"><luns><lun uuid="%s"/></luns>'
            '<virtualMachine vmname="%s" vmuuid="%s"/></hypervisor-mount>' % (operation, job, L2, name, uuid)).encode()


def set_record_keys(root, disk, **keys):
    """Sets key=value lines of a disk's side record, keeping the others."""
    path = os.path.join(root, "disks", "%d.conf" % disk)
    with open(path) as f:
        lines = [line for line in f.read().splitlines() if line.split("=", 1)[0] not in keys]
    lines += ["%s=%s" % item for item in keys.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def record_keys(root, disk):
    with open(os.path.join(root, "disks", "%d.conf" % disk)) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def make_vm_disk_lun(root):
    """disks/2.img: a real MBR and one ext4 partition holding VMs/vm1/disk0.vhdx, a 64 MiB VHDX with data written
    into it, and VMs/vm2/disk0.vhdx, a relative link out of the volume (LINK_TARGET); the reference copy of vm1's
    disk is kept beside the disks."""
    disks = os.path.join(root, "disks")
    content = os.path.join(root, "lun2-content")
    vm_folder = os.path.join(content, "VMs", "vm1")
    os.makedirs(vm_folder)
    os.makedirs(os.path.join(content, "VMs", "vm2"))
    os.symlink(LINK_TARGET, os.path.join(content, "VMs", "vm2", "disk0.vhdx"))
    os.makedirs(disks, exist_ok=True)
    vhdx = os.path.join(vm_folder, "disk0.vhdx")
    run("qemu-img", "create", "-q", "-f", "vhdx", vhdx, "64M")
    run("qemu-io", "-f", "vhdx", "-c", "write -P 0x5a 1M 3M", "-c", "write -P 0xa5 40M 512k", vhdx)
    shutil.copyfile(vhdx, os.path.join(root, "disk0.reference.vhdx"))
    part = os.path.join(root, "lun2-part.img")
    with open(part, "wb") as f:
        f.truncate(PART_BYTES)
    run("mkfs.ext4", "-q", "-F", "-d", content, part)
    image = os.path.join(disks, "2.img")
    with open(image, "wb") as f:
        f.truncate(DISK_BYTES)
    subprocess.run(["sfdisk", "--quiet", image], input=b"label: dos\nstart=2048, type=83\n", check=True,
                   stdout=subprocess.DEVNULL)
    run("dd", "if=" + part, "of=" + image, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none")
    os.remove(part)
    shutil.rmtree(content)
    with open(os.path.join(disks, "2.conf"), "w") as f:
        f.write("page83=%s\n" % L2)
    return image


def storage_host(host):
    """Disk 3, which arrives after a bus rescan, and disk 4."""
    images = [add_staging_disk(host, L3, number=3, size=16 * MIB), add_staging_disk(host, L4, number=4, size=16 * MIB)]
    set_record_keys(host.root, 3, present="false", pendingrescans="1")
    return images


def hyperv_host(host):
    """Disk 2; a Hyper-V host (its machines' folder) without machines, with the virtual switch "sw"."""
    os.makedirs(os.path.join(host.root, "hyperv", "vms"))
    with open(os.path.join(host.root, "hyperv", "switches"), "w") as f:
        f.write("sw\n")
    return [make_vm_disk_lun(host.root)]


def machine_lines(root, uuid):
    """The simulated host's file of a machine, as lines; None when there is none."""
    path = os.path.join(root, "hyperv", "vms", "%s.conf" % uuid)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read().splitlines()


def machine_resources(lines):
    """The "resource=" blocks of a machine file by InstanceID: each a dict of its properties' first values."""
    resources = {}
    current = None
    for line in lines:
        if line.startswith("resource="):
            current = {}
        elif line.startswith("resourceproperty=") and current is not None:
            name, _, value = (line[len("resourceproperty="):].split(" ", 2) + [""])[:3]
            current.setdefault(name, value)
            if name == "InstanceID":
                resources[value] = current
    return resources


def parent_id(resource):
    """The InstanceID that a resource's Parent path names."""
    found = re.search(r'InstanceID="([^"]*)"', resource.get("Parent", ""))
    return found.group(1) if found else None


STORAGE_SKIP = skip_reason()
HYPERV_SKIP = skip_reason("mkfs.ext4", "debugfs", "sfdisk", "qemu-img", "qemu-io")


class LoopHostTest(LoopHostClass):
    """One agent for the class's tests, on a host whose disks `add_disks` puts in place; each job's one reply."""
    add_disks = None

    @classmethod
    def setUpClass(cls):
        cls.start_agent(cls.add_disks)

    def only_reply(self, sock, *requests):
        """Sends the requests (frames back to back); the body of the one reply, behind which the agent closes the
        link within a minute (its heartbeats aside)."""
        sock.settimeout(300)
        sock.sendall(b"".join(frame(0, 0, request) for request in requests))
        body = reply_of(sock)
        sock.settimeout(60)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                code, _, more = read_frame(sock)
            except socket.timeout:
                break
            except (EOFError, OSError):
                return body
            self.assertEqual(CONTROL, code, (body, more))
        self.fail("the link stayed open after the reply %r" % body)

    def ask(self, *requests):
        with self.agent.connect() as sock:
            return self.only_reply(sock, *requests)


@unittest.skipIf(STORAGE_SKIP, STORAGE_SKIP)
class StorageMgmtLunTest(LoopHostTest, unittest.TestCase):
    add_disks = staticmethod(storage_host)

    def test_scanluns_finds_a_lun_that_arrives_after_a_bus_rescan(self):
        log_start = len(self.agent.log_text())
        body = self.ask(storagemgmt("scanluns", L3))
        well_formed(self, body)
        reply = ET.fromstring(body)
        self.assertEqual(("storagemgmt", "scanluns", "OK"), (reply.tag, reply.get("opcode"), reply.get("value")), body)
        self.assertIn("Found device \\\\.\\PHYSICALDRIVE3 with lunid %s" % L3, self.agent.log_text()[log_start:])
        self.assertEqual("true", record_keys(self.agent.root, 3).get("present"))

        # Operation words are matched exactly: the job refuses the request before any storage reply.
        body = self.ask(storagemgmt("ScanLuns", L3))
        error = ET.fromstring(body)
        self.assertEqual(("agentError", "5040"), (error.tag, error.get("errorcode")), body)

    def test_removeluns_with_a_kept_session_then_removeunmappedluns_on_the_same_link(self):
        # Image_5's saved requests and reply go; the images whose names Image_5 begins, and a stray file of that
        # beginning, keep theirs (Image_5_1 is still mounted and is remounted from them after a reboot).
        os.makedirs(self.agent.tmpdata, exist_ok=True)
        saved = ["restore-init", "restore-prepare", "restore-mount", "restore-mount_response"]
        gone = ["Image_5_" + name for name in saved]
        kept = ["Image_5_1_" + name for name in saved] + ["Image_50_" + name for name in saved] + \
            ["Image_5_notes.txt"]
        for name in gone + kept:
            with open(os.path.join(self.agent.tmpdata, name), "w") as f:
                f.write("<%s/>\n" % name)
        with self.agent.connect() as sock:
            sock.settimeout(300)
            _, reply = step(self, sock, storagemgmt("removeluns", L4, ' keepSession="true" backupname="Image_5"'),
                            "storagemgmt")
            self.assertEqual(("removeluns", "true"), (reply.get("opcode"), reply.get("keepSession")))
            left = set(os.listdir(self.agent.tmpdata))
            self.assertEqual([], [name for name in gone if name in left])
            self.assertEqual([], [name for name in kept if name not in left])
            self.assertEqual("false", record_keys(self.agent.root, 4).get("online"))

            # The appliance unmaps the LUN, and the disk leaves the host.
            set_record_keys(self.agent.root, 4, present="false")
            body = self.only_reply(sock, storagemgmt("removeunmappedluns", L4))
        reply = ET.fromstring(body)
        self.assertEqual(("storagemgmt", "removeunmappedluns", "OK"),
                         (reply.tag, reply.get("opcode"), reply.get("value")), body)
        self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)


class HypervLunHost(LoopHostTest):
    """A Hyper-V host whose disk 2 is the mapped LUN L2 (hyperv_host), and the steps of its tests."""
    add_disks = staticmethod(hyperv_host)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.disk2 = cls.agent.images[0]

    def mount_machine(self, job):
        """Mounts vm1 of disk 2 as the machine vm1-mnt; (its uuid, its disk file, the folder where disk 2's volume
        is mounted). The job's received files go with the job."""
        body = self.ask(mount_request(job), DEVICE_BLOB)
        self.agent.wait_sessions_ended()
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, job)))
        reply = ET.fromstring(body)
        self.assertEqual(("hypervisor-mount", "OK"), (reply.tag, reply.get("value")), body)
        machine = reply.find("virtualMachine")
        self.assertIsNotNone(machine, body)
        self.assertEqual(("vm1-mnt", "running"), (machine.get("vmname"), machine.get("status")), body)
        uuid = machine.get("vmuuid")
        self.assertTrue(uuid, body)
        files = [m.get("filename") for m in reply.findall("vmObject2HostObjectMappings/objectMapping")]
        self.assertEqual(1, len(files), body)
        vm_file = files[0]
        self.assertTrue(vm_file.lower().startswith(MOUNT_ROOT.lower() + "\\"), body)
        host_file = self.agent.host_folder(vm_file)

        # The file lies on disk 2's partition, mounted from a loop device of its image below the mount root.
        target, source = run("findmnt", "-n", "-r", "-o", "TARGET,SOURCE", "-T", host_file).split()
        self.assertTrue(target.startswith(self.agent.host_folder(MOUNT_ROOT) + "/"), target)
        self.assertIn(source, loop_devices_of(self.disk2))
        self.assertEqual(str(PART_OFFSET), run("losetup", "-n", "-O", "OFFSET", source).strip())
        self.assertTrue(host_file.startswith(target + "/"), (host_file, target))
        return uuid, vm_file, target

    def assert_unmounted(self, target):
        """Disk 2's volume is mounted nowhere, and its image is attached to no loop device."""
        self.assertNotEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)
        self.assertEqual("", run("losetup", "-j", self.disk2))

    def pass_through_disks(self, uuid):
        """The host disks the machine holds as pass-through disks."""
        return [r for r in machine_resources(machine_lines(self.agent.root, uuid)).values()
                if r["ResourceSubType"] == "Microsoft:Hyper-V:Physical Disk Drive"]

    def mounted_below_mount_root(self):
        folder = self.agent.host_folder(MOUNT_ROOT)
        return [m for m in self.agent.mounts_below_root() if m.startswith(folder + "/")]

    def restart_agent(self, kill=None):
        """The agent killed (now, or by `kill`) and started again on its root; its log from that start on."""
        if kill is None:
            self.agent.kill()
        else:
            kill()
        log_start = len(self.agent.log_text())
        self.agent.start()
        return self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def host_machine(self):
        """A machine of the host's own, with a boot disk and a SCSI controller, to take disk 2 as a pass-through
        disk; its uuid."""
        host_vm = "0B7A5F0E-0000-4000-8000-0000000000B7"
        path = os.path.join(self.agent.root, "hyperv", "vms", host_vm + ".conf")
        with open(path, "w") as f:
            f.write("name=host-vm\ncontroller=ide 0\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\host-vm.vhdx\n")
        self.addCleanup(os.remove, path)
        return host_vm

    def machines(self):
        return set(os.listdir(os.path.join(self.agent.root, "hyperv", "vms")))

    def dump_from_partition(self, path, out):
        """A file of disk 2's ext4 partition, read without mounting it."""
        part = os.path.join(self.agent.root, "lun2-check.img")
        run("dd", "if=" + self.disk2, "of=" + part, "bs=1M", "skip=1", "status=none")
        try:
            run("debugfs", "-R", "dump %s %s" % (path, out), part)
        finally:
            os.remove(part)
        self.assertTrue(os.path.exists(out), "debugfs found no %s" % path)


@unittest.skipIf(HYPERV_SKIP, HYPERV_SKIP)
class HypervMountFromLunTest(HypervLunHost, unittest.TestCase):

    def test_a_machine_mounted_from_a_mapped_lun_then_unmounted(self):
        uuid, vm_file, target = self.mount_machine("HV_M1")
        run("qemu-img", "check", "-q", "-f", "vhdx", self.agent.host_folder(vm_file))

        lines = machine_lines(self.agent.root, uuid)
        self.assertIsNotNone(lines, "no machine file of %s" % uuid)
        values = dict(line.split("=", 1) for line in lines if "=" in line)
        # A machine of the simulated host has 1024 MB unless its file says otherwise.
        self.assertEqual(("vm1-mnt", "2", "1024", "2"),
                         (values.get("name"), values.get("generation"), values.get("memory", "1024"),
                          values.get("processors")), lines)
        self.assertEqual(["sw"], [line.split("|")[3] for line in lines if line.startswith("adapter=")], lines)
        # The disk file in a disk drive at slot 0 of a synthetic SCSI controller of the machine.
        resources = machine_resources(lines)
        disks = [r for r in resources.values() if r["ResourceSubType"] == "Microsoft:Hyper-V:Virtual Hard Disk"]
        self.assertEqual([vm_file], [r["HostResource"] for r in disks], lines)
        drive = resources.get(parent_id(disks[0]), {})
        self.assertEqual(("Microsoft:Hyper-V:Synthetic Disk Drive", "0"),
                         (drive.get("ResourceSubType"), drive.get("AddressOnParent")), lines)
        self.assertEqual(SCSI_CONTROLLER, resources.get(parent_id(drive), {}).get("ResourceSubType"), lines)

        # The machine's disk, as the host lists it.
        body = self.ask(('<hypervisor-mount operation="getvmdisks" jobname="HV_M2" vmname="vm1-mnt" vmuuid="%s"/>'
                         % uuid).encode())
        reply = ET.fromstring(body)
        self.assertEqual("OK", reply.get("value"), body)
        self.assertEqual([(vm_file, SCSI_CONTROLLER)],
                         [(v.get("filename"), v.get("controllertype")) for v in reply.findall("vmvolumes/vmvolume")],
                         body)

        # The unmount deletes the machine and takes the volume away; disk 2's file stays as the backup left it.
        body = self.ask(unmount_request("HV_M3", uuid, "true"))
        reply = ET.fromstring(body)
        self.assertEqual("OK", reply.get("value"), body)
        self.assertEqual("deleted", reply.find("virtualMachine").get("status"), body)
        self.assertIsNone(machine_lines(self.agent.root, uuid))
        self.assert_unmounted(target)
        copy = os.path.join(self.agent.root, "disk0.after.vhdx")
        self.dump_from_partition("/VMs/vm1/disk0.vhdx", copy)
        run("cmp", os.path.join(self.agent.root, "disk0.reference.vhdx"), copy)

    def test_an_unmount_that_keeps_the_machine_takes_its_disk_out_of_it_first(self):
        uuid, vm_file, target = self.mount_machine("HV_K1")
        body = self.ask(unmount_request("HV_K2", uuid, "false"))
        reply = ET.fromstring(body)
        self.assertEqual(("OK", "running"), (reply.get("value"), reply.find("virtualMachine").get("status")), body)
        self.assert_unmounted(target)
        # The machine stays, without a disk whose file went with the volume.
        lines = machine_lines(self.agent.root, uuid)
        self.assertIsNotNone(lines, "the machine %s was deleted" % uuid)
        self.assertEqual([], [r for r in machine_resources(lines).values()
                              if r["ResourceSubType"] in ("Microsoft:Hyper-V:Virtual Hard Disk",
                                                          "Microsoft:Hyper-V:Synthetic Disk Drive")], lines)

    def test_a_disk_that_leads_out_of_the_mounted_volume_is_refused_before_any_machine_is_made(self):
        # The backed-up description names a disk that, below the mounted copy of E:, comes to C:\secret\host.vhdx, a
        # file of this host: by ".." in its name, or by a file of the backup that is a relative link (LINK_TARGET).
        host_disk = os.path.join(self.agent.host_folder("C:\\"), "secret", "host.vhdx")
        os.makedirs(os.path.dirname(host_disk), exist_ok=True)
        run("qemu-img", "create", "-q", "-f", "vhdx", host_disk, "8M")
        shutil.copyfile(host_disk, host_disk + ".reference")
        machines = os.path.join(self.agent.root, "hyperv", "vms")
        cases = [("a name that climbs out", "HV_X1", "E:\\VMs\\vm1" + "\\.." * 5 + "\\secret\\host.vhdx"),
                 ("a file that is a link out", "HV_L1", LINKED_DISK)]
        for name, job, disk in cases:
            with self.subTest(name):
                before = sorted(os.listdir(machines))
                body = self.ask(mount_request(job, disk), device_blob(disk))
                reply = ET.fromstring(body)
                self.assertEqual(("hypervisor-mount", "failed"), (reply.tag, reply.get("value")), body)
                self.assertEqual(before, sorted(os.listdir(machines)))
                run("cmp", host_disk + ".reference", host_disk)

    def test_two_mounts_of_one_lun_sent_at_once_make_one_machine(self):
        machines = os.path.join(self.agent.root, "hyperv", "vms")
        before = set(os.listdir(machines))
        socks = [self.agent.connect() for _ in range(2)]
        try:
            for sock, job in zip(socks, ("HV_T1", "HV_T2")):
                sock.settimeout(300)
                sock.sendall(frame(0, 0, mount_request(job)) + frame(0, 0, DEVICE_BLOB))
            replies = [ET.fromstring(reply_of(sock)) for sock in socks]
        finally:
            for sock in socks:
                sock.close()
        values = sorted(reply.get("value") for reply in replies)
        self.assertEqual(["OK", "failed"], values, [ET.tostring(reply) for reply in replies])
        mounted = next(reply for reply in replies if reply.get("value") == "OK")
        refused = next(reply for reply in replies if reply.get("value") == "failed")
        self.assertEqual("5470", refused.get("errorcode"), ET.tostring(refused))
        uuid = mounted.find("virtualMachine").get("vmuuid")
        self.assertEqual({uuid + ".conf"}, set(os.listdir(machines)) - before)

        # Once the machine is unmounted, the LUN may be mounted again.
        body = self.ask(unmount_request("HV_T3", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        uuid, _, target = self.mount_machine("HV_T4")
        body = self.ask(unmount_request("HV_T5", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

    def test_a_mount_whose_reply_cannot_go_out_is_taken_back(self):
        machines = os.path.join(self.agent.root, "hyperv", "vms")
        before = set(os.listdir(machines))
        log_start = len(self.agent.log_text())
        sock = self.agent.connect()
        sock.sendall(frame(0, 0, mount_request("HV_L1")) + frame(0, 0, DEVICE_BLOB))
        # The request and its file are in; the appliance goes away while the machine is made.
        self.agent.wait_for_log("mountVolumes: Initializing and mounting volumes for Restore", start_at=log_start)
        drop_link(sock)
        self.agent.wait_sessions_ended()
        self.agent.wait_for_log(r"errcode\W*5017", start_at=log_start)
        self.assertEqual(before, set(os.listdir(machines)))
        self.assertEqual([], [m for m in self.agent.mounts_below_root()
                              if m.startswith(self.agent.host_folder(MOUNT_ROOT) + "/")])
        self.assertEqual("", run("losetup", "-j", self.disk2))
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, "HV_L1")))

        # Nothing holds the LUN: the appliance's next try mounts it.
        uuid, _, target = self.mount_machine("HV_L2")
        body = self.ask(unmount_request("HV_L3", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)


@unittest.skipIf(HYPERV_SKIP, HYPERV_SKIP)
class HypervLunClaimsTest(HypervLunHost, unittest.TestCase):
    """Who holds disk 2's LUN: a failed mount, another job's unmount, a pass-through disk. On a host of its own, so
    that it runs beside the mounts of the other class."""

    def test_a_failed_mount_leaves_nothing_mounted_and_only_its_own_job_unmounts_a_mount(self):
        # A mount that fails (its disk leads out of the volume) takes away what it mounted before it answers.
        body = self.ask(mount_request("HV_F1", LINKED_DISK), device_blob(LINKED_DISK))
        self.assertEqual("failed", ET.fromstring(body).get("value"), body)
        self.assertEqual([], self.mounted_below_mount_root())
        self.assertEqual("", run("losetup", "-j", self.disk2))

        # Another job mounts the LUN: the unmount the appliance sends to clear the failed mount is not that job's,
        # and leaves its machine and volume as they are.
        uuid, vm_file, target = self.mount_machine("HV_F2")
        body = self.ask(unmount_request("HV_F1", "", "true"))
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertIsNotNone(machine_lines(self.agent.root, uuid))
        self.assertEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)
        run("qemu-img", "check", "-q", "-f", "vhdx", self.agent.host_folder(vm_file))

        body = self.ask(unmount_request("HV_F2", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

    def test_a_reported_mount_stays_mounted_and_held_across_a_kill_until_its_unmount(self):
        uuid, vm_file, target = self.mount_machine("HV_R1")
        log_start = len(self.agent.log_text())
        self.agent.kill()
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        # The machine still runs on the volume: the start leaves a mount the appliance was told of.
        self.assertEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)
        run("qemu-img", "check", "-q", "-f", "vhdx", self.agent.host_folder(vm_file))

        # The LUN is still held: another machine's mount of it is refused and leaves the first as it is.
        machines = sorted(os.listdir(os.path.join(self.agent.root, "hyperv", "vms")))
        body = self.ask(mount_request("HV_R2"), DEVICE_BLOB)
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual(machines, sorted(os.listdir(os.path.join(self.agent.root, "hyperv", "vms"))))
        self.assertEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)

        body = self.ask(unmount_request("HV_R3", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

    def test_the_claims_of_a_lun_hold_across_a_kill_of_the_agent(self):
        """The LUN's claims are on the job's record: after a kill and a start, a pass-through of a reported machine
        mount's LUN is refused and leaves its disk online under the mounted volume; and a LUN that is a machine's
        pass-through disk is mounted by nobody after a kill and a start either, until its removal from the
        machine."""
        host_vm = self.host_machine()
        uuid, _, target = self.mount_machine("HV_C1")
        self.restart_agent()
        body = self.ask(pass_through_request("addrdm", "HV_C2", "host-vm", host_vm))
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertNotEqual("false", record_keys(self.agent.root, 2).get("online"))
        self.assertEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)
        self.assertEqual([], self.pass_through_disks(host_vm))
        body = self.ask(unmount_request("HV_C3", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

        body = self.ask(pass_through_request("addrdm", "HV_C4", "host-vm", host_vm))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.restart_agent()
        machines = self.machines()
        body = self.ask(mount_request("HV_C5"), DEVICE_BLOB)
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual(machines, self.machines())
        self.assertEqual([], self.mounted_below_mount_root())
        self.assertEqual(1, len(self.pass_through_disks(host_vm)))
        body = self.ask(pass_through_request("removerdm", "HV_C6", "host-vm", host_vm))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assertEqual([], self.pass_through_disks(host_vm))

    def test_a_machine_mount_whose_reply_went_out_stays_when_the_agent_is_killed_at_once(self):
        """The agent killed the moment the mount's OK reply has arrived: the machine the appliance was told of keeps
        its disk on the mounted volume after the next start, and its unmount works."""
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(frame(0, 0, mount_request("HV_K1")) + frame(0, 0, DEVICE_BLOB))
            body = reply_of(sock)
            self.agent.process.send_signal(signal.SIGKILL)
        reply = ET.fromstring(body)
        self.assertEqual(("hypervisor-mount", "OK"), (reply.tag, reply.get("value")), body)
        uuid = reply.find("virtualMachine").get("vmuuid")
        vm_file = reply.find("vmObject2HostObjectMappings/objectMapping").get("filename")
        log = self.restart_agent(self.agent.process.wait)
        self.assertNotIn("ended before the appliance was told of it", log)
        host_file = self.agent.host_folder(vm_file)
        target, source = run("findmnt", "-n", "-r", "-o", "TARGET,SOURCE", "-T", host_file).split()
        self.assertIn(source, loop_devices_of(self.disk2))
        run("qemu-img", "check", "-q", "-f", "vhdx", host_file)
        disks = [r for r in machine_resources(machine_lines(self.agent.root, uuid)).values()
                 if r["ResourceSubType"] == "Microsoft:Hyper-V:Virtual Hard Disk"]
        self.assertEqual([vm_file], [r["HostResource"] for r in disks])
        body = self.ask(unmount_request("HV_K2", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

    def test_a_machine_mount_killed_once_its_machine_exists_is_taken_back_by_the_next_start(self):
        """The agent killed while a mount powers its new machine on (the machine made with its disk, the volume
        mounted, no reply yet): the next start removes the machine before it unmounts the volume, and the LUN is
        free again."""
        before = self.machines()
        fifo = os.path.join(self.agent.root, "hyperv", "hold-RequestStateChange")
        os.mkfifo(fifo)
        writer = []
        sock = self.agent.connect()
        try:
            sock.sendall(frame(0, 0, mount_request("HV_V1").replace(b'operation="mount"',
                                                                    b'operation="mount" poweron="true"')) +
                         frame(0, 0, DEVICE_BLOB))

            def held():
                try:
                    writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    return True
                except OSError:
                    return False
            # Opened for writing only once the call waits on it; kept open, it keeps the call waiting.
            self.assertTrue(wait_until(held, 300), self.agent.log_text())
            made = self.machines() - before
            self.assertEqual(1, len(made), made)
            self.assertTrue(self.mounted_below_mount_root())
            log = self.restart_agent()
        finally:
            os.remove(fifo)
            for fd in writer:
                os.close(fd)
            sock.close()
        uuid = made.pop()[:-len(".conf")]
        self.assertIn("removed vm vm1-mnt(%s), made by job HV_V1 of an earlier run" % uuid, log)
        self.assertEqual(before, self.machines())
        self.assertEqual([], self.mounted_below_mount_root())
        self.assertEqual("", run("losetup", "-j", self.disk2))
        uuid, _, target = self.mount_machine("HV_V2")
        body = self.ask(unmount_request("HV_V3", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)

    def test_a_mounted_lun_is_no_pass_through_disk_and_a_pass_through_lun_is_mounted_by_nobody(self):
        # A machine of the host's own, with a boot disk and a SCSI controller, to take disk 2 as a pass-through disk.
        host_vm = "0B7A5F0E-0000-4000-8000-0000000000B7"
        with open(os.path.join(self.agent.root, "hyperv", "vms", host_vm + ".conf"), "w") as f:
            f.write("name=host-vm\ncontroller=ide 0\ncontroller=scsi\ndrive=disk|0|0|C:\\VMs\\host-vm.vhdx\n")
        self.addCleanup(os.remove, os.path.join(self.agent.root, "hyperv", "vms", host_vm + ".conf"))
        uuid, _, target = self.mount_machine("HV_P1")
        body = self.ask(pass_through_request("addrdm", "HV_P2", "host-vm", host_vm))
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertNotEqual("false", record_keys(self.agent.root, 2).get("online"))
        self.assertEqual(0, subprocess.run(["findmnt", "-M", target], stdout=subprocess.DEVNULL).returncode)
        self.assertEqual([], self.pass_through_disks(host_vm))

        # Once the mount is gone, the LUN becomes the machine's pass-through disk, which no mount takes.
        body = self.ask(unmount_request("HV_P1", uuid, "true"))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assert_unmounted(target)
        body = self.ask(pass_through_request("addrdm", "HV_P3", "host-vm", host_vm))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assertEqual(1, len(self.pass_through_disks(host_vm)))
        machines = sorted(os.listdir(os.path.join(self.agent.root, "hyperv", "vms")))
        body = self.ask(mount_request("HV_P4"), DEVICE_BLOB)
        reply = ET.fromstring(body)
        self.assertEqual(("failed", "5470"), (reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual(machines, sorted(os.listdir(os.path.join(self.agent.root, "hyperv", "vms"))))
        self.assertEqual([], self.mounted_below_mount_root())

        body = self.ask(pass_through_request("removerdm", "HV_P5", "host-vm", host_vm))
        self.assertEqual("OK", ET.fromstring(body).get("value"), body)
        self.assertEqual([], self.pass_through_disks(host_vm))


if __name__ == "__main__":
    unittest.main()
