#pragma once
// What a file's incremental copy knows of its changes: nothing (a full copy), the change tracker's bitmap, or the
// changed extents of a virtual disk's resilient change tracking (sorted and merged).
#include "hostagents/velmor/src/extents.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include <cstdint>
#include <memory>

struct ChangedBlocks {
    enum Kind : int32_t { None = 0, Bitmap = 1, Extents = 2 };

    int32_t kind = None;
    std::shared_ptr<ChangeBitmap> bitmap; // kind Bitmap only
    ExtentList extents;                   // kind Extents only
};

// The changed extents between begin and end lines at INFO on VELMOR (the extents themselves on GENERIC); nothing
// unless the kind is Extents.
void dumpChangedExtents(const ChangedBlocks& changes);
