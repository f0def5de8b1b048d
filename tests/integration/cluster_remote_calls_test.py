#!/usr/bin/env python3
"""Calls between the agents of a cluster's nodes, over mutual TLS with certificates of one test authority. Three
agents listen on one port at 127.0.0.2, .3 and .4, on platform roots that name their computers NODE1 to NODE3 and
describe the same cluster, each with its activity monitor (the stand-in program) and its cluster monitor. The calls
are made from NODE1's installation by zur-cluster-call, as a backup of a clustered application makes them: the
agent has no request that makes them on their own.
"""
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest
import zlib

from zurtest import (ACCEPTED, CONTROL, OPEN_FOR_BUSINESS, Installation, frame, free_port, program, read_frame, run,
                     temporary_folder, wait_until)

NODES = ["NODE1", "NODE2", "NODE3"]
INSTANCE = "SQLVS\\INST"
VOLUME = "{5a1c0c5e-0000-4000-8000-00000000000c}"
FILES = ["C:\\data\\f1.vhdx", "C:\\data\\f2.vhdx", "C:\\data\\f3.vhdx"]
# The installation's session key, the same on every node (keys.conf); the appliance holds it too.
HMAC_KEY = bytes((0x3C + 29 * i) & 0xFF for i in range(64))
CHALLENGE_TYPE = 6
CHALLENGE_REQUEST = re.compile(rb'<challenge request="([0-9a-f]{64})"/>')
FILE_TIME_OF_1970 = 116444736000000000


def file_time(seconds):
    return int(seconds * 10000000) + FILE_TIME_OF_1970


