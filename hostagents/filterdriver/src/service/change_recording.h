#pragma once
// Turns the driver's file events into bits and flags of every bitmap of the file: a write marks the blocks it
// touched, a size change marks the file resized (and, when it shrank, every block from the new end on), a report of
// unreported changes marks the bitmaps unreliable. Called by the driver's service threads, several at a time; bits
// and flags only ever go from 0 to 1, with atomic operations on the mapped view.
#include "hostagents/platform/guid.h"
#include "hostagents/platform/rtl_bitmap.h"

#include <cstdint>

namespace ebr {

// Sets bits [start, start + count), clamped to the bitmap; a run that starts past its end sets nothing.
void EbrSetBits(platform::RTL_BITMAP* bitmap, uint32_t start, uint32_t count);

// A write of `length` bytes at `offset` of the file.
void UpdateBitmapsForFile(uint64_t fileId, const GUID& volumeGuid, uint64_t offset, uint32_t length);
// The file's size became newSize.
void UpdateBitmapsForSizeChange(uint64_t fileId, const GUID& volumeGuid, uint64_t newSize);
// The driver lost track of some changes of the file.
void MarkUntrackedChanges(uint64_t fileId, const GUID& volumeGuid);
// The same for every file the bitmap store knows: the service cannot tell which changes it missed.
void MarkEveryFileUntracked();

} // namespace ebr
