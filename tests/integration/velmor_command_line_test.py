#!/usr/bin/env python3
"""The copy engine's command line through the real program: the usage and help text, the exit code of every
check of the options, the lists on standard input and the parameters file. Every check stops the engine before the
copy job; a run that passes them all reaches the job, which these tests stop at its write check on the target (a
fault of the platform root), so that no copy runs."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from zurtest import AGENT as BIN, SEED

USAGE_FIRST = "Usage: velmor [options] --source <directory/device> --target <directory/device>\n"
# The job's line about the source: printed once the options passed every check.
JOB_REACHED = "Source: C:\\; Total: "
# Where the job stops: the write check on the target is refused.
JOB_STOPPED = 39


def velmor(args, root, stdin=""):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return subprocess.run([BIN, "velmor"] + args, env=env, input=stdin, capture_output=True, text=True, timeout=60)


def fresh_root(test):
    """A platform root with the folders C:\\data and D:\\stage (a target outside the source, which the engine
    requires), whose write check fails; removed after the test."""
    test.root = tempfile.mkdtemp(prefix="zur-velmor-cli-")
    test.addCleanup(shutil.rmtree, test.root, True)
    subprocess.run([SEED, test.root], check=True, stdout=subprocess.DEVNULL)
    test.data = os.path.join(test.root, "drives", "C", "data")
    os.makedirs(test.data)
    os.makedirs(os.path.join(test.root, "drives", "D", "stage"))
    with open(os.path.join(test.root, "faults.txt"), "w") as f:
        f.write("CreateFile 5\n")


def write(test, name, text):
    with open(os.path.join(test.data, name), "w") as f:
        f.write(text)
    return "C:\\data\\" + name


def backup(*more):
    return ["--source", "C:\\", "--target", "D:\\stage"] + list(more)


class VelmorChecks(unittest.TestCase):
    setUp = fresh_root
    write = write

    def backup(self, *more):
        return backup(*more)

    def test_help_prints_usage_and_user_options(self):
        r = velmor(["--help"], self.root)
        self.assertEqual(r.returncode, 41)
        self.assertTrue(r.stdout.startswith(USAGE_FIRST), r.stdout)
        self.assertIn("User options", r.stdout)
        self.assertIn("--volume-map", r.stdout)
        self.assertNotIn("--trace", r.stdout)
        self.assertNotIn(JOB_REACHED, r.stdout)

    def test_each_check_gives_its_code_and_stops_there(self):
        volmap = self.write("volmap.txt", "/a\tC:\\\\data\t//filer1/vol\n")
        self.write("twofields.txt", "/a\tC:\\\\data\n")
        self.write("nohost.txt", "/a\tC:\\\\data\t\n")
        self.write("escape.txt", "/a\tC:\\data\t\n")
        cases = [
            (["--source", "C:\\"], 41, "Parameter --target must be specified."),
            (["--target", "C:\\t"], 41, "Parameter --source was not specified."),
            (self.backup("--bogus"), 41, "Error: "),
            (self.backup("--restore", "--prune", "C:\\x"), 41, "prune paths cannot be specified for restore."),
            (self.backup("--restore", "--start", "C:\\x"), 41, "start paths cannot be specified for restore."),
            (self.backup("--restore", "--exclude", "*.x"), 41, "file exclusions cannot be specified for restore."),
            (self.backup("--file", "C:\\f", "--start", "C:\\x"), 41,
             "start paths cannot be specified along with specific files."),
            (self.backup("--file", "C:\\f", "--prune", "C:\\x"), 41,
             "prune paths cannot be specified along with specific files."),
            (self.backup("--file", "C:\\f", "--exclude", "*.x"), 41,
             "file exclusions cannot be specified along with specific files."),
            (self.backup("--ignored-error-threshold", "2"), 41, "no ignored-error-file option specified"),
            (self.backup("--thread-count", "0"), 42, "Invalid thread count 0, must be between 1 and 64"),
            (self.backup("--thread-count", "65"), 42, "Invalid thread count 65"),
            (self.backup("--scan-threads", "65"), 42, "Invalid scan thread count 65"),
            (self.backup("--stat-threads", "0"), 42, "Invalid stat thread count 0"),
            (self.backup("--io-threads", "0"), 42, "Invalid I/O thread count 0"),
            (self.backup("--prune", "C:\\"), 21, "Scanning of source directory not possible"),
            (self.backup("--start", "D:\\x"), 22, "Start path 'D:\\x' is not on device 'C:\\'"),
            (self.backup("--prune", "D:\\x"), 23, "Prune path 'D:\\x' is not on device 'C:\\'"),
            (self.backup("--file", "D:\\f"), 24, "Specific file 'D:\\f' is not on device 'C:\\'"),
            (self.backup("--open-file", "D:\\f"), 24, "Open file 'D:\\f' is not on device 'C:\\'"),
            (self.backup("--start", "C:dir"), 32, "Start path 'C:dir' is invalid"),
            (self.backup("--prune", "C:\\a\\..\\b"), 33, "Prune path 'C:\\a\\..\\b' is invalid"),
            (self.backup("--cifs", "--username", "CORP\\u", "--password", "p"), 43,
             "ACL copy was specified but no volume map is available"),
            (self.backup("--cifs", "--username", "u", "--password", "p", "--volume-map", "C:\\data\\nohost.txt"), 44,
             "Error identifying the domain realm for copying NT ACLs for user u"),
            (self.backup("--cifs", "--username", "u", "--password", "p"), 44, "Error identifying the domain realm"),
            (self.backup("--bdd", "--volume-map", volmap, "--start", "D:\\x"), 22, "is not on device"),
            (["--source", "\\\\filer1\\vol", "--target", "C:\\t", "--bdd", "--volume-map", volmap, "--rootpath",
              "proj", "--start", "\\\\filer1\\vol\\projects\\x"], 46, "does not include the root path proj"),
            (self.backup("--volume-map", "C:\\data\\escape.txt"), 46,
             "Error: unescapeFilename: invalid escape sequence found"),
            (self.backup("--cifs", "--username", "CORP\\u", "--volume-map", volmap), 47,
             "ACL copy was specified but no password is available"),
            (self.backup("--volume-map", "C:\\data\\twofields.txt"), 61, "VolumeMap: Invalid volume map entry"),
            (self.backup("--volume-map", "C:\\data\\absent.txt"), 61, "VolumeMap: Failed to open volume map file"),
            (self.backup("--copy-blocks", "fast"), 63, "Invalid copy strategy specified: fast"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = velmor(args, self.root)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                self.assertNotIn(JOB_REACHED, r.stdout)
                if code == 41 and "Error identifying" not in text and "ignored-error" not in text:
                    self.assertIn(USAGE_FIRST, r.stdout)


class VelmorArgumentValues(unittest.TestCase):
    """Words no option takes and numbers outside their option's range: refused with 41 and the option named, never
    dropped or wrapped."""
    setUp = fresh_root
    write = write

    def test_stray_words_and_numbers_out_of_range_are_refused(self):
        params = self.write("sleep.xml", '<velmor source="C:\\" sleep="-1"><target>C:\\data\\stage</target></velmor>')
        cases = [
            # arguments, standard input, text of the refusal
            (backup("--start", "C:\\data", "C:\\sub"), "", "unexpected argument 'C:\\sub' after option '--start'"),
            (backup("--force", "true"), "", "unexpected argument 'true' after option '--force'"),
            (["C:\\"] + backup(), "", "unexpected argument 'C:\\'"),
            (backup("--read-stdin"), "--start\nC:\\data\ngarbage\n",
             "unexpected argument 'garbage' on standard input"),
            (backup("--read-stdin"), "--sleep\n1\n2\n", "unexpected argument '2' on standard input after option "
                                                        "'--sleep'"),
            (backup("--sleep", "-1"), "", "for option '--sleep' is invalid"),
            (backup("--sleep", "4294967296"), "", "for option '--sleep' is invalid"),
            (backup("--thread-count=-4294967295"), "", "for option '--thread-count' is invalid"),
            (backup("--thread-count", "+4"), "", "for option '--thread-count' is invalid"),
            (backup("--scan-threads", "4x"), "", "for option '--scan-threads' is invalid"),
            (backup("--chunk-size", "-1"), "", "for option '--chunk-size' is invalid"),
            (backup("--min-split-size", ""), "", "--min-split-size"),
            (backup("--direct-io-threshold", "-5"), "", "for option '--direct-io-threshold' is invalid"),
            (backup("--ignored-error-file", "C:\\data\\e.gz", "--ignored-error-threshold", "-1"), "",
             "for option '--ignored-error-threshold' is invalid"),
            (backup("--maxindexfilesize", "18446744073709551616"), "", "for option '--maxindexfilesize' is invalid"),
            (backup("--maxindexfilesize", "17592186044416"), "",
             "for option '--maxindexfilesize' is too large: at most 17592186044415 MB"),
            (backup("--sparse-threshold", "17592186044416"), "",
             "for option '--sparse-threshold' is too large: at most 17592186044415 MB"),
            (["--params", params], "", "for option '--sleep' is invalid"),
        ]
        for args, stdin, text in cases:
            with self.subTest(args=args, stdin=stdin):
                r = velmor(args, self.root, stdin)
                self.assertEqual(r.returncode, 41, r.stdout + r.stderr)
                self.assertIn("Error: ", r.stdout)
                self.assertIn(text, r.stdout)
                self.assertIn(USAGE_FIRST, r.stdout)
                self.assertNotIn(JOB_REACHED, r.stdout)

    def test_the_largest_values_are_taken(self):
        for args in (backup("--maxindexfilesize", "17592186044415", "--sparse-threshold", "17592186044415"),
                     backup("--sleep", "0", "--chunk-size", "18446744073709551615", "--thread-count=64"),
                     backup("--direct-io-threshold", "18446744073709551615")):
            with self.subTest(args=args):
                r = velmor(args, self.root)
                self.assertEqual(r.returncode, JOB_STOPPED, r.stdout + r.stderr)
                self.assertIn(JOB_REACHED, r.stdout)


class VelmorInputs(unittest.TestCase):
    setUp = fresh_root
    write = write

    def backup(self, *more):
        return backup(*more)

    def test_passing_every_check_reaches_the_copy_job(self):
        r = velmor(self.backup("--copy-blocks", "SIMPLE", "--start", "C:\\data"), self.root)
        self.assertEqual(r.returncode, JOB_STOPPED, r.stdout + r.stderr)
        self.assertIn(JOB_REACHED, r.stdout)
        self.assertIn("Using simple copy implementation", r.stdout)
        self.assertIn("Start path: C:\\data", r.stdout)

    def test_standard_input_lists(self):
        # The empty line ends the lists: C:\b.txt is never read, so D:\c.txt is not checked.
        r = velmor(self.backup("--Read-STDIN", "--trace"), self.root,
                   "--file\nC:\\a.txt\n\n--file\nD:\\c.txt\n")
        self.assertEqual(r.returncode, JOB_STOPPED, r.stdout)
        self.assertIn("Specific file: C:\\a.txt", r.stdout)
        self.assertNotIn("D:\\c.txt", r.stdout)
        # A line where a keyword belongs is an argument; values on standard input skip the restore check.
        r = velmor(self.backup("--restore", "--read-stdin"), self.root, "--start\nC:\\data\n--copy-blocks=bad\n")
        self.assertEqual(r.returncode, 63, r.stdout)
        r = velmor(self.backup("--restore", "--read-stdin"), self.root, "--start\nD:\\data\n--start\n")
        self.assertEqual(r.returncode, 22, r.stdout)
        # Without the switch standard input is left alone.
        r = velmor(self.backup(), self.root, "--copy-blocks=bad\n")
        self.assertEqual(r.returncode, JOB_STOPPED, r.stdout)

    def test_parameters_file(self):
        params = self.write("params.xml", '<velmor source="C:\\" copy-blocks="bad"><target>D:\\stage</target>'
                                          '<thread-count>0</thread-count></velmor>')
        self.assertEqual(velmor(["--params", params], self.root).returncode, 42)
        # The command line wins over the file.
        r = velmor(["--params", params, "--thread-count", "3"], self.root)
        self.assertEqual(r.returncode, 63, r.stdout)
        r = velmor(["--params", params, "--thread-count", "3", "--copy-blocks", "threadpool"], self.root)
        self.assertEqual(r.returncode, JOB_STOPPED, r.stdout)
        self.assertIn("Using threaded copy implementation", r.stdout)
        bare = self.write("bare.xml", "<velmor><source>C:\\</source><target>D:\\stage</target></velmor>")
        r = velmor(["--params", bare], self.root)
        self.assertEqual(r.returncode, 41)
        self.assertIn("Error: ", r.stdout)
        self.assertIn(USAGE_FIRST, r.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
