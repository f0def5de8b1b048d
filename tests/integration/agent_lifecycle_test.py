#!/usr/bin/env python3
"""The agent's life in the foreground: start-up on a fresh installation, the listeners, the configuration it
records, an old zor.xml carried over, and the stop on SIGTERM.

Each test seeds a platform root of its own (zur-seed-platform) and runs `ZurOzira -f` on it, listening on a free
high port configured in connector.conf, except the one test of the default port pair.
"""
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from zurtest import AGENT, BIN_DIR, SEED, Installation, free_port, listening, port_is_free

OPEN_FOR_BUSINESS = re.compile(r"ZurOzira\(version [0-9.]+\) is open for business!")
STOPPED = re.compile(r"ZurOzira\(version [0-9.]+\) stopped, exiting gracefully\.")
O_CLOEXEC = 0o2000000


class AgentLifecycleTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(AGENT) or not os.path.exists(SEED):
            self.fail("agent or seed tool not built in %s" % BIN_DIR)

    def test_first_start_logs_every_step_in_order_and_a_later_start_no_host(self):
        inst = Installation(self)
        port = free_port()
        inst.configure(port=port)
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS)
        steps = [
            "ZurOzira starting up ...",
            "Locale is initialized to C",
            "Successfully initialized connectors",
            "This host is not part of cluster",
            "<host ",
            "Listening for connections at port %d" % port,
            "Running as ",
            "is open for business!",
        ]
        positions = [text.find(step) for step in steps]
        for step, position in zip(steps, positions):
            self.assertGreaterEqual(position, 0, "missing %r in:\n%s" % (step, text))
        self.assertEqual(positions, sorted(positions), "steps out of order:\n%s" % text)
        self.assertTrue(listening(port))
        self.assertEqual(inst.stop(), 0)
        text = inst.log_text()
        self.assertRegex(text, STOPPED)
        self.assertEqual(text.count("Processing SIGTERM"), 1)

        # The configuration now records the running version and the date it was first seen.
        settings = inst.settings()
        self.assertRegex(settings.get("CurrentVersion", ""), r"^\d+\.\d+\.\d+\.\d+$")
        first_date = int(settings["UpgradeDate"])
        self.assertLessEqual(abs(first_date - time.time()), 600)

        # A second start: the log exists, so no host description; the same version leaves UpgradeDate alone, and
        # an announced upgrade that did not happen is forgotten.
        inst.configure(UpgradeVersion="99.0.0.1", UpgradeDate=12345)
        before = len(inst.log_text())
        inst.start()
        second = inst.wait_for_log(OPEN_FOR_BUSINESS, start_at=before)
        self.assertNotIn("<host ", second)
        self.assertEqual(inst.stop(), 0)
        settings = inst.settings()
        self.assertNotIn("UpgradeVersion", settings)
        self.assertEqual(settings["UpgradeDate"], "12345")

    def test_first_start_logs_each_fibre_channel_adapter_and_cleans_stale_devices(self):
        inst = Installation(self)
        os.makedirs(os.path.join(inst.root, "fc"))
        for name, maker in (("hba0", "Maker A"), ("hba1", "Maker B")):
            with open(os.path.join(inst.root, "fc", name), "w") as f:
                f.write("Manufacturer=%s\nModel=FC-2\nNumberOfPorts=2\nActive=true\n" % maker)
        inst.configure(port=free_port())
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertEqual(text.count("queryHbaAttributes - Manufacturer="), 2, text)
        self.assertIn("queryHbaAttributes - Manufacturer=Maker B, Model=FC-2 ", text)
        # The stale-device thread's first pass runs at once.
        inst.wait_for_log("CleanStaleStorageKeys: No stale storage devices were found")
        self.assertEqual(inst.stop(), 0)

        # With the log file kept, the next start leaves the adapters out.
        before = len(inst.log_text())
        inst.start()
        second = inst.wait_for_log(OPEN_FOR_BUSINESS, start_at=before)
        self.assertNotIn("queryHbaAttributes", second)
        self.assertEqual(inst.stop(), 0)

    def test_seeding_installs_the_agents_own_scripts(self):
        inst = Installation(self)
        script = os.path.join(inst.install, "tal_scripts", "Get-DbInfo.ps1")
        with open(os.path.join(BIN_DIR, "tal_scripts", "Get-DbInfo.ps1"), "rb") as f:
            shipped = f.read()
        with open(script, "rb") as f:
            self.assertEqual(f.read(), shipped)
        # Seeding again brings a changed script back to the build's.
        with open(script, "wb") as f:
            f.write(b"changed")
        subprocess.run([SEED, inst.root], check=True, env=inst.env, stdout=subprocess.DEVNULL)
        with open(script, "rb") as f:
            self.assertEqual(f.read(), shipped)

    def test_connector_files_may_only_name_the_compiled_in_connectors(self):
        inst = Installation(self)
        inst.configure(port=free_port())
        with open(os.path.join(inst.config, "vss_connector.conf"), "w") as f:
            f.write('# the VSS connector\nstatic VSSProvider ""\n')
        with open(os.path.join(inst.config, "rct_connector.conf"), "w") as f:
            f.write('dynamic RctProvider Service_Object * ./librct_evil.so:_make_Rct() ""\n')
        # The agent runs in the platform root; a svc.conf there is never read.
        with open(os.path.join(inst.root, "svc.conf"), "w") as f:
            f.write('dynamic Evil Service_Object * ./libsvc_evil.so:_make_Evil() ""\n')
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertIn("rct_connector.conf refused: line 1 is no static directive of a compiled-in connector", text)
        self.assertNotIn("vss_connector.conf refused", text)
        self.assertNotIn("libsvc_evil", text)
        self.assertNotIn("librct_evil.so:", text)
        self.assertIn("Successfully initialized connectors", text)
        self.assertEqual(inst.stop(), 0)

    def test_a_new_version_sets_the_upgrade_date(self):
        inst = Installation(self)
        inst.configure(port=free_port(), CurrentVersion="1.0.0.0", UpgradeDate=12345)
        inst.start()
        inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertEqual(inst.stop(), 0)
        settings = inst.settings()
        self.assertNotEqual(settings["CurrentVersion"], "1.0.0.0")
        self.assertLessEqual(abs(int(settings["UpgradeDate"]) - time.time()), 600)

    def test_a_peer_that_cannot_speak_ssl_is_closed_and_the_listener_stays(self):
        inst = Installation(self)
        port = free_port()
        inst.configure(port=port)
        inst.start()
        inst.wait_for_log(OPEN_FOR_BUSINESS)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"<hello-connector/>\n" * 8)  # plain text where an SSL handshake is expected
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        inst.wait_for_log("Could not setup SSL session. Closing connection.")
        self.assertTrue(listening(port), "the listener must survive a closed connection")
        self.assertEqual(inst.stop(), 0)

    def test_configured_port_in_use_ends_start_up(self):
        inst = Installation(self)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            inst.configure(port=port)
            code = inst.start().wait(timeout=60)
        self.assertNotEqual(code, 0)
        text = inst.log_text()
        self.assertIn("Failed listening for connections, exiting -1 ...", text)
        self.assertIn("Failed to listen on port %d" % port, text)
        self.assertNotRegex(text, OPEN_FOR_BUSINESS)

    def test_a_mount_folder_that_cannot_be_made_ends_start_up(self):
        inst = Installation(self)
        inst.configure(port=free_port())
        windows = os.path.join(inst.root, "drives", "C", "Windows")
        shutil.rmtree(windows)
        with open(windows, "w") as f:
            f.write("not a folder")
        code = inst.start().wait(timeout=60)
        self.assertNotEqual(code, 0)
        text = inst.log_text()
        self.assertIn("initialize - Failed to create mount folder: C:\\Windows\\tal: ", text)
        self.assertIn("Failed initializing VDSMgr, err = -1, exiting...", text)
        self.assertNotIn("Successfully initialized connectors", text)
        self.assertNotRegex(text, OPEN_FOR_BUSINESS)

    def test_legacy_port_as_configured_port_is_fatal_when_busy(self):
        if not port_is_free(56789):
            self.skipTest("port 56789 is in use")
        inst = Installation(self)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
            try:
                busy.bind(("0.0.0.0", 56789))
            except OSError:
                self.skipTest("port 56789 is in use")
            busy.listen(1)
            inst.configure(port=56789)
            code = inst.start().wait(timeout=60)
        self.assertNotEqual(code, 0)
        text = inst.log_text()
        self.assertIn("Failed listening for connections, exiting -1 ...", text)
        self.assertNotIn("Failed to listen on legacy port", text)

    def test_default_port_pair(self):
        if not port_is_free(5106) or not port_is_free(56789):
            self.skipTest("port 5106 or 56789 is in use")
        inst = Installation(self)
        inst.start()
        try:
            inst.wait_for_log(OPEN_FOR_BUSINESS)
        except AssertionError:
            if "Failed to listen on port 5106" in inst.log_text():
                self.skipTest("port 5106 was taken meanwhile")
            raise
        self.assertTrue(listening(5106))
        self.assertTrue(listening(56789))
        self.assertEqual(inst.stop(), 0)

    def test_old_zor_xml_is_carried_over_and_removed(self):
        inst = Installation(self)
        port = free_port()
        legacy = os.path.join(inst.config, "zor.xml")
        with open(legacy, "w") as f:
            f.write('<?xml version="1.0"?>\n<zor><ruxpm><identity value="RUXPM_1"/>'
                    '<port value="%d"/></ruxpm></zor>\n' % port)
        # A zor.xml in the folder the agent starts in is not the installation's and is left alone.
        stray = os.path.join(inst.root, "zor.xml")
        with open(stray, "w") as f:
            f.write('<zor><ruxpm><port value="1"/></ruxpm></zor>\n')
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertIn("Old zor.xml found, moving settings into connector.conf", text)
        self.assertIn("Listening for connections at port %d" % port, text)
        self.assertFalse(os.path.exists(legacy))
        self.assertTrue(os.path.exists(stray))
        self.assertEqual(inst.settings().get("port"), str(port))
        self.assertTrue(listening(port))
        self.assertEqual(inst.stop(), 0)

    def test_two_sigterms_stop_once(self):
        inst = Installation(self)
        inst.configure(port=free_port())
        inst.start()
        inst.wait_for_log(OPEN_FOR_BUSINESS)
        self.assertEqual(inst.stop(signals=2), 0)
        text = inst.log_text()
        self.assertEqual(text.count("Processing SIGTERM"), 1)
        self.assertEqual(len(STOPPED.findall(text)), 1)

    def test_sigterm_during_start_up_stops_in_order(self):
        inst = Installation(self)
        inst.configure(port=free_port())
        inst.start()
        # The log opens early in start-up; the signal arrives while the rest of start-up runs.
        inst.wait_for_log("starting up")
        self.assertEqual(inst.stop(), 0)
        text = inst.log_text()
        self.assertRegex(text, STOPPED)
        self.assertIn("Processing SIGTERM", text)

    def test_no_descriptor_of_the_agent_is_inherited_by_children(self):
        inst = Installation(self)
        port = free_port()
        inst.configure(port=port)
        process = inst.start()
        inst.wait_for_log(OPEN_FOR_BUSINESS)
        fd_dir = "/proc/%d/fd" % process.pid
        inheritable = []
        for name in os.listdir(fd_dir):
            fd = int(name)
            if fd <= 2:
                continue
            try:
                target = os.readlink(os.path.join(fd_dir, name))
                with open("/proc/%d/fdinfo/%d" % (process.pid, fd)) as f:
                    flags = int(re.search(r"flags:\s+([0-7]+)", f.read()).group(1), 8)
            except (OSError, AttributeError):
                continue  # closed meanwhile
            # Files and sockets must not reach children; the reactor framework's own wake-up pipe is not ours.
            if (target.startswith("/") or target.startswith("socket:")) and not flags & O_CLOEXEC:
                inheritable.append((fd, target))
        self.assertEqual(inheritable, [])
        self.assertEqual(inst.stop(), 0)


if __name__ == "__main__":
    unittest.main()
