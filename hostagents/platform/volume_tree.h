#pragma once
// A volume's folder as one tree, for the VSS stand-in's copies: the tree stops at the volumes mounted inside it
// (their mount-point folders stay, empty) and at every other file system, as a volume on Windows never holds
// what is mounted in its folders. Copies keep data with its holes (cloned where the file system can), owner, mode,
// ACLs and other xattrs, times, hard and symbolic links, FIFOs and device nodes.
#include <cstdint>
#include <ctime>
#include <set>
#include <string>

namespace platform {

class SharedFileMappings;

// Mount points inside a volume, as paths relative to its folder ("mnt/vol1").
using MountPointSet = std::set<std::string>;

// The folders of the other volumes of volumes.xml (and of the drive letters' folders) that lie inside the Linux
// folder, relative to it; links in either path resolved.
MountPointSet mountPointsInside(const std::string& volumeFolder);

// Copies the tree of `source` into the existing folder `target` (which gets the source folder's own metadata too).
// Mount points of `stops` and folders of another file system become empty folders with their own metadata. With
// `merge`, entries already in the target stay where the source has none, folders that are there are filled, and the
// target's entries at `keep` (relative paths) are left exactly as they are; without it the target must be empty.
// False, with errno, on the first failure.
bool copyVolumeTree(const std::string& source, const MountPointSet& stops, const std::string& target, bool merge = false,
                    const MountPointSet& keep = {});

// Whether an entry of the tree (the folder itself included, mount points and other file systems left out) changed
// since the moment: every change of data, name, link, owner, mode or xattr sets a change time that is not earlier,
// and an entry that goes away between the listing and its look-up changed too. With `mappings`, a file that some
// process may write through a shared mapping counts as changed as well: such a write sets no change time until its
// pages are written back. Unreadable when a folder cannot be listed or opened for another reason (errno says which).
enum class TreeChange { Unchanged, Changed, Unreadable };
TreeChange volumeTreeChangeSince(const std::string& folder, const MountPointSet& stops, const struct timespec& since,
                                 const SharedFileMappings* mappings = nullptr);

// Removes every entry of the folder except the mount points of `keep` and the folders on the way to them (the
// folder itself stays). Other file systems mounted inside are left alone. False, with errno, on the first failure.
bool emptyVolumeTree(const std::string& folder, const MountPointSet& keep);

// Copies `length` bytes of `in` from `offset` to the start of `out`, holes kept as holes (where the source tells
// them), and sets `out` to that length. False, with errno, on failure.
bool copyByteRange(int in, uint64_t offset, uint64_t length, int out);

} // namespace platform
