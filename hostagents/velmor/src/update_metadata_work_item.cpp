#include "hostagents/velmor/src/update_metadata_work_item.h"

#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <optional>
#include <vector>

namespace {
constexpr const char* kUpdateMetadataWorkItemSource = "src\\UpdateMetadataWorkItem";
constexpr uint32_t kNotAReparsePoint = 4390;
} // namespace

void UpdateMetadataWorkItem::execute()
{
    FileMetadata& source = data->sourceMetadata;
    bool plain = source.type == FileType::RegularFile && !data->useAlternatePaths;
    if (data->useAlternatePaths)
        virtualDiskUpdate();
    FileLease sourceFile = data->leaseSourceFile();
    FileLease targetFile = data->leaseTargetFile();
    // The shown path costs more than most of a small file's update: made only for the lines that are written.
    LOG_TRACE("%t: Updating metadata on %s\n", toDisplayPath(data->targetPath));

    const bool openSinceAnalysis = sourceFile->isOpen();
    if (!openSinceAnalysis) {
        OpTimer openTimer = sourceMetadataTimer();
        // Only the source's metadata is read here.
        if (!sourceFile->open(File::kRead, File::kOpenExisting, source.getOpenFlags() | File::kNoReadAhead, openTimer))
            throwItemFailure(kUpdateMetadataWorkItemSource, __LINE__, "source::open(Read, OpenExisting)",
                             data->sourcePath);
    }
    // The content items may have changed what the record knows (times, size): load it afresh (one status call
    // when it shows nothing changed but the access time). The write time is the one the content was analysed and
    // copied under: a source written since then (while its content was read, say) must not lend the target its new
    // time, or the next run would take the old content for the new.
    const bool analysed = source.level >= BasicMetadata;
    const FILETIME analysedWriteTime = source.writeTime;
    // A file of no length analysed through the handle still open had nothing read since: the record is the one
    // instant its copy was made at (its access time too), and a change after it is the next run's to copy.
    const bool nothingRead = plain && data->sourceSize == 0 && openSinceAnalysis && source.level == AllMetadata &&
                             source.loadedStamp.changeTime != 0 && !source.isSparse() && !source.isCompressed();
    OpTimer statTimer = sourceMetadataTimer();
    if (!nothingRead)
        source.reload(*sourceFile, statTimer);
    const bool changedSinceAnalysis =
        analysed && fileTimeValue(source.writeTime) != fileTimeValue(analysedWriteTime);
    if (changedSinceAnalysis)
        source.writeTime = analysedWriteTime;

    if (source.canOpen() && !targetFile->isOpen()) {
        OpTimer openTimer = targetOpenTimer();
        if (!targetFile->open(File::kWrite, File::kOpenExisting, source.getOpenFlags(), openTimer))
            throwItemFailure(kUpdateMetadataWorkItemSource, __LINE__, "open(ReadWrite, OpenExisting)",
                             data->targetPath);
    }
    data->closeAllFiles();

    // The length and then the metadata are set from one status of the target (its data is all written by now); a
    // reparse point set in between changes what that status would say.
    std::optional<platform::HandleStatusScope> statusOnce;
    if (targetFile->isOpen() && !source.hasReparseData())
        statusOnce.emplace(targetFile->handle());
    if (plain) {
        setFileSize(targetFile->handle(), data->sourceSize);
        if (source.hasReparseData()) {
            LOG_DEBUG("%t: Copying reparse data for %s (reparse tag 0x%08x)\n", toDisplayPath(data->targetPath),
                      source.reparseTag);
            std::vector<uint8_t> reparseData;
            uint32_t error = kNotAReparsePoint;
            if (getReparsePoint(sourceFile->handle(), reparseData, &error))
                setReparsePoint(targetFile->handle(), reparseData.data(), static_cast<uint32_t>(reparseData.size()));
            else
                LOG_DEBUG("%t: Failed to load reparse data for %s\n", displayPath());
        }
    }
    // Only a file or folder kept from before may carry attributes the source has dropped (a link is made anew; a
    // special file takes none). A restore takes none from an entry it found as the backup holds it.
    const bool kept = source.type == FileType::RegularFile || source.type == FileType::Directory;
    OtherEas others = OtherEas::None;
    if (data->existed && kept)
        others = options->restore && !data->targetDiffered ? OtherEas::Kept : OtherEas::Removed;
    reportEasNotKept(data->sourcePath, data->targetPath, source.save(*targetFile, SaveMode::SaveAll, others));
    LOG_TRACE("%t: Updated metadata on %s\n", toDisplayPath(data->targetPath));
    if (source.type == FileType::Directory)
        statistics->metadataUpdatedDirectories.fetch_add(1);
    else
        statistics->metadataUpdatedFiles.fetch_add(1);
    options->fileSet.markSpecifiedFileSeen(data->sourcePath);

    if (data->shortRead || (changedSinceAnalysis && plain))
        LOG_WARN("Warning: file %W changed during backup\n", data->sourcePath);
    if (!options->rctIds.empty() && data->copyMethod == 1)
        options->removeVerifyFailure(data->sourcePath);
    if (data->firstReadError != 0) {
        // Whatever read error the copy skipped, the target holds no trustworthy content: it is emptied and the
        // file reported, so that a skipped file is never taken for a copied one.
        setFileSize(targetFile->handle(), 0);
        statistics->skippedFiles.fetch_add(1);
        logSkippedFile(data->sourcePath, data->firstReadError);
    }
}
