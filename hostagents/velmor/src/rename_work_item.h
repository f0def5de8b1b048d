#pragma once
// Renames a target entry within its volume; an entry already at the new name is never replaced.
#include "hostagents/velmor/src/work_item.h"

#include <string>

class RenameWorkItem : public WorkItem {
public:
    RenameWorkItem(std::wstring from, std::wstring to);

    void execute() override;

    const std::wstring& from() const { return from_; }
    const std::wstring& to() const { return to_; }

private:
    std::wstring from_;
    std::wstring to_;
};
