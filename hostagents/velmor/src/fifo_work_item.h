#pragma once
// Makes a named pipe on the target where the source has one. Nothing is read from or written into the pipe: its
// owner, mode and times come from the metadata item queued after it.
#include "hostagents/velmor/src/work_item.h"

class FifoWorkItem : public WorkItem {
public:
    using WorkItem::WorkItem;

    void execute() override;
};
