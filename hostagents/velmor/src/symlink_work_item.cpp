/*
 * Replaces a target entry with a copy of the source link. Any old entry is removed first, then the
 * link is made in one of two ways, depending on whether the platform state says symbolic links are
 * available. Both ways end with the target open, because the closing metadata save works through
 * that open file.
 */
#include "hostagents/velmor/src/symlink_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <vector>

namespace {
constexpr const char* kSymlinkWorkItemSource = "src\\SymlinkWorkItem";

// The link itself, never what it names.
void openLink(File& file, uint32_t access, const char* operation)
{
    // A leased file may be open already, and its handle is then used as it is.
    if (file.isOpen())
        return;
    OpTimer timer = access == File::kRead ? sourceMetadataTimer() : targetOpenTimer();
    if (!file.open(access, File::kOpenExisting, 0, timer))
        throwItemFailure(kSymlinkWorkItemSource, __LINE__, operation, file.path());
}
} // namespace

void SymlinkWorkItem::execute()
{
    // Windows keeps file links and directory links apart, so the source's kind decides how the old
    // entry is removed and how the new one is made.
    bool dirLink = data->sourceMetadata.type == FileType::DirSymlink;
    LOG_DEBUG("%t: Starting to create symlink %s\n", displayPath());
    // Must come before the removal: on Windows a deleted entry can keep its name occupied until
    // the last handle to it is closed.
    data->closeTargetFiles();
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    const std::wstring& targetPath = data->targetPath;

    if (data->existed && !removePath(targetPath, dirLink ? kRemoveAsDirectory : kRemoveAsFile))
        throwItemFailure(kSymlinkWorkItemSource, __LINE__, "Remove", targetPath);

    openLink(*source, File::kRead, "Symlink::open(Read, OpenExisting");
    if (platformState().symbolicLinksAvailable) {
        std::wstring linkText = getSymlinkTarget(source->handle(), data->sourcePath);
        if (linkText.empty())
            throwItemFailure(kSymlinkWorkItemSource, __LINE__, "getSymlinkTarget", data->sourcePath);
        createSymbolicLink(targetPath, linkText, dirLink);
        // Opened only now, since the entry did not exist before the call above.
        openLink(*target, File::kWrite, "Symlink::open(ReadWrite, OpenExisting");
    } else {
        // The reparse data is copied as raw bytes, so the link text is not interpreted here.
        std::vector<uint8_t> reparseData;
        getReparsePoint(source->handle(), reparseData);
        if (dirLink) {
            if (!createDirectoryW(targetPath))
                throwItemFailure(kSymlinkWorkItemSource, __LINE__, "MakeDirectory", targetPath);
            openLink(*target, File::kWrite, "Symlink::open(ReadWrite, OpenExisting");
        } else {
            OpTimer timer = targetOpenTimer();
            if (!target->open(File::kWrite, File::kCreateNew, 0, timer))
                throwItemFailure(kSymlinkWorkItemSource, __LINE__, "Symlink::open(ReadWrite, CreateNew", targetPath);
        }
        // Needs an existing, open entry: a directory is created and then opened, while a file is
        // created by the open itself.
        setReparsePoint(target->handle(), reparseData.data(), static_cast<uint32_t>(reparseData.size()));
    }
    data->sourceMetadata.save(*target, SaveMode::SaveShortName);
    statistics->copiedFiles.fetch_add(1);
    LOG_DEBUG("%t: Completed creating symlink %s\n", displayPath());
}
