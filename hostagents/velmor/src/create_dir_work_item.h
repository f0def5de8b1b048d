#pragma once
// Creates a target directory and gives it the source's short name; the rest of its metadata comes from the
// metadata item queued after it. A name that is still taken (a deletion pending) is retried for about 15 s.
#include "hostagents/velmor/src/work_item.h"

class CreateDirWorkItem : public WorkItem {
public:
    // Attempts after the first while the name is still taken, 500 ms apart.
    static constexpr int kNameTakenRetries = 30;
    static constexpr int kRetryDelayMs = 500;

    using WorkItem::WorkItem;

    void execute() override;
};
