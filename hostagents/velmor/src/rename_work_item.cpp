/*
 * Moves one target entry to its new name with a single call; failure is thrown with both paths in
 * the text.
 */
#include "hostagents/velmor/src/rename_work_item.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <utility>

namespace {
constexpr const char* kRenameWorkItemSource = "src\\RenameWorkItem";
}

RenameWorkItem::RenameWorkItem(std::wstring from, std::wstring to) : from_(std::move(from)), to_(std::move(to)) {}

void RenameWorkItem::execute()
{
    LOG_DEBUG("%t: Renaming %W to %W\n", from_, to_);
    // Flags 0 also leaves out the copy fallback, so a move to another volume fails.
    if (!platform::moveFileExW(from_, to_, 0))
        throwItemFailure(kRenameWorkItemSource, __LINE__, "Rename", from_ + L" to " + to_);
    statistics->renamedEntries.fetch_add(1);
    LOG_DEBUG("%t: Renamed %W to %W\n", from_, to_);
}