def write_file(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def describe_cluster(root, name):
    """This host is `name` of the three-node cluster CL01, whose clustered instance SQLVS\\INST runs on NODE1."""
    write_file(root, "computer.conf", "name=%s\ndomain=corp.example\n" % name)
    write_file(root, "cluster/cluster.conf", "name=CL01\n")
    write_file(root, "cluster/networks/client.conf", "name=Client\nrole=3\n")
    for number, node in enumerate(NODES, 1):
        write_file(root, "cluster/nodes/%d.conf" % number,
                   "name=%s\ninterface=127.0.0.%d Client\n" % (node, number + 1))
    write_file(root, "cluster/resources/core-ip.conf",
               "name=Cluster IP Address\ntype=IP Address\nowner=NODE1\ncore=true\nprivate.Address=127.0.0.100\n")
    write_file(root, "cluster/resources/core-name.conf",
               "name=Cluster Name\ntype=Network Name\nowner=NODE1\ncore=true\nprivate.Name=CL01\n"
               "dependson=Cluster IP Address\n")
    write_file(root, "cluster/resources/sql-ip.conf",
               "name=SQL IP Address (SQLVS)\ntype=IP Address\nprivate.Address=127.0.0.50\n")
    write_file(root, "cluster/resources/sql-name.conf",
               "name=SQL Network Name (SQLVS)\ntype=Network Name\nprivate.Name=SQLVS\n"
               "dependson=SQL IP Address (SQLVS)\n")
    write_file(root, "cluster/resources/sql.conf",
               "name=SQL Server (INST)\ntype=SQL Server\nowner=NODE1\nprivate.VirtualServerName=SQLVS\n"
               "private.InstanceName=INST\ndependson=SQL Network Name (SQLVS)\n")
    write_file(root, "volumes.xml", '<volumes><volume guid="%s" letter="C" folder="drives/C"/></volumes>\n' % VOLUME)
    for number, path in enumerate(FILES):
        local = os.path.join(root, "drives", "C", *path[3:].split("\\"))
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as out:
            out.write(bytes([number + 1]) * (16 * 65536))


def make_certificates(folder):
    """A test authority and, signed by it, a certificate for each node and one for the appliance, and one for
    "intruder", a host of NODE2's name in another domain."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
        "-keyout", os.path.join(folder, "ca.key"), "-out", os.path.join(folder, "ca.crt"))
    names = {node: "%s.corp.example" % node for node in NODES + ["appliance"]}
    names["intruder"] = "node2.other.example"
    for serial, (node, name) in enumerate(names.items(), 11):
        base = os.path.join(folder, node)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % name,
            "-keyout", base + ".key", "-out", base + ".csr")
        run("openssl", "x509", "-req", "-days", "2", "-in", base + ".csr", "-CA", os.path.join(folder, "ca.crt"),
            "-CAkey", os.path.join(folder, "ca.key"), "-set_serial", str(serial),
            "-out", base + ".crt")


def install_certificates(installation, folder, node):
    """The node's own certificate in certs/self, the authority in certs/trusted, where the certificate upload
    puts the appliance's."""
    certs = os.path.join(installation.install, "certs")
    for sub in ("self", "trusted"):
        os.makedirs(os.path.join(certs, sub), exist_ok=True)
    shutil.copy(os.path.join(folder, node + ".crt"), os.path.join(certs, "self", "connector_sha256.crt"))
    shutil.copy(os.path.join(folder, node + ".key"), os.path.join(certs, "self", "connector_sha256.key"))
    shutil.copy(os.path.join(folder, "ca.crt"), os.path.join(certs, "trusted", "test-ca.pem"))


class Node:
    """One node: its installation, its activity monitor and its agent."""

    def __init__(self, name, port, certificates):
        self.name = name
        self.installation = Installation(prefix="zur-cluster-%s-" % name.lower())
        self.monitor = None
        self.started_at = time.time()
        try:
            self.installation.configure(port=port, ip="127.0.0.%d" % (NODES.index(name) + 2))
            describe_cluster(self.installation.root, name)
            keys = os.path.join(self.installation.config, "keys.conf")
            with open(keys, "w") as out:
                out.write("HmacKey=%s\n" % HMAC_KEY.hex())
            os.chmod(keys, 0o600)
            install_certificates(self.installation, certificates, name)
            self.monitor = subprocess.Popen([program("zur-activity-monitor")], env=self.installation.env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if self.monitor.stdout.readline() != "listening\n":
                raise AssertionError("the activity monitor of %s did not start: %s" %
                                     (name, self.monitor.stderr.read()))
            self.installation.start()
        except BaseException:
            # Nobody holds a node that never came up to close it later.
            self.close()
            raise

    def close(self):
        self.installation.kill()
        if self.monitor is not None and self.monitor.poll() is None:
            self.monitor.send_signal(signal.SIGTERM)
            try:
                self.monitor.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.monitor.kill()
                self.monitor.wait()
        if self.monitor is not None:
            self.monitor.stdout.close()
            self.monitor.stderr.close()
        self.installation.close()

    def path(self, *parts):
        return os.path.join(self.installation.root, *parts)

    def moves(self):
        path = os.path.join(self.installation.config, "ResourceState.txt")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as log:
            return [line for line in log.read().split(b"\r\n") if line]

    def bitmaps_of(self, windows_path):
        """The bitmap files the activity monitor keeps for the file: (creation FILETIME, bytes), oldest first."""
        tracked = self.path("activity_monitor", "tracked.txt")
        if not os.path.exists(tracked):
            return []
        with open(tracked) as listing:
            lines = [line.rstrip("\n").split("\t") for line in listing]
        found = []
        for fields in lines:
            if fields[0].lower() == windows_path.lower():
                for name in fields[1:]:
                    with open(self.path("activity_monitor", name), "rb") as bitmap:
                        data = bitmap.read()
                    found.append((int.from_bytes(data[88:96], "little"), name, data))
        return sorted(found)


class ClusterRemoteCallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nodes = {}
        try:
            cls.certificates = temporary_folder("zur-cluster-ca-")
            make_certificates(cls.certificates)
            cls.port = free_port()
            for name in NODES:
                cls.nodes[name] = Node(name, cls.port, cls.certificates)
            for node in cls.nodes.values():
                # Start-up spends a while on the cluster's disks; the three agents start side by side.
                node.installation.wait_for_log(OPEN_FOR_BUSINESS, timeout=120)
            for node in cls.nodes.values():
                if not wait_until(lambda: node.moves(), 30):
                    raise AssertionError("%s's cluster monitor wrote no move log" % node.name)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for node in cls.nodes.values():
            node.close()

    def call(self, *arguments):
        """The replies of one call from NODE1, one record a node."""
        node1 = self.nodes["NODE1"].installation
        result = subprocess.run([program("zur-cluster-call")] + list(arguments), env=node1.env, cwd=node1.root,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        return [json.loads(line) for line in result.stdout.splitlines()]

    def appliance_session(self, node, request, certificate="appliance", source="127.0.0.1"):
        """Sends the request to the node's agent as the appliance does (its certificate chains to the authority, it
        answers the session challenge), from the source address; whatever the agent answers before it closes the
        link, or once it answered, or None while the link stays open without an answer."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(os.path.join(self.certificates, "ca.crt"))
        context.load_cert_chain(os.path.join(self.certificates, certificate + ".crt"),
                                os.path.join(self.certificates, certificate + ".key"))
        address = "127.0.0.%d" % (NODES.index(node) + 2)
        raw = socket.create_connection((address, self.port), timeout=30, source_address=(source, 0))
        with context.wrap_socket(raw) as sock:
            sock.settimeout(60)
            sock.sendall(frame(0, 0, request))
            _, type_, body = read_frame(sock)
            self.assertEqual(CHALLENGE_TYPE, type_, body)
            digest = hmac.new(HMAC_KEY, bytes.fromhex(CHALLENGE_REQUEST.fullmatch(body).group(1).decode()),
                              hashlib.sha256).hexdigest()
            sock.sendall(frame(0, 0, b'<challenge response="' + digest.encode() + b'"/>'))
            while True:
                try:
                    code, _, body = read_frame(sock)
                except socket.timeout:
                    return None
                except (EOFError, ConnectionResetError, ssl.SSLError):
                    return []
                if code != CONTROL:
                    return [body]

    def test_a_peer_that_is_no_node_of_the_cluster_is_answered_nothing(self):
        node2 = self.nodes["NODE2"]
        self.assertEqual([{"node": "NODE2", "status": 0}], self.call("--nodes", "NODE2", "start-tracking", FILES[2]))
        tracked = node2.bitmaps_of(FILES[2])
        self.assertEqual(1, len(tracked))
        # Even the appliance, with a certificate of the authority and the session key, is no node.
        request = ('<remote-call-start function="stop-tracking" version="2"><input filename="%s"/>'
                   "</remote-call-start>" % FILES[2]).encode()
        self.assertEqual([], self.appliance_session("NODE2", request))
        self.assertEqual(tracked, node2.bitmaps_of(FILES[2]))
        self.assertIn("a remote call came from a peer that is not a verified node of this cluster",
                      node2.installation.log_text())
        self.assertEqual([{"node": "NODE2", "status": 0}], self.call("--nodes", "NODE2", "stop-tracking", FILES[2]))
        self.assertEqual([], node2.bitmaps_of(FILES[2]))

    def test_only_a_nodes_full_name_from_one_of_its_addresses_is_answered(self):
        node3 = self.nodes["NODE3"]
        request = b'<remote-call-start function="sync-bitmaps" version="2"></remote-call-start>'
        # (certificate, the address it calls from, answered)
        cases = [("NODE2", "127.0.0.3", True),
                 ("intruder", "127.0.0.3", False),  # NODE2's first label in another domain, from NODE2's address
                 ("NODE2", "127.0.0.6", False)]     # NODE2's full name, from an address that is no node's
        for certificate, source, answered in cases:
            with self.subTest(certificate=certificate, source=source):
                answers = self.appliance_session("NODE3", request, certificate, source)
                if answered:
                    self.assertEqual(1, len(answers or []), answers)
                    self.assertTrue(answers[0].lstrip().startswith(b"<") and b"remote-call-finish" in answers[0],
                                    answers)
                else:
                    self.assertEqual([], answers)
        log = node3.installation.log_text()
        for refused in ("(127.0.0.3, certificate node2.other.example)", "(127.0.0.6, certificate NODE2.corp.example)"):
            self.assertIn("a remote call came from a peer that is not a verified node of this cluster " + refused, log)

    def test_a_node_that_is_down_is_recorded_and_the_next_one_is_still_called(self):
        # NODE0 joined the cluster, as NODE1 sees it, but its agent does not run.
        root = self.nodes["NODE1"].installation.root
        write_file(root, "cluster/nodes/0.conf", "name=NODE0\ninterface=127.0.0.5 Client\n")
        try:
            self.assertEqual([{"node": "NODE0", "status": 6}, {"node": "NODE2", "status": 0},
                              {"node": "NODE3", "status": 0}], self.call("sync-bitmaps"))
        finally:
            os.remove(os.path.join(root, "cluster", "nodes", "0.conf"))

    def test_where_the_instance_ran_is_read_from_each_nodes_move_log_and_pruned_there(self):
        node3 = self.nodes["NODE3"]
        # NODE3 saw the instance come online on NODE2 after its monitor started.
        first = node3.moves()[0].split(b" ")
        self.assertEqual([b"SQL", b"online", INSTANCE.encode(), b"NODE1"], first[3:])
        moved = b" ".join([str(int(first[0]) + 10000000).encode()] + first[1:-1] + [b"NODE2"])
        with open(os.path.join(node3.installation.config, "ResourceState.txt"), "ab") as log:
            log.write(moved + b"\r\n")
        since = str(file_time(min(node.started_at for node in self.nodes.values()) - 60))

        self.assertEqual([{"node": "NODE1", "status": 0, "nodes": ["NODE1"]},
                          {"node": "NODE2", "status": 0, "nodes": ["NODE1"]},
                          {"node": "NODE3", "status": 0, "nodes": ["NODE1", "NODE2"]}],
                         self.call("--include-local", "find-hosts", INSTANCE, since))
        # NODE1 answered for itself: its agent was never called.
        self.assertIsNone(ACCEPTED.search(self.nodes["NODE1"].installation.log_text()))
        for name in ("NODE2", "NODE3"):
            self.assertIn('remote-call-start function="find-hosts"', self.nodes[name].installation.log_text())

        # What NODE3 saw before its newest move goes; the newest stays.
        cutoff = str(file_time(time.time() + 60))
        self.assertEqual([{"node": name, "status": 0} for name in NODES],
                         self.call("--include-local", "prune-tracking", INSTANCE, cutoff))
        self.assertEqual([moved], node3.moves())
        self.assertEqual({"node": "NODE3", "status": 0, "nodes": ["NODE2"]},
                         self.call("--include-local", "find-hosts", INSTANCE, since)[2])

    def test_change_tracking_on_the_other_nodes(self):
        node2 = self.nodes["NODE2"]
        node3 = self.nodes["NODE3"]
        # As a backup starts tracking: here first, then on the nodes the application may run on. NODE2 tracks only
        # the second file, with two bitmaps; NODE3 tracks both.
        self.assertEqual([{"node": "NODE3", "status": 0}], self.call("--nodes", "NODE3", "start-tracking", FILES[0]))
        self.assertEqual([{"node": "NODE2", "status": 0}, {"node": "NODE3", "status": 0}],
                         self.call("start-tracking", FILES[1]))
        self.assertEqual([{"node": "NODE2", "status": 0}], self.call("--nodes", "NODE2", "start-tracking", FILES[1]))
        self.assertEqual([], node2.bitmaps_of(FILES[0]))
        bitmaps = node2.bitmaps_of(FILES[1])
        self.assertEqual(2, len(bitmaps))
        self.assertEqual(1, len(node3.bitmaps_of(FILES[0])))

        # No driver records writes here: the oldest bitmap gets the bits a write would have set.
        created, name, data = bitmaps[0]
        oldest = data[:512] + b"\x05\x80" + data[514:]
        self.assertGreater(len(data), 514)
        with open(node2.path("activity_monitor", name), "r+b") as bitmap:
            bitmap.write(oldest)
        # A bitmap counts from the second after it was made.
        self.assertTrue(wait_until(lambda: file_time(int(time.time())) >= created, 5))

        replies = self.call("--nodes", "NODE2", "get-oldest-bitmap", *FILES[:2])
        self.assertEqual([("NODE2", 0)], [(reply["node"], reply["status"]) for reply in replies])
        self.assertEqual(2, len(replies[0]["bitmaps"]), replies)
        self.assertEqual("", replies[0]["bitmaps"][0])
        decoded = subprocess.run(["base64", "-d"], input=replies[0]["bitmaps"][1].encode(), capture_output=True,
                                 check=True).stdout
        self.assertEqual(oldest, zlib.decompress(decoded))

        self.assertEqual([{"node": "NODE2", "status": 0}, {"node": "NODE3", "status": 0}], self.call("sync-bitmaps"))

        # NODE2 never tracked the first file: it stops the second and says that one of the two failed. NODE1 has
        # tracked both since the calls began there.
        self.assertEqual([{"node": "NODE1", "status": 0}, {"node": "NODE2", "status": 16},
                          {"node": "NODE3", "status": 0}],
                         self.call("--include-local", "stop-tracking", *FILES[:2]))
        for node in self.nodes.values():
            for path in FILES[:2]:
                self.assertEqual([], node.bitmaps_of(path), node.name)


if __name__ == "__main__":
    unittest.main()
