"""Trees deeper than the host's 4,096-byte path limit, for the whole-program tests: made, walked and compared from
descriptors, since no path past that limit reaches the kernel.

A deep tree here is a chain: each folder holds at most one folder (and files). rsync and cmp take no path past the
limit either (rsync checks its own names and its target folder against it), so `deep_differences` runs
`rsync -naHAXci --delete` a stretch of the chain at a time: each stretch's top is bind-mounted where a short path
reaches it, in a mount namespace of the comparison's own (gone with it), and the folder where the next stretch
starts is compared as an entry only. Needs root (mounts).
"""
import os
import shutil
import subprocess
import tempfile

# Bytes of names below a stretch's top that rsync is given at once: well below its 4,096.
STRETCH = 3000


def make_chain(top, names, files):
    """The folders `names`, each inside the one before, below the folder `top` (made when missing); `files` maps
    a level (0: top, len(names): the deepest folder) to {name: bytes}."""
    os.makedirs(top, exist_ok=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(len(names) + 1):
            for name, data in files.get(level, {}).items():
                f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                try:
                    os.write(f, data)
                finally:
                    os.close(f)
            if level < len(names):
                os.mkdir(names[level], dir_fd=fd)
                inner = os.open(names[level], os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
    finally:
        os.close(fd)


def chain_names(top):
    """The names of the folders of the chain below `top`."""
    names = []
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            folders = [e.name for e in os.scandir(fd) if e.is_dir(follow_symlinks=False)]
            if len(folders) > 1:
                raise AssertionError("not a chain: %r in %r" % (folders, "/".join(names)))
            if not folders:
                return names
            names.append(folders[0])
            inner = os.open(folders[0], os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)


def chain_state(top):
    """Every entry of the chain below `top` with its inode, change time and modification time: what a run that
    copies nothing leaves as it was."""
    state = []
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    where = ""
    try:
        while True:
            inner = None
            for entry in sorted(os.scandir(fd), key=lambda e: e.name):
                st = entry.stat(follow_symlinks=False)
                state.append((where + entry.name, st.st_ino, st.st_ctime_ns, st.st_mtime_ns))
                if entry.is_dir(follow_symlinks=False):
                    inner = entry.name
            if inner is None:
                return state
            next_fd = os.open(inner, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = next_fd
            where += inner + "/"
    finally:
        os.close(fd)


def open_below(top, names):
    """A descriptor of the folder `names` below `top`, opened one name at a time."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


def same_file(source, target, names, name):
    """Whether `cmp` finds the file `name` of the folder `names` below each top byte for byte the same."""
    fds = [open_below(top, names) for top in (source, target)]
    try:
        result = subprocess.run(["cmp"] + ["/proc/self/fd/%d/%s" % (fd, name) for fd in fds], pass_fds=fds,
                                capture_output=True, text=True, timeout=120)
        return result.returncode == 0
    finally:
        for fd in fds:
            os.close(fd)


def deep_differences(source, target, check):
    """The lines of `check` (an rsync -n command without its two folders) over the chains below `source` and
    `target`, a stretch at a time; raises when rsync fails."""
    names = chain_names(source)
    starts = [0]
    length = 0
    for level, name in enumerate(names):
        if length + len(name.encode()) + 1 > STRETCH:
            starts.append(level)
            length = 0
        length += len(name.encode()) + 1
    scratch = tempfile.mkdtemp(prefix="zur-deep-compare-")
    try:
        # Each stretch's top through a chain of links, each link's text below the limit.
        script = ["set -e"]
        for k, start in enumerate(starts):
            for side, top in (("s", source), ("t", target)):
                hop = os.path.join(scratch, "%s%d" % (side, k))
                if k == 0:
                    os.symlink(os.path.abspath(top), hop)
                else:
                    os.symlink(os.path.join(scratch, "%s%d" % (side, k - 1), *names[starts[k - 1]:start]), hop)
                os.mkdir(hop + "-m")
                script.append("mount --no-canonicalize --bind '%s' '%s-m'" % (hop, hop))
            command = list(check)
            if k + 1 < len(starts):
                command.append("--exclude=/%s/*" % "/".join(names[start:starts[k + 1]]))
            command += ["%s/s%d-m/" % (scratch, k), "%s/t%d-m/" % (scratch, k)]
            script.append(" ".join("'%s'" % part.replace("'", "'\\''") for part in command))
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", "\n".join(script)],
                                capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError("rsync over the deep trees failed (%d): %s" % (result.returncode, result.stderr))
        return result.stdout.splitlines()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def remove_tree(top):
    """rm -rf, which walks from descriptors however deep the tree."""
    subprocess.run(["rm", "-rf", "--", top], check=True, timeout=300)
