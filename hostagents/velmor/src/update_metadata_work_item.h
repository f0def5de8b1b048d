#pragma once
// Applies a source entry's metadata to its target once the entry's content is final: the length and reparse data
// of a plain file, then everything else; takes a recopied file out of the verify-failure set; and empties a target
// whose source could not be read in full, naming it on a skipped-file line.
#include "hostagents/velmor/src/work_item.h"

class UpdateMetadataWorkItem : public WorkItem {
public:
    using WorkItem::WorkItem;

    void execute() override;
    // Finishes a virtual disk that was copied through its attached devices (source and target detached, the first
    // block put back, the allocations compared).
    void virtualDiskUpdate();
};
