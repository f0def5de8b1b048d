#pragma once
// Recreates a directory reparse point (a junction or mount point) on the target: a new directory that takes the
// source's short name and reparse data.
#include "hostagents/velmor/src/work_item.h"

class CopyReparsePointWorkItem : public WorkItem {
public:
    using WorkItem::WorkItem;

    void execute() override;
};
