#!/usr/bin/env python3
"""The log transfer job against the real agent over TLS: offers in UUID order with at most maxfilestreams of them
unanswered, each file sent as one chunk on BEGIN, and "logtransfer-finish" once every file has had its END.
"""
import os
import re
import shutil
import unittest
import xml.etree.ElementTree as ET

from zurtest import CONTROL, TlsAgent, frame, make_client_keys, read_frame, wait_closed

VERSION4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class LogTransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def host(self, *parts):
        return os.path.join(self.agent.root, "drives", "C", *parts)

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def next_message(self, sock):
        while True:
            code, _, body = read_frame(sock)
            if code != CONTROL:
                return body

    def test_two_streams_send_every_file_whole_in_uuid_order(self):
        log_dir = os.path.join(self.agent.install, "log")
        rman = os.path.join(log_dir, "rman.log")
        other_rman = self.host("tal_tmp", "log", "rman.log")
        self.write(rman, b"rman of the log folder\n" * 5000)
        self.write(other_rman, b"rman of the system drive\n")
        # The files a name stands for (the second of two rman.log files is named by its path).
        by_name = {
            "ZurOzira.log": os.path.join(log_dir, "ZurOzira.log"),
            "diag.log": os.path.join(log_dir, "diag.log"),
            "rman.log": None,
            "C:_Program Files_Talvoro_log_rman.log": rman,
            "C:_tal_tmp_log_rman.log": other_rman,
        }

        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, b'<logtransfer-start maxfilestreams="2"/>'))
            offers, open_offers, sent = [], [], {}

            def offered(root, begun):
                self.assertEqual("filetransfer-start", root.tag)
                offers.append(root.attrib)
                open_offers.append(root.attrib)
                # Never more than two unanswered, the one being sent included.
                self.assertLessEqual(len(open_offers) + begun, 2)
                self.assertRegex(root.get("uuid"), VERSION4)
                self.assertEqual("AgentLog", root.get("type"))
                by_name.setdefault(root.get("name"), os.path.join(log_dir, root.get("name")))

            for _ in range(2):
                offered(ET.fromstring(self.next_message(sock)), 0)
            finish = None
            while finish is None:
                offer = open_offers.pop(0)
                sock.sendall(frame(0, 0, ('<filetransfer-start uuid="%s" action="BEGIN"/>' % offer["uuid"]).encode()))
                # Answers are handled in order: an offer freed by the last END comes before this chunk.
                root = ET.fromstring(self.next_message(sock))
                while root.tag == "filetransfer-start":
                    offered(root, 1)
                    root = ET.fromstring(self.next_message(sock))
                self.assertEqual("datachunk", root.tag)
                self.assertEqual({"uuid": offer["uuid"], "offset": "0", "length": offer["size"],
                                  "IsLastChunk": "true"}, root.attrib)
                data = self.next_message(sock)
                self.assertEqual(int(root.get("length")), len(data))
                sent[offer["name"]] = data
                sock.sendall(frame(0, 0, ('<filetransfer-start uuid="%s" action="END"/>' % offer["uuid"]).encode()))
                if not open_offers:
                    root = ET.fromstring(self.next_message(sock))
                    if root.tag == "logtransfer-finish":
                        finish = root
                    else:
                        offered(root, 0)
            self.assertEqual({"value": "OK"}, finish.attrib)
            self.assertTrue(wait_closed(sock, 60), "the agent left the link open")

        self.assertEqual(sorted(o["uuid"] for o in offers), [o["uuid"] for o in offers])
        names = [o["name"] for o in offers]
        self.assertEqual(len(names), len(set(names)))
        self.assertIn("ZurOzira.log", names)
        self.assertIn("diag.log", names)
        self.assertIn("rman.log", names)
        by_path = [n for n in names if n.startswith("C:_")]
        self.assertEqual(1, len(by_path), names)
        by_name["rman.log"] = other_rman if by_path[0] == "C:_Program Files_Talvoro_log_rman.log" else rman
        for name, data in sent.items():
            with open(by_name[name], "rb") as f:
                # The agent's own log grows while it is sent: the bytes sent are its first ones.
                self.assertEqual(f.read(len(data)), data, name)
        for offer in offers:
            if offer["name"] != "ZurOzira.log":
                self.assertEqual(os.path.getsize(by_name[offer["name"]]), int(offer["size"]), offer["name"])
        self.assertTrue(sent["rman.log"])


if __name__ == "__main__":
    unittest.main()
