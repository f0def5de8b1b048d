#pragma once
// The status of a file as one call reads it, kept to tell later whether the file changed since.
#include <cstdint>

struct statx;

namespace platform {

// What one status call tells of whether a file changed: the status change time moves with every change of the
// content, length, mode, owner, links or extended attributes (and so of its ACLs and marks); the other
// fields are compared as well, so that a change within one tick of that clock is still seen where it shows.
struct FileChangeStamp {
    uint64_t changeTime = 0; // FILETIME values
    uint64_t lastWriteTime = 0;
    uint64_t lastAccessTime = 0; // not compared: reading the file moves it
    uint64_t size = 0;
    uint64_t blocks = 0;
    uint32_t mode = 0;
    uint32_t ownerId = 0;
    uint32_t groupId = 0;
    uint32_t links = 0;
    uint64_t fileIndex = 0;

    bool sameChange(const FileChangeStamp& other) const
    {
        return changeTime == other.changeTime && lastWriteTime == other.lastWriteTime && size == other.size &&
               blocks == other.blocks && mode == other.mode && ownerId == other.ownerId &&
               groupId == other.groupId && links == other.links && fileIndex == other.fileIndex;
    }
};

// The stamp of a status read with statx (the basic fields and the change time).
FileChangeStamp stampOfStatx(const struct statx& stx);

} // namespace platform
