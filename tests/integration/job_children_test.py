#!/usr/bin/env python3
"""What a job's child processes do when the agent is killed: a SystemState backup runs the system-state collection
script (tal_scripts\\p2v\\collect.bat, here a script of the test's that starts a process of its own that goes on
writing), and the agent is killed with SIGKILL while the script runs. The script and what it started end with the
agent; when the guard that ends them was killed first, the agent's next start ends them.
"""
import os
import shutil
import signal
import unittest
import xml.etree.ElementTree as ET

from zurtest import (OPEN_FOR_BUSINESS, TlsAgent, child_guard_of, frame, make_client_keys, messages_until_closed,
                     process_ended, wait_until)

OWNER_VARIABLE = b"ZUROZIRA_CHILD_OF="


def owned_processes(root):
    """The processes that carry the owner entry of an agent run on the root: the children of its jobs and theirs."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                entries = f.read().split(b"\0")
        except OSError:
            continue
        for entry in entries:
            if entry.startswith(OWNER_VARIABLE) and entry.endswith(b":" + root.encode()):
                if not process_ended(int(name)):
                    found.append(int(name))
    return found


def write_collect_script(agent, body):
    """The collection script the agent runs for a SystemState backup: a shell script of `body`."""
    script = os.path.join(agent.install, "tal_scripts", "p2v", "collect.bat")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o700)


def system_state_application(agent):
    """The SystemState application element as discovery describes it."""
    with agent.connect() as sock:
        sock.settimeout(120)
        sock.sendall(frame(0, 0, b'<discover level="wide"/>'))
        replies = messages_until_closed(sock)
    if len(replies) != 1:
        raise AssertionError("not one discovery reply: %r" % replies)
    found = [a for a in ET.fromstring(replies[0]).find("applications") if a.get("type") == "SystemState"]
    if len(found) != 1:
        raise AssertionError("no single SystemState application in %r" % replies[0])
    return ET.tostring(found[0])


class JobChildrenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.agent = TlsAgent(self.keys, ChallengeClient="false")
        self.addCleanup(self.agent.close)
        self.addCleanup(self.end_what_is_left)
        self.pids_file = os.path.join(self.agent.root, "collect-pids")
        write_collect_script(self.agent,
                             "( while :; do echo collecting >> '%s/collect.out'; sleep 0.1; done ) &\n"
                             "echo \"$! $$\" > '%s.new' && mv '%s.new' '%s'\n"
                             "wait\n" % (self.agent.root, self.pids_file, self.pids_file, self.pids_file))

    def end_what_is_left(self):
        for pid in owned_processes(self.agent.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def kill_during_collection(self, guard_first):
        """Starts the backup, waits for the script and its process, then kills the agent (its guard first when
        asked); the script's two process ids."""
        request = b'<backup-start jobname="Job_ss" level="volume">%s</backup-start>' % system_state_application(self.agent)
        guard = child_guard_of(self.agent.process.pid)
        with self.agent.connect() as sock:
            sock.sendall(frame(0, 0, request))
            self.assertTrue(wait_until(lambda: os.path.exists(self.pids_file), 120), self.agent.log_text())
            with open(self.pids_file) as f:
                pids = [int(word) for word in f.read().split()]
            self.assertEqual(2, len(pids))
            for pid in pids:
                self.assertFalse(process_ended(pid))
            # The script may write its ids before the agent has logged its start.
            self.assertTrue(wait_until(lambda: "Launched collect script" in self.agent.log_text(), 30),
                            self.agent.log_text())
            if guard_first:
                os.kill(guard, signal.SIGKILL)
                self.assertTrue(wait_until(lambda: process_ended(guard), 30))
            self.agent.process.kill()
            self.agent.process.wait()
        return pids, guard

    def test_a_killed_agent_leaves_no_child_of_its_jobs_running(self):
        pids, guard = self.kill_during_collection(guard_first=False)
        self.assertTrue(wait_until(lambda: all(process_ended(pid) for pid in pids + [guard]), 60), pids)
        self.assertTrue(wait_until(lambda: not owned_processes(self.agent.root), 60),
                        owned_processes(self.agent.root))

    def test_the_next_start_ends_what_a_run_whose_guard_was_killed_left(self):
        pids, _ = self.kill_during_collection(guard_first=True)
        # Nothing ended them: the agent and its guard are gone.
        for pid in pids:
            self.assertFalse(process_ended(pid))
        log_start = len(self.agent.log_text())
        self.agent.start()
        text = self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        for pid in pids:
            self.assertTrue(wait_until(lambda: process_ended(pid), 60), pid)
            self.assertRegex(text, r"ended process %d \(collect\.bat\), left running by a job of an earlier run" % pid)
        self.assertTrue(wait_until(lambda: not owned_processes(self.agent.root), 60),
                        owned_processes(self.agent.root))


if __name__ == "__main__":
    unittest.main()
