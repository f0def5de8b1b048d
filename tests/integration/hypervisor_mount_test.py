#!/usr/bin/env python3
"""The hypervisor-mount job against the real agent over TLS, whose hypervisor connector lists no disks and builds no
machine yet (5002): listing a machine's disks answers for the machine with no disks, a request that names no machine
well enough is refused, work that only a connector could do is never answered "OK", and the configuration files that
follow a request are kept byte for byte in the job's folder under tmpdata. Each job answers once and closes the link.
"""
import os
import shutil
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
        self.assertEqual([DECLARATION + b'<hypervisor-mount value="OK"><virtualMachine status="running" '
                          b'vmname="vm&amp;1" vmuuid="5C2B-11"/></hypervisor-mount>'],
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

    def test_mount_keeps_its_file_and_fails_without_a_connector(self):
        content = b'<VirtualMachine>\r\n\0\xff</VirtualMachine>'
        request = (b'<hypervisor-mount operation="mount" jobname="HV_2"><sending filename="vm.xml" length="%d" '
                   b'checksum="0"/><virtualMachine vmuuid="u2" vmname="vm2" vmpath="D:\\vms"/></hypervisor-mount>'
                   % len(content))
        replies = self.replies(request, content)
        self.assertEqual(1, len(replies), replies)
        self.assertIn(b'value="failed"', replies[0])
        self.assertIn(b'errorcode="5002"', replies[0])
        with open(os.path.join(self.agent.install, "tmpdata", "HV_2", "vm.xml"), "rb") as f:
            self.assertEqual(content, f.read())


if __name__ == "__main__":
    unittest.main()
