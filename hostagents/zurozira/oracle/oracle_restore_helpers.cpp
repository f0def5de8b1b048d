// The restore service's helpers over the job's log sequences and the host's files: the per-diskgroup metadata
// folders and the SID map.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/private_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "rux/common/utils/string_utils.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kDiskgroupMetadataFolder = "/tal/touch/";
constexpr const char* kSidMapFile = "/tal/tmpdata/sidmap";
constexpr const char* kCleanupName = "OracleRestoreService::cleanupMetaData";

// The fields of a SID map line cut at every single space; two in a row give an empty field.
std::vector<std::string> sidMapFields(const std::string& line)
{
    // Starts with one empty field, so an empty line yields one field and "A B" yields two; the
    // caller relies on this count to reject malformed lines.
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ' ')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// Removes one entry of a metadata folder: a file or link itself, or an empty folder; false with the last error.
bool removeMetadataEntry(const std::string& path, const platform::FolderEntry& entry)
{
    // A link to a folder must take the unlink path below, as a link is removed itself and its
    // target left alone. A subfolder that still has contents is not descended into, so its removal
    // fails.
    if (entry.isDirectory && !entry.isLink)
        return platform::removeDirectoryW(platform::fromUtf8(path));
    return platform::files().unlink(path);
}

} // namespace

OracleRestoreService::LogSeqList OracleRestoreService::getLogSequences(const std::string& application) const
{
    // Looks up with find because operator[] would insert an empty entry for an unknown application
    // and cannot be used in a const method. The caller gets a copy of the list, so changing it
    // does not alter the stored one.
    auto it = logSequences_.find(application);
    return it == logSequences_.end() ? LogSeqList() : it->second;
}

void OracleRestoreService::addLogSequence(const std::string& application, const std::shared_ptr<LogSeq>& sequence)
{
    // The first sequence of an application creates its list; later ones follow in call order, and
    // duplicates are kept.
    logSequences_[application].push_back(sequence);
}

// Empties the metadata folder of one diskgroup and, with removeFolder, deletes the folder too. It
// reports problems only in the log and stops at the first entry it cannot remove, so a partly
// emptied folder is possible and the caller is not told.
void OracleRestoreService::cleanupMetaData(const std::string& diskgroup, bool removeFolder)
{
    LOG_INFO("RestoreService.Oracle: cleanup for diskgroup %s \n", diskgroup);
    if (diskgroup.empty())
        return;
    // The name becomes a part of the path: only an ASM name stays inside the metadata folders.
    if (!ASMInstance::isAsmName(diskgroup)) {
        LOG_WARN("%s: %s is not a diskgroup name; nothing cleaned up\n", kCleanupName, diskgroup);
        return;
    }
    // The folder name is upper case whatever the caller passes: "data" leads to /tal/touch/DATA.
    const std::string folder = kDiskgroupMetadataFolder + upperCased(diskgroup);
    platform::FileStatus status;
    if (!platform::files().getStatus(folder, status, false))
        return;
    // A link in the folder's place is refused, since listing through it would delete entries
    // somewhere else.
    if (!status.isDirectory || status.isLink) {
        LOG_WARN("%s exception while delete file %s\n", kCleanupName, folder + " is not a folder");
        return;
    }
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(folder, entries)) {
        SystemError error;
        LOG_WARN("%s exception while delete file %s\n", kCleanupName, error);
        return;
    }
    for (const platform::FolderEntry& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        LOG_INFO("RestoreService.Oracle: cleanup file %s under %s \n", path, folder);
        if (!removeMetadataEntry(path, entry)) {
            // The error is picked up right after the failed call, before another system call can
            // replace it.
            SystemError error;
            LOG_WARN("%s exception while delete file %s\n", kCleanupName, path + ": " + error.message());
            return;
        }
    }
    if (!removeFolder)
        return;
    LOG_INFO("RestoreService.Oracle: remove %s \n", folder);
    // Works only on an empty folder, which is why the entries go first and why the loop returns on
    // a failure.
    if (!platform::removeDirectoryW(platform::fromUtf8(folder))) {
        SystemError error;
        LOG_WARN("%s exception while delete file %s\n", kCleanupName, folder + ": " + error.message());
    }
}

// Finds the new SID that the map file gives for an old one. newSid is written only on a match, so
// the caller must pass it in empty to tell "not found" apart; getRestoreConfigFiles_Impl does so
// and then falls back to the databasesid option.
void OracleRestoreService::getSidFromFile(const std::string& oldSid, std::string& newSid) const
{
    LOG_INFO("Searching newsid for oldsid %s\n", oldSid);
    std::string content;
    switch (platform::readAdministeredWindowsFile(kSidMapFile, content)) {
    case platform::PrivateFileStatus::Read: break;
    case platform::PrivateFileStatus::Missing: return;
    case platform::PrivateFileStatus::NotPrivate:
        LOG_WARN("%s: %s is not used: only root or the agent's user may own it, and nobody else write it\n",
                 "OracleRestoreService::getSidFromFile", kSidMapFile);
        return;
    case platform::PrivateFileStatus::Unreadable:
        LOG_WARN("%s: Failed to open %s - %s\n", "OracleRestoreService::getSidFromFile", kSidMapFile, "Failed");
        return;
    }
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#')
            continue;
        std::vector<std::string> fields = sidMapFields(line);
        // "ORCL CLONE" is accepted, while "ORCL  CLONE" with two spaces has three fields and is
        // skipped. A blank line also lands here and is logged as invalid.
        if (fields.size() != 2 || fields[0].empty() || fields[1].empty()) {
            LOG_WARN("Ignoring invalid line %s\n", line);
            continue;
        }
        // The comparison is case-sensitive, and the first matching line wins over later
        // duplicates.
        if (fields[0] == oldSid) {
            newSid = fields[1];
            LOG_INFO("Using newsid %s for oldsid %s\n", newSid, oldSid);
            return;
        }
    }
}
