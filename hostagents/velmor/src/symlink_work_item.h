#pragma once
// Recreates a symbolic link on the target with the source link's text (or, where the system makes no links, its
// raw reparse data on a new file or directory) and gives it the source's short name; the rest of its metadata
// comes from the metadata item queued after it.
#include "hostagents/velmor/src/work_item.h"

class SymlinkWorkItem : public WorkItem {
public:
    using WorkItem::WorkItem;

    void execute() override;
};
