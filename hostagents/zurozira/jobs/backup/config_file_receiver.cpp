/*
 * Takes the announced configuration files off the session one message at a time, checks each in
 * memory, and only then writes it to the job's folder and enters its open stream in the caller's
 * table. The names saved and whether the folder was made here are remembered, and discard() uses
 * both to undo exactly this receiver's work. The messages carry no name of their own, so the order
 * of reading alone ties contents to an entry. After a failure the caller can use skipFiles() to
 * drain what is still to come.
 */
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/private_file_stream.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/tmpdata_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/session/messenger.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <cstdio>

namespace {

// The job's folder holds what the appliance sent for the job (catalogs, credentials of applications ...).
constexpr uint32_t kJobFolderMode = 0700;

} // namespace

ConfigFileReceiver::ConfigFileReceiver(Messenger* messenger, const std::string& jobName)
    : messenger_(messenger), jobName_(jobName),
      jobFolder_(platform::joinWindowsPath(InstallationPaths::instance()->tmpDataDir, jobName))
{}

int ConfigFileReceiver::receive(std::vector<ConfigFileEntry> entries, ConfigFileTable& files)
{
    // The n-th message is taken as the contents of the n-th entry after this sort. Entries
    // numbered 2, 1, 1 are read as the two 1s in their announced order, then the 2.
    std::stable_sort(entries.begin(), entries.end(), [](const ConfigFileEntry& a, const ConfigFileEntry& b) {
        return a.sequenceNumber < b.sequenceNumber;
    });
    LOG_INFO("The number of configuration files to be received: %d ", static_cast<int32_t>(entries.size()));
    for (const ConfigFileEntry& entry : entries)
        if (const int code = receiveFile(entry, files))
            return code;
    return 0;
}

