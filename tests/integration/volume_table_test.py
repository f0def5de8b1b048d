#!/usr/bin/env python3
"""The platform's volume table (volumes.xml) as the agent meets it at its start: what it cannot use is logged once,
with its line, and an entry without a guid that places a volume is used under a GUID of its own."""
import os
import re
import unittest

from zurtest import Installation, free_port

OPEN_FOR_BUSINESS = re.compile(r"ZurOzira\(version [0-9.]+\) is open for business!")


class VolumeTableAtStart(unittest.TestCase):
    def start_with(self, inst, table):
        with open(os.path.join(inst.root, "volumes.xml"), "w") as f:
            f.write(table)
        before = len(inst.log_text())
        inst.start()
        text = inst.wait_for_log(OPEN_FOR_BUSINESS, start_at=before)
        self.assertEqual(inst.stop(), 0)
        return text

    def test_what_cannot_be_used_is_logged_with_its_line(self):
        inst = Installation(self, prefix="zur-volumes-")
        inst.configure(port=free_port())
        text = self.start_with(inst, '<volumes>\n  <volume letter="D" label="Tom &amp; Jerry"/>\n'
                                     '  <volume label="places nothing"/>\n</volumes>\n')
        self.assertIn("volumes.xml line 3: a volume without a guid names no letter, folder, mount point or "
                      "partition", text)
        self.assertNotIn("volumes.xml line 2", text)

        text = self.start_with(inst, '<volumes>\n  <volume guid="{1}" label="a & b"/>\n</volumes>\n')
        self.assertRegex(text, r"volumes\.xml line 2: .+")

        text = self.start_with(inst, '<volumes>\n  <volume guid="{0c0c0c0c-0000-4000-8000-00000000000c}" '
                                     'letter="C"/>\n</volumes>\n')
        self.assertNotIn("volumes.xml line", text)


if __name__ == "__main__":
    unittest.main()
