#pragma once
// Holding the layer's own writers while a snapshot is taken, as VSS holds the writes of a volume between its flush
// and its release. Only the write calls of this layer in this process wait (other processes, and writes that do not
// go through the layer, are not held): what it buys is a snapshot that succeeds at the first try while the process
// itself writes; whether a copy is one instant is checked by its maker all the same (vss_snapshot_store.h).
#include <string>
#include <vector>

namespace platform {

// While it lives, the layer's write calls of other threads below any of the Linux folders wait. The thread that
// made it is never held.
class VolumeWriteHold {
public:
    explicit VolumeWriteHold(std::vector<std::string> folders);
    ~VolumeWriteHold();
    VolumeWriteHold(const VolumeWriteHold&) = delete;
    VolumeWriteHold& operator=(const VolumeWriteHold&) = delete;

private:
    size_t id_ = 0;
};

// Called by the layer's write calls before they change what lies at a Linux path, or what an open descriptor
// names: returns at once unless a hold covers it, else when the hold ends.
void waitWhileWritesHeld(const std::string& linuxPath);
void waitWhileWritesHeld(int fd);

} // namespace platform
