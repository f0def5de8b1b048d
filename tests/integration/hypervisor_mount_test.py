#!/usr/bin/env python3
"""The hypervisor-mount job against the real agent over TLS on a host without virtual machines: listing the disks of a
machine that is not there fails with 5276, a request that names no machine well enough is refused, a mount without
the machine's configuration fails at reading it and is never answered "OK", and the configuration files that follow
a request go with the job's folder under tmpdata when the job ends. Each job answers once and closes the link.
"""
import hashlib
import os
import shutil
import subprocess
import unittest

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
MALFORMED = (DECLARATION + b'<agentError errorcode="5211" errormessage="Talvoro Connector: Encountered malformed '
             b'hypervisor-mount command"/>')


class HypervisorMountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def replies(self, request, *files):
        """Every reply to the request (the files sent right behind it), up to the agent's closing the link."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request) + b"".join(frame(0, 0, body) for body in files))
            return messages_until_closed(sock)

    def test_getvmdisks(self):
        self.assertEqual([DECLARATION + b'<hypervisor-mount errorcode="5276" message="Talvoro Connector: failed to find '
                          b'the Hyper-V Virtual Machine" value="failed"/>'],
                         self.replies(b'<hypervisor-mount operation="getvmdisks" jobname="HV_1" vmname="vm&amp;1" '
                                      b'vmuuid="5C2B-11" parentdisk="true"/>'))
        self.assertIn("Entering getVmDisks", self.agent.log_text())

    def test_refused_requests(self):
        for request in [b'<hypervisor-mount operation="getvmdisks" vmname="vm1"/>',
                        b'<hypervisor-mount operation="mount"><virtualMachine vmname="vm1"/></hypervisor-mount>',
                        b'<hypervisor-mount operation="resize"><virtualMachine vmuuid="u1"/></hypervisor-mount>']:
            with self.subTest(request=request):
                self.assertEqual([MALFORMED], self.replies(request))
        # Text that is no XML never reaches the job: the dispatcher answers it as it answers every such request.
        self.assertEqual([DECLARATION + b'<agentError errorcode="5001" errormessage="Invalid XML syntax"/>'],
                         self.replies(b'<hypervisor-mount operation="getvmdisks" vmuuid="u1"'))

    def test_mount_fails_without_the_machines_configuration_and_leaves_no_files(self):
        content = b'<VirtualMachine>\r\n\0\xff</VirtualMachine>'
        request = (b'<hypervisor-mount operation="mount" jobname="HV_2"><sending filename="vm.xml" length="%d" '
                   b'checksum="0"/><virtualMachine vmuuid="u2" vmname="vm2" vmpath="D:\\vms"/></hypervisor-mount>'
                   % len(content))
        replies = self.replies(request, content)
        self.assertEqual(1, len(replies), replies)
        self.assertIn(b'value="failed"', replies[0])
        self.assertNotIn(b'value="OK"', replies[0])
        self.assertIn("mountVolumes - populateVmConfiguration failed, error", self.agent.log_text())
        self.agent.wait_sessions_ended()
        self.assertFalse(os.path.exists(os.path.join(self.agent.install, "tmpdata", "HV_2")))

    def test_files_announced_without_a_name_are_refused_and_their_contents_read(self):
        # Two files whose contents follow the request but that no name could be received as: the request is refused
        # at once, and the refusal still reaches the appliance through the link that closes behind it. Each is more
        # than the link holds unread: left unread, the close resets the link while the appliance still sends.
        content = bytes(range(256)) * 16384
        sending = b'<sending filename="" length="%d" checksum="0"/>' % len(content)
        request = (b'<hypervisor-mount operation="mount" jobname="HV_3">%s%s<virtualMachine vmuuid="u3" '
                   b'vmname="vm3" vmpath="D:\\vms"/></hypervisor-mount>' % (sending, sending))
        self.assertEqual([DECLARATION + b'<agentError errorcode="5033" errormessage="Talvoro Connector: Failed to '
                          b'receive backup metadata configuration file"/>'], self.replies(request, content, content))
        self.assertFalse(os.path.exists(os.path.join(self.agent.install, "tmpdata", "HV_3")))


CIPHER_KEY = "5f" * 32
CIPHER_IV = "a0" * 16


def protected(plain):
    """The protected value of a text, as the appliance sends it: AES-256-CBC under the configured key, Base64."""
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", CIPHER_KEY, "-iv", CIPHER_IV, "-base64", "-A"],
                         input=plain.encode(), stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().strip()


def write_private(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class ScvmmRemovalTest(unittest.TestCase):
    """The clean-up of a machine through the virtual-machine manager: its removal script runs as the manager's
    account, and a script that fails fails the request, answered once."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, before_start=cls.seed, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    @staticmethod
    def seed(agent):
        write_private(os.path.join(agent.config, "keys.conf"), "CipherKey=%s\nCipherIV=%s\n" % (CIPHER_KEY, CIPHER_IV))
        salt = os.urandom(16)
        digest = hashlib.pbkdf2_hmac("sha256", b"pw", salt, 1000, 32)
        write_private(os.path.join(agent.root, "accounts", "local", "scvmm.account"),
                      "name=scvmm\ndomain=.\nsid=S-1-5-21-7-1109\nupn=\nlinuxUser=\nrights=\ndisabled=false\n"
                      "password=pbkdf2-sha256$1000$%s$%s\n" % (salt.hex(), digest.hex()))

    def powershell(self, exit_code):
        """A powershell first on the tool path that records its arguments, one a line, and exits with the code."""
        record = os.path.join(self.agent.root, "powershell.args")
        if os.path.exists(record):
            os.remove(record)
        write_private(os.path.join(self.agent.root, "tools", "powershell.exe"),
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > '%s'\nexit %d\n"
                      % (record, exit_code), 0o755)
        return record

    def clean(self, uniqueid):
        request = ('<hypervisor-mount operation="clean" jobname="HV_9" name="vm9" uniqueid="%s" username="scvmm" '
                   'password="%s"/>' % (uniqueid, protected("pw"))).encode()
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request))
            return messages_until_closed(sock)

    def test_the_removal_answers_the_scripts_failure_once(self):
        for exit_code, value in ((0, b'value="OK"'), (3, b'value="failed"')):
            with self.subTest(exit_code=exit_code):
                record = self.powershell(exit_code)
                replies = self.clean("-Injected")
                self.assertEqual(1, len(replies), replies)
                self.assertIn(value, replies[0])
                with open(record) as f:
                    arguments = f.read().splitlines()
                # The identifier binds to its parameter, though it looks like a switch of its own.
                self.assertIn("-ID:-Injected", arguments)
                self.assertNotIn("-Injected", arguments)
                self.assertTrue(any(a.endswith("\\VMMRemoveVirtualMachine.ps1") for a in arguments), arguments)
        self.assertIn("VMMRemoveVirtualMachine.ps1 for -Injected exited with 3", self.agent.log_text())


if __name__ == "__main__":
    unittest.main()
