#pragma once
// Makes a target entry a further hard link to the target of the same file's first link, which an earlier item
// has created, and gives it the source's short name and attributes.
#include "hostagents/velmor/src/work_item.h"

#include <memory>
#include <string>

class HardlinkWorkItem : public WorkItem {
public:
    HardlinkWorkItem(std::shared_ptr<WorkItemData> data, std::wstring linkTarget);

    void execute() override;

    const std::wstring& linkTarget() const { return linkTarget_; }

private:
    std::wstring linkTarget_;
};
