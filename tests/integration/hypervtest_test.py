#!/usr/bin/env python3
"""The agent's hypervtest command as a whole program on a Hyper-V host of machine files: after its pause of 40
seconds (real time: the cases run side by side, so the class takes the pause once) it runs one operation with the
command's fixed test values, logs what it found and exits 0, or 1 when the operation failed; a name that is no test,
or getVirtualMachine without a machine's name, runs nothing and exits 0."""
import os
import subprocess
import time
import unittest

from zurtest import AGENT, Installation

PAUSE_SECONDS = 40
VM1 = "name=vm1\nstate=2\nprocessors=2\nmemory=4096\n"
MY_FIRST_VM = "name=MyFirstVM\nstate=3\n"
# The machine of the disk tests: a SCSI disk on a VHDX that qemu-img makes.
SIMPLE = "name=simple\nstate=3\ncontroller=scsi\ndrive=disk|0|0|C:\\hypervtest\\simple.vhdx\n"


class HypervtestCommandTest(unittest.TestCase):
    def host(self):
        """A seeded installation with two machines, and a powershell on the tool path that leaves a mark."""
        installation = Installation(test=self, prefix="zur-hypervtest-")
        root = installation.root
        with open(os.path.join(root, "os_version.txt"), "w") as f:
            f.write("Major=10\nMinor=0\n")
        vms = os.path.join(root, "hyperv", "vms")
        os.makedirs(vms)
        for uuid, lines in (("uuid-1", VM1), ("uuid-2", MY_FIRST_VM), ("uuid-3", SIMPLE)):
            with open(os.path.join(vms, uuid + ".conf"), "w") as f:
                f.write(lines)
        disks = os.path.join(root, "drives", "C", "hypervtest")
        os.makedirs(disks, exist_ok=True)
        subprocess.run(["qemu-img", "create", "-q", "-f", "vhdx", os.path.join(disks, "simple.vhdx"), "64M"],
                       check=True)
        tools = os.path.join(root, "tools")
        os.makedirs(tools, exist_ok=True)
        powershell = os.path.join(tools, "powershell.exe")
        with open(powershell, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % os.path.join(root, "powershell.ran"))
        os.chmod(powershell, 0o755)
        return installation

    @staticmethod
    def machines(root):
        vms = os.path.join(root, "hyperv", "vms")
        files = {}
        for name in os.listdir(vms):
            with open(os.path.join(vms, name)) as f:
                files[name[:-len(".conf")]] = f.read()
        return files

    def test_operations_and_no_operation(self):
        # (arguments after the program, exit code, MyFirstVM's file afterwards, a line the log holds)
        cases = [
            (["HYPERVTEST", "--TESTNAME", "GETVIRTUALMACHINE", "vm1"], 0, MY_FIRST_VM,
             "hypervtest: found vm vm1(uuid-1), state 2, 2 processors, 4096 MB"),
            (["hypervtest", "--testname", "startVirtualMachine"], 0, "name=MyFirstVM\nstate=2\n",
             "hypervtest: startVirtualMachine succeeded"),
            # Every text of the discovery is empty, so no account can run the script.
            (["hypervtest", "--testname", "getHypervisorsFromSCVMM"], 1, MY_FIRST_VM,
             'HypervManagementService::RunScript: powershell.exe -ExecutionPolicy Bypass -File '
             '"C:\\Program Files\\Talvoro\\tal_scripts\\VMMGetVirtualMachine.ps1"'),
            (["hypervtest", "--testname", "noSuchTest"], 0, MY_FIRST_VM,
             "hypervtest: no test is named noSuchTest; nothing run"),
            (["hypervtest", "--testname", "getVirtualMachine"], 0, MY_FIRST_VM,
             "hypervtest: getVirtualMachine needs the machine's name; nothing run"),
            (["hypervtest", "--testname", "getVirtualMachineDisks"], 0, MY_FIRST_VM,
             "hypervtest: vm simple has disk C:\\hypervtest\\simple.vhdx"),
        ]
        installations = [self.host() for _ in cases]
        started = time.monotonic()
        runs = []
        for (args, _, _, _), installation in zip(cases, installations):
            process = subprocess.Popen([AGENT] + args, env=installation.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            self.addCleanup(process.kill)
            runs.append((installation, process))
        for (args, code, my_first_vm, logged), (installation, process) in zip(cases, runs):
            with self.subTest(args=args):
                out, err = process.communicate(timeout=PAUSE_SECONDS + 120)
                self.assertEqual(process.returncode, code, err)
                self.assertEqual(out, "")
                self.assertIn(logged, err)
                self.assertEqual(self.machines(installation.root),
                                 {"uuid-1": VM1, "uuid-2": my_first_vm, "uuid-3": SIMPLE})
                self.assertFalse(os.path.exists(os.path.join(installation.root, "powershell.ran")))
        self.assertGreaterEqual(time.monotonic() - started, PAUSE_SECONDS)


if __name__ == "__main__":
    unittest.main()
