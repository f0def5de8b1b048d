/*
 * Copies an encrypted file through EfsCopier unless only metadata is wanted, and in both cases
 * brings the target's metadata up to date afterwards. The raw copy works on paths and replaces the
 * target, so the file handles for the metadata step are leased only once it is done. A failed copy
 * or open throws and ends the item before the later counters and the seen mark are reached.
 */
#include "hostagents/velmor/src/copy_encrypted_file_work_item.h"

#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/efs_copier.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <utility>

namespace {
constexpr const char* kCopyEncryptedFileWorkItemSource = "src\\CopyEncryptedFileWorkItem";
}

CopyEncryptedFileWorkItem::CopyEncryptedFileWorkItem(std::shared_ptr<WorkItemData> itemData, int32_t metadataOnly)
    : WorkItem(std::move(itemData)), metadataOnly_(metadataOnly)
{}

void CopyEncryptedFileWorkItem::execute()
{
    std::string name = displayPath();
    if (metadataOnly_ == 0) {
        LOG_DEBUG("%t: Starting to copy encrypted file %s\n", name);
        // A handle still open on the target could hold up its deletion, so closing comes first.
        data->closeTargetFiles();
        // A target that cannot be deleted makes the raw import's creation fail below.
        removePath(data->targetPath, kRemoveAsFile | kRemoveMissingIsSuccess);
        // The copier gets pointers to the shared statistics counters, so its progress goes into
        // the job's totals directly.
        EfsProgress progress;
        progress.examinedBytes = &statistics->examinedBytes;
        progress.totalBytes = &statistics->expectedBytes;
        progress.copiedBytes = &statistics->copiedBytes;
        progress.weight = 1.0;
        EfsCopier copier(data->sourcePath, data->targetPath, &progress);
        // copy returns the error code itself, zero meaning success, so the code is passed on to
        // the exception.
        if (int32_t error = copier.copy())
            throwItemCallFailure(kCopyEncryptedFileWorkItemSource, __LINE__, static_cast<uint32_t>(error),
                                 "copyEncrypted");
        statistics->copiedFiles.fetch_add(1);
        LOG_DEBUG("%t: Completed copying encrypted file %s\n", name);
    }
    LOG_DEBUG("%t: Updating metadata on encrypted file %s\n", name);
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    OpTimer openTimer = targetOpenTimer();
    if (!target->open(File::kWrite, File::kOpenExisting, File::kMetadataOnly, openTimer))
        throwItemFailure(kCopyEncryptedFileWorkItemSource, __LINE__, "open(ReadWrite, OpenExisting)", data->targetPath);
    // The leased source may be open already and is then used as it is, whereas the target is
    // opened every time.
    if (!source->isOpen()) {
        OpTimer sourceOpen = sourceMetadataTimer();
        if (!source->open(File::kRead, File::kOpenExisting, File::kMetadataOnly, sourceOpen))
            throwItemFailure(kCopyEncryptedFileWorkItemSource, __LINE__, "source::open(Read, OpenExisting)",
                             data->sourcePath);
    }
    OpTimer statTimer = sourceMetadataTimer();
    data->sourceMetadata.loadAll(*source, LoadMode::MustExist, statTimer);
    // What save returns is only reported; it does not stop the item.
    reportEasNotKept(data->sourcePath, data->targetPath, data->sourceMetadata.save(*target, SaveMode::SaveAll));
    statistics->metadataUpdatedFiles.fetch_add(1);
    // Reached only when nothing above has thrown, so a file whose copy failed is not marked as
    // seen here.
    options->fileSet.markSpecifiedFileSeen(data->sourcePath);
    LOG_DEBUG("%t: Updated metadata on encrypted file %s\n", name);
}