// Checks run from cheap to costly and before the disk is touched: arrival, length, checksum,
// names, folder. The message has been read by the time a name is refused, so the next message on
// the link belongs to the next entry.
int ConfigFileReceiver::receiveFile(const ConfigFileEntry& entry, ConfigFileTable& files)
{
    LOG_INFO("Receiving config file %s, length %Q checksum 0x%x ", entry.fileName, static_cast<uint64_t>(entry.size),
             entry.checksum);
    std::string content;
    const ACE_Time_Value timeout(kReceiveTimeoutSeconds);
    // An empty message counts as not received, so an entry announced with size 0 ends with
    // kErrorReceive and does not reach the length check.
    if (messenger_ == nullptr || messenger_->recvString(content, nullptr, nullptr, &timeout) != 0 || content.empty()) {
        LOG_INFO("Failed receiving contents of the configuration file %s", entry.fileName);
        return kErrorReceive;
    }
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (entry.size < 0 || content.size() != static_cast<uint64_t>(entry.size)) {
        LOG_INFO("Encountered length mismatch for the configuration file %s, actual %d expected %Q", entry.fileName,
                 static_cast<int64_t>(content.size()), static_cast<uint64_t>(entry.size));
        return kErrorSizeMismatch;
    }
    const uint32_t checksum =
        BackupController::computeChecksum(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    if (entry.checksum != 0 && checksum != entry.checksum) {
        LOG_INFO("Encountered checksum mismatch for the configuration file %s, actual 0x%x expected 0x%x",
                 entry.fileName, checksum, entry.checksum);
        return kErrorChecksumMismatch;
    }

    // Both names come from the request: each may name one entry of its folder and nothing else.
    const std::string path = platform::joinWindowsPath(jobFolder_, entry.fileName);
    if (!isJobFolderName(jobName_) || !isPlainName(entry.fileName)) {
        LOG_WARN("Refusing to save the config file %s of job %s: a name may not hold a path separator, \":\", "
                 "\"..\" or a control character, nor a job's name be that of one of the agent's own entries of "
                 "tmpdata",
                 entry.fileName, jobName_);
        return kErrorCreate;
    }
    if (!prepareJobFolder())
        return kErrorCreate;
    FILE* file = platform::createPrivateFileStream(path);
    if (file == nullptr) {
        SystemError failure;
        LOG_WARN("Failed to open file %s (%s)", path, failure);
        return kErrorCreate;
    }
    // fwrite may leave the data in the stream's buffer; the flush makes a full disk show up here,
    // while the file can still be refused, and not at a later close.
    if (std::fwrite(content.data(), 1, content.size(), file) != content.size() || std::fflush(file) != 0) {
        // Built before fclose and unlink, as either of them may overwrite the error that the log
        // line is to give.
        SystemError failure;
        std::fclose(file);
        platform::files().unlink(path);
        LOG_WARN("Failed to write to file %s (%s)", path, failure);
        return kErrorSave;
    }
    // Writing left the position at the end; the job reads this same stream from its first byte.
    std::rewind(file);
    // A name announced twice keeps the file received last; the earlier stream of it is closed.
    auto existing = files.find(entry.fileName);
    if (existing != files.end() && existing->second != nullptr)
        std::fclose(existing->second);
    files[entry.fileName] = file;
    // A name announced twice is listed once, so discard() handles it once.
    if (std::find(savedNames_.begin(), savedNames_.end(), entry.fileName) == savedNames_.end())
        savedNames_.push_back(entry.fileName);
    LOG_INFO("Saved config file %s successfully to disk at %s", entry.fileName, path);
    return 0;
}

// Unlike receiveFile, an empty message counts as a file that came. With 3 files to skip and the
// link failing on the third, the log names 1 missing file and the result is 2.
size_t ConfigFileReceiver::skipFiles(size_t count)
{
    const ACE_Time_Value timeout(kReceiveTimeoutSeconds);
    for (size_t skipped = 0; skipped < count; ++skipped) {
        std::string content;
        if (messenger_ == nullptr || messenger_->recvString(content, nullptr, nullptr, &timeout) != 0) {
            LOG_INFO("The contents of %d announced configuration files did not come",
                     static_cast<int32_t>(count - skipped));
            return skipped;
        }
        LOG_INFO("Dropped the contents of an announced configuration file that is not taken (%Q bytes)",
                 static_cast<uint64_t>(content.size()));
    }
    return count;
}

// The name does not go into savedNames_, so discard() does not close or delete a file merely
// because it was reopened here.
bool ConfigFileReceiver::reopen(const ConfigFileEntry& entry, ConfigFileTable& files)
{
    if (!isPlainName(jobName_) || !isPlainName(entry.fileName))
        return false;
    const std::string path = platform::joinWindowsPath(jobFolder_, entry.fileName);
    platform::Files& fs = platform::files();
    platform::FileStatus status;
    if (!fs.getStatus(jobFolder_, status, false) || !status.isDirectory || status.isLink ||
        !fs.getStatus(path, status, false) || !status.isRegular || status.isLink)
        return false;
    FILE* file = platform::openFileStream(path, "rb");
    if (file == nullptr)
        return false;
    auto existing = files.find(entry.fileName);
    if (existing != files.end() && existing->second != nullptr)
        std::fclose(existing->second);
    files[entry.fileName] = file;
    return true;
}

// A success is remembered and the checks are not repeated for later files; a failure is not
// remembered, so the next call tries again.
bool ConfigFileReceiver::prepareJobFolder()
{
    if (folderReady_)
        return true;
    platform::Files& fs = platform::files();
    platform::FileStatus status;
    // Taken before the folder is made, since afterwards a new folder and an old one look the same.
    // discard() removes the folder only if it was missing here.
    const bool existed = fs.getStatus(jobFolder_, status, false);
    if (!existed && !fs.makeDirectories(jobFolder_, kJobFolderMode)) {
        SystemError failure;
        LOG_WARN("Failed to create the job folder %s (%s)", jobFolder_, failure);
        return false;
    }
    // What stands there must be the folder itself: a link would put the files wherever it leads.
    if (!fs.getStatus(jobFolder_, status, false) || !status.isDirectory || status.isLink ||
        !fs.setMode(jobFolder_, kJobFolderMode)) {
        LOG_WARN("The job folder %s is not a folder of the agent's own", jobFolder_);
        return false;
    }
    madeJobFolder_ = !existed;
    folderReady_ = true;
    return true;
}

// Goes by savedNames_ and not by the table, so entries that came from elsewhere stay open and
// listed.
void ConfigFileReceiver::discard(ConfigFileTable& files)
{
    for (const std::string& name : savedNames_) {
        auto found = files.find(name);
        if (found != files.end()) {
            if (found->second != nullptr)
                std::fclose(found->second);
            files.erase(found);
        }
        // Done even when the name has already left the table, as happens to files that
        // DiscoverBackupTargets closes after a service released them.
        platform::files().unlink(platform::joinWindowsPath(jobFolder_, name));
    }
    savedNames_.clear();
    // Only an empty folder goes: anything else in it is not this request's.
    if (madeJobFolder_)
        platform::removeDirectoryW(platform::fromUtf8(jobFolder_));
    // With both flags cleared, a later receive on this object checks or makes the folder afresh.
    madeJobFolder_ = false;
    folderReady_ = false;
}
