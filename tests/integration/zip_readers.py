"""The ZIP readers of the appliance's users, which every archive the agent writes must satisfy: Info-ZIP's unzip,
7-Zip, libarchive's bsdtar and Python's zipfile, each checking every member's headers and data against its CRC
(scripts/install-deps.sh installs them)."""
import subprocess

# (name, program, argument vector before the archive's path). bsdtar's listing reads every local header against its
# central one and its extraction to nowhere checks the data; Python's command-line test exits 0 even for a member
# that fails, so testzip's answer decides.
READERS = [
    ("unzip", "unzip", ["unzip", "-tq"]),
    ("7z", "7z", ["7z", "t", "-bd"]),
    ("bsdtar", "bsdtar", ["sh", "-c", 'bsdtar -tf "$1" >/dev/null && bsdtar -xOf "$1" >/dev/null', "bsdtar"]),
    ("python", "python3", ["python3", "-c", "import sys, zipfile; bad = zipfile.ZipFile(sys.argv[1]).testzip(); "
                                            "sys.exit(bad and 'bad member: ' + bad)"]),
]

PROGRAMS = tuple(program for _, program, _ in READERS)


def complaints(path, skipped=()):
    """One text (reader, exit status, output) per reader that rejects the archive at path; [] when all accept it."""
    found = []
    for name, _, argv in READERS:
        if name in skipped:
            continue
        result = subprocess.run(argv + [path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            found.append("%s (exit %d): %s" % (name, result.returncode,
                                                result.stdout.decode(errors="replace")[:2000]))
    return found
