#!/usr/bin/env python3
"""What uploads and upgrades leave in the agent's folders, against the real agent over TLS: an installer whose
upgrade cannot even be launched is removed with the job; the partial file of a receive that a killed agent cut off,
and the installer and upgrader copy of an upgrade the agent was killed before starting, are removed by the next
start-up, while a package that arrived whole stays.
"""
import os
import shutil
import signal
import socket
import stat
import struct
import unittest

from upload_upgrade_test import UploadAgent, hmac_hex
from zurtest import MAGIC, frame, make_client_keys, read_frame, wait_until

# The agent's program name in the upgrade test: an upgrader of this name runs only here, so the start-up's look for a
# running upgrader is not misled by other tests' upgrades.
PROGRAM = "ZurOziraLeftovers"


class UploadLeftoversTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def body_file(self, agent, name, size):
        path = os.path.join(agent.root, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        with open(path, "rb") as f:
            return path, f.read()

    def listing(self, folder):
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def start_cut_off(self, agent, request, size, part):
        """Sends the request and the first bytes of a body announced at `size`; the open link."""
        raw = socket.create_connection(("127.0.0.1", agent.port), timeout=30)
        sock = agent.context.wrap_socket(raw)
        self.addCleanup(sock.close)
        sock.sendall(frame(0, 0, request.encode()))
        sock.sendall(MAGIC + struct.pack(">III", 0, 0, size) + part)
        return sock

    def test_a_receive_cut_off_by_a_killed_agent_leaves_nothing_after_its_next_start(self):
        agent = UploadAgent(self, self.keys)
        path, body = self.body_file(agent, "package.bin", 1 << 20)
        package = {"opcode": "upload", "apptype": "A", "version": "V", "hmac": hmac_hex(path), "size": len(body)}

        # A package that arrives whole stays.
        attributes = dict(package, filename="whole")
        request = "<packagemgmt %s/>" % " ".join('%s="%s"' % item for item in attributes.items())
        with agent.context.wrap_socket(socket.create_connection(("127.0.0.1", agent.port), timeout=30)) as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()) + frame(0, 0, body))
            self.assertIn(b'value="OK"', read_frame(sock)[2])

        uploads = agent.path("upload")
        packages = agent.path("packages", "A", "V")
        self.start_cut_off(agent, '<upload-start version="9.2.0.1" filename="setup.exe" hmac="%s" size="%d"/>'
                           % (hmac_hex(path), len(body)), len(body), body[:65536])
        self.assertTrue(wait_until(lambda: any(".receiving-" in name for name in self.listing(uploads)), 60),
                        agent.log_text())
        agent.process.send_signal(signal.SIGKILL)
        agent.process.wait()
        self.assertEqual(1, len([name for name in self.listing(uploads) if name.startswith("setup.exe.receiving-")]))

        agent.restart()
        self.assertEqual([], self.listing(uploads))
        self.assertEqual(["whole"], self.listing(packages))
        with open(os.path.join(packages, "whole"), "rb") as f:
            self.assertEqual(body, f.read())

    def test_installer_of_an_upgrade_that_cannot_be_launched_goes_with_the_job(self):
        # The agent runs from outside its installation: no upgrader copy can be made beside its program.
        agent = UploadAgent(self, self.keys)
        path, body = self.body_file(agent, "setup.bin", 4096)
        attributes = {"version": "9.2.0.1", "filename": "setup.exe", "hmac": hmac_hex(path), "size": len(body)}
        reply, closed = agent.upload(attributes, body)
        self.assertEqual({"value": "OK"}, reply.attrib)
        self.assertTrue(closed)
        self.assertTrue(wait_until(lambda: agent.settings().get("UpgradeCode") == "5129", 60), agent.log_text())
        self.assertIn("lies outside the agent's drives", agent.settings().get("UpgradeError"))
        self.assertNotIn("UpgradeVersion", agent.settings())
        self.assertEqual([], self.listing(agent.path("upload")))

    def test_an_upgrade_the_agent_was_killed_before_starting_is_removed_at_the_next_start(self):
        agent = UploadAgent(self, self.keys, from_install=True, program_name=PROGRAM)
        path, body = self.body_file(agent, "setup.bin", 4096)
        attributes = {"version": "9.2.0.1", "filename": "setup.exe", "hmac": hmac_hex(path), "size": len(body)}
        reply, closed = agent.upload(attributes, body)
        self.assertEqual({"value": "OK"}, reply.attrib)
        # The upgrader copy is made at once; the upgrader starts ten seconds later. The agent dies in between.
        upgrader = agent.path("upgrader_" + PROGRAM)
        program_size = os.path.getsize(agent.program)

        def copied():
            try:
                status = os.stat(upgrader)
            except OSError:
                return False
            return status.st_size == program_size and stat.S_IMODE(status.st_mode) == 0o700
        self.assertTrue(wait_until(copied, 60), agent.log_text())
        agent.process.send_signal(signal.SIGKILL)
        agent.process.wait()
        self.assertNotIn("Launched upgrade watchdog", agent.log_text())
        self.assertEqual(["setup.exe"], self.listing(agent.path("upload")))

        agent.restart()
        self.assertFalse(os.path.exists(upgrader))
        self.assertEqual([], self.listing(agent.path("upload")))
        self.assertTrue(os.path.exists(agent.program))


if __name__ == "__main__":
    unittest.main()
