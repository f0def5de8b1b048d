// The recovery's work on the service thread: the target folder's checks, the source and target of each entry, and
// the copies of files, symbolic links and folder trees with their conflicts and counters.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/model/host.h"

#include <strings.h>

#include <cstdio>
#include <map>

namespace {

using flr_paths::joined;
using platform::getLastError;
using platform::setLastError;

constexpr const char* kDoRecovery = "FLRService::doRecovery";
constexpr const char* kCopyDir = "FLRService::copyDir";

std::string narrow(const std::wstring& text) { return platform::toUtf8(text); }

// Longer keys before the keys they begin with: descending, without regard to case.
struct LongerKeyFirst {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) > 0; }
};

enum class ItemKind { Missing, File, Directory, Symlink, Other };

// What the path itself is, not following a link; read through a handle of the entry itself, which never opens a
// pipe or device for data and tells such entries apart from files as a listing does.
ItemKind kindOf(const std::wstring& path)
{
    const platform::HANDLE entry = platform::openReparsePoint(path);
    // Every failed open is reported as Missing, whatever its reason.
    if (entry == platform::INVALID_HANDLE_VALUE)
        return ItemKind::Missing;
    platform::ByHandleFileInformation information;
    // Starting from Other means an entry that opens but whose information or link target cannot be
    // read is never taken for a file or folder.
    ItemKind kind = ItemKind::Other;
    if (platform::getFileInformationByHandle(entry, information)) {
        uint32_t tag = 0;
        std::wstring printName;
        if (!(information.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
            kind = (information.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? ItemKind::Directory : ItemKind::File;
        else if (platform::readReparseTarget(entry, tag, printName) && tag == platform::IO_REPARSE_TAG_SYMLINK)
            kind = ItemKind::Symlink;
    }
    platform::closeHandle(entry);
    return kind;
}

// A listed item's kind, from what the listing read.
ItemKind kindOf(const platform::FindData& item)
{
    // The reparse attribute is tested first because a link to a folder also carries the directory
    // attribute. In the other order copyDir would walk through the link instead of recreating it.
    if (item.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)
        return item.reparseTag == platform::IO_REPARSE_TAG_SYMLINK ? ItemKind::Symlink : ItemKind::Other;
    return (item.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? ItemKind::Directory : ItemKind::File;
}

bool existsItself(const std::wstring& path)
{
    return platform::getFileAttributesW(path) != platform::INVALID_FILE_ATTRIBUTES;
}

// A creation that failed with one of these errors still leaves something of that name in place, so
// callers carry on. madeFolder then checks that it is a real folder.
bool alreadyThere(uint32_t error) { return error == platform::ERROR_FILE_EXISTS || error == platform::ERROR_ALREADY_EXISTS; }

// The folder with its missing parents; true when it is there afterwards as a folder of its own (not a link).
bool madeFolder(const std::wstring& folder)
{
    if (!createDirectories(folder, 0) && !alreadyThere(getLastError()))
        return false;
    if (kindOf(folder) != ItemKind::Directory) {
        // A file or link holds the name. The error is set here because creation may have succeeded
        // or left another code, and the callers log the last error.
        setLastError(platform::ERROR_DIRECTORY);
        return false;
    }
    return true;
}

// The first free name "<name>_restore_<i><extension>" beside the target.
std::wstring freeNameBeside(const std::wstring& target)
{
    // For report.txt the candidates are report_restore_0.txt, report_restore_1.txt and so on. Only
    // the last dot splits the name, so a.tar.gz becomes a.tar_restore_0.gz, and a name without a
    // dot just gets the suffix.
    const std::wstring folder = flr_paths::folderOf(target);
    const std::wstring name = flr_paths::nameOf(target);
    const size_t dot = name.rfind(L'.');
    const std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? L"" : name.substr(dot);
    for (unsigned i = 0;; ++i) {
        const std::wstring candidate = joined(folder, stem + L"_restore_" + std::to_wstring(i) + extension);
        if (!existsItself(candidate))
            return candidate;
    }
}

// Whether the target (or, while it does not exist, its nearest existing folder) lies inside the source folder;
// true also when that cannot be told, so that a copy never walks into its own output.
bool targetInsideSource(const std::wstring& source, const std::wstring& target)
{
    std::wstring existing = target;
    while (!existsItself(existing)) {
        const std::wstring up = flr_paths::folderOf(existing);
        if (up == existing)
            return true;
        existing = up;
    }
    bool contains = true;
    if (!platform::folderContains(source, existing, contains))
        return true;
    return contains;
}

// Whether the folder, reached through the folders above it, is still the mounted volume's root or below it: a
// link inside the image must not lead the recovery to the host's own files. A folder that is not there leaves
// nothing to read (its entry fails as missing); one that is there but cannot be checked fails closed.
bool staysInside(const std::wstring& root, const std::wstring& folder)
{
    // Comparing lengths is enough because the caller builds the folder from the root. For root
    // X:\v and source X:\v\a.txt the folder is X:\v itself, and for the root as source it is
    // shorter still.
    if (folder.size() <= root.size())
        return true;
    bool contains = false;
    if (platform::folderContains(root, folder, contains))
        return contains;
    return !existsItself(folder);
}

} // namespace

// Takes plain files only: a symbolic link as source is refused by the kind check in copyItem, not
// followed.
bool FLRService::copyFile(const std::wstring& source, const std::wstring& target, int32_t mode, bool createParent)
{
    return copyItem(source, target, mode, createParent, false);
}

bool FLRService::copySymlink(const std::wstring& source, const std::wstring& target, int32_t mode,
                             bool createParent)
{
    return copyItem(source, target, mode, createParent, true);
}

// Shared body of copyFile and copySymlink. True means copied or deliberately skipped. After false,
// copyDir and doRecovery read the last error to recognise a full disk, so a new failure path must
// leave a fitting error behind.
bool FLRService::copyItem(const std::wstring& source, const std::wstring& target, int32_t mode, bool createParent,
                          bool link)
{
    const char* self = link ? "FLRService::copySymlink" : "FLRService::copyFile";
    const char* noun = link ? "symlink" : "file";
    const ItemKind kind = kindOf(source);
    if (kind == ItemKind::Missing) {
        LOG_WARN("%s: Source %s %s does not exist", self, noun, narrow(source));
        setLastError(platform::ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (kind != (link ? ItemKind::Symlink : ItemKind::File)) {
        LOG_WARN("%s: Source %s %s is not a file", self, noun, narrow(source));
        setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    std::wstring to = target;
    // An existing target implies an existing parent, so the conflict mode matters only in this
    // branch and createParent only in the other one.
    const uint32_t targetAttributes = platform::getFileAttributesW(target);
    if (targetAttributes != platform::INVALID_FILE_ATTRIBUTES) {
        if (mode == kConflictSkip) {
            LOG_INFO("%s: Skipping recovery of %s because it already exists", self, narrow(target));
            // A skip reports success, so doRecovery counts the entry as recovered.
            return true;
        }
        if (mode == kConflictRename) {
            to = freeNameBeside(target);
            LOG_INFO("%s: Recovered %s %s will be renamed to %s because the %s already exists and overwrite was not "
                     "specified",
                     self, noun, narrow(target), narrow(to), noun);
        } else if (!removePath(target, (targetAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? kRemoveAsDirectory
                                                                                               : kRemoveAsFile)) {
            // A failed removal is only logged. The copy below is tried anyway and decides the
            // outcome, including the retry under another name when the target is in use.
            LOG_WARN("%s: Failed to remove %s because it is being overwritten: %s", self, narrow(target),
                     SystemError());
        }
    } else if (createParent && !madeFolder(flr_paths::folderOf(target))) {
        LOG_WARN("%s: Failed to create target directory %s: %s", self, narrow(flr_paths::folderOf(target)),
                 SystemError());
        return false;
    }
    // The leading :: selects the free function; without it the name would resolve to this class's
    // own copyFile.
    if (::copyFile(source, to, 0))
        return true;
    // Saved before logging, which may change the last error, and put back for the caller below.
    const uint32_t error = getLastError();
    // A file in use that cannot be overwritten is recovered beside itself, for example notes.txt
    // as notes_restore_0.txt. The retry runs in rename mode, so this condition cannot hold again
    // and the recursion ends after one step.
    if (!link && mode == kConflictOverwrite && error == platform::ERROR_SHARING_VIOLATION)
        return copyItem(source, target, kConflictRename, createParent, false);
    LOG_WARN("%s: Failed copying %s to %s: %s", self, narrow(source), narrow(to), SystemError(error));
    setLastError(error);
    return false;
}

// Copies a tree by calling itself for each subfolder, adding to the caller's counters. False means
// this folder could not be read or created, or the disk is full. Failures of single items are only
// counted, and the result is still true, so callers must look at the counters as well.
bool FLRService::copyDir(const std::wstring& source, const std::wstring& target, int32_t mode, uint32_t& failedFiles,
                         uint32_t& failedFolders)
{
    const ItemKind kind = kindOf(source);
    if (kind != ItemKind::Directory) {
        if (kind == ItemKind::Missing)
            LOG_WARN("%s: Source directory %s does not exist", kCopyDir, narrow(source));
        else
            LOG_WARN("%s: Source directory %s is not a directory", kCopyDir, narrow(source));
        setLastError(platform::ERROR_DIRECTORY);
        ++failedFolders;
        return false;
    }
    // An existing target folder is merged into, whatever the conflict mode; the mode applies to
    // the files and links inside. Since the folder now exists, the item copies below pass false
    // for createParent.
    if (!madeFolder(target)) {
        LOG_WARN("%s: Failed to create target directory %s: %s", kCopyDir, narrow(target), SystemError());
        ++failedFolders;
        return false;
    }
    platform::FindData item;
    const platform::HANDLE search = platform::findFirstFileExW(joined(source, L"*"), item, true);
    if (search == platform::INVALID_HANDLE_VALUE) {
        const uint32_t error = getLastError();
        LOG_WARN("%s: Failed to list %s: %s", kCopyDir, narrow(source), SystemError(error));
        ++failedFolders;
        setLastError(error);
        return false;
    }
    // Stays true when the loop is left early for a full disk, so that exit is not mistaken for a
    // failed listing.
    bool listed = true;
    bool diskFull = false;
    do {
        // In a do-while loop, continue still evaluates the condition, so the next item is fetched.
        if (item.name == L"." || item.name == L"..")
            continue;
        const std::wstring from = joined(source, item.name);
        const std::wstring to = joined(target, item.name);
        bool copied = true;
        // An item whose status could not be read has no reliable attributes, so it goes to the
        // branch that counts it as failed.
        switch (item.statusError != 0 ? ItemKind::Other : kindOf(item)) {
        case ItemKind::File:
            copied = copyFile(from, to, mode, false);
            failedFiles += copied ? 0 : 1;
            break;
        // The nested call has already counted its failures, so nothing is added here.
        case ItemKind::Directory: copied = copyDir(from, to, mode, failedFiles, failedFolders); break;
        case ItemKind::Symlink:
            copied = copySymlink(from, to, mode, false);
            failedFiles += copied ? 0 : 1;
            break;
        case ItemKind::Missing:
        case ItemKind::Other:
            // Nothing here can recreate it (a device, a pipe, a mount point of another volume): it is not
            // recovered, and the recovery must not say it was.
            LOG_WARN("%s: Unknown file type %d for %s", kCopyDir, static_cast<int>(item.attributes), narrow(from));
            ++failedFiles;
            // Replaces any older last error. A leftover ERROR_DISK_FULL would otherwise end the
            // whole recovery at the check below.
            setLastError(platform::ERROR_NOT_SUPPORTED);
            copied = false;
            break;
        }
        // A full disk would fail the remaining items too, so it ends the listing. Each level
        // returns false with the same error, which carries the stop up to doRecovery.
        if (!copied && getLastError() == platform::ERROR_DISK_FULL) {
            diskFull = true;
            break;
        }
    } while ((listed = platform::findNextFileW(search, item)));
    // Read before the search is closed, since closing may change the last error.
    const uint32_t error = getLastError();
    platform::findClose(search);
    if (diskFull) {
        setLastError(platform::ERROR_DISK_FULL);
        return false;
    }
    // A listing that ends with any other error is incomplete, so the folder counts as failed even
    // though the items seen so far were copied.
    if (!listed && error != platform::ERROR_NO_MORE_FILES) {
        LOG_WARN("%s: Failed to list %s: %s", kCopyDir, narrow(source), SystemError(error));
        ++failedFolders;
        setLastError(error);
        return false;
    }
    return true;
}

// Builds the message for a target folder that could not be created, naming the missing drive or
// parent where that is the cause. It must be called directly after the failed creation, because it
// reads the last error.
std::string FLRService::targetFolderError(const std::wstring& target)
{
    // Captured first, because the existence checks below can overwrite the last error.
    const SystemError error;
    const std::string text = narrow(target);
    if (error.isNotFound()) {
        // Relies on doRecovery having checked that the target begins with a drive letter and a
        // colon: Q:\restore gives Q:\.
        const std::wstring drive = target.substr(0, 2) + L"\\";
        if (!existsItself(drive)) {
            Host host;
            host.initialize();
            return " " + text + " cannot be created because " + narrow(drive) + " is not a valid drive on " +
                   host.getIpAddress();
        }
        const std::wstring parent = flr_paths::folderOf(target);
        if (!existsItself(parent))
            return text + " could not be created because " + narrow(parent) + " doesn't exist.";
    }
    return text + " could not be created: " + error.message() + ".";
}

// Recovers the entries one by one. A failed entry is counted and the next one is tried; only a bad
// target folder or a full disk ends the run early. An empty targetDir_ sends entries back to the
// folders they came from.
int FLRService::doRecovery()
{
    // C:, c:\out and D:\x pass, while \\server\share and relative paths are refused.
    if (!targetDir_.empty() && !(targetDir_.size() >= 2 && targetDir_[1] == L':' &&
                                 ((targetDir_[0] >= L'A' && targetDir_[0] <= L'Z') ||
                                  (targetDir_[0] >= L'a' && targetDir_[0] <= L'z')))) {
        LOG_WARN("%s: Target directory for recovery is invalid: %s", kDoRecovery, narrow(targetDir_));
        setErrorMsg(narrow(targetDir_) + " is not a valid recovery path");
        return kErrorInvalidLocation;
    }
    std::map<std::string, std::string> built;
    buildRecoveryVolumeMap(built);
    // Re-sorted so that the first match in the loop below is the most specific volume.
    const std::map<std::string, std::string, LongerKeyFirst> volumes(built.begin(), built.end());

    if (!targetDir_.empty() && !createDirectories(targetDir_, 0) && !alreadyThere(getLastError())) {
        const SystemError error;
        const std::string text = targetFolderError(targetDir_);
        LOG_WARN("%s: Failed to create recovery directory %s: %s", kDoRecovery, narrow(targetDir_), error);
        setErrorMsg(text);
        return kErrorInvalidLocation;
    }

    uint32_t recovered = 0;
    uint32_t failedFiles = 0;
    uint32_t failedFolders = 0;
    bool diskFull = false;
    for (const RecoveryEntry& entry : recoveryEntries_) {
        const std::string name = narrow(entry.name);
        std::wstring source;
        bool found = false;
        for (const auto& [key, mountPoint] : volumes) {
            // A key is a whole element: C:\mnt\data does not hold C:\mnt\database.
            if (key.empty() || strncasecmp(name.c_str(), key.c_str(), key.size()) != 0)
                continue;
            // Three ways to end on an element: the key has its own separator (C:\), the name is
            // the volume root itself, or a separator follows. The length test comes before the
            // character after the key is read.
            const bool keyEndsElement = flr_paths::isSeparator(static_cast<wchar_t>(key.back())) ||
                                        name.size() == key.size() ||
                                        flr_paths::isSeparator(static_cast<wchar_t>(name[key.size()]));
            if (!keyEndsElement)
                continue;
            const std::wstring rest = platform::fromUtf8(name.substr(key.size()));
            // Ends the search without trying shorter keys, so a refused name cannot be matched to
            // an outer volume instead.
            if (flr_paths::climbsOut(rest)) {
                LOG_WARN("%s: %s leaves its volume; it is not recovered", kDoRecovery, name);
                break;
            }
            const std::wstring root = flr_paths::normalised(platform::fromUtf8(mountPoint));
            source = joined(root, rest);
            if (!staysInside(root, flr_paths::folderOf(source))) {
                LOG_WARN("%s: %s leaves its volume through a link; it is not recovered", kDoRecovery, name);
                break;
            }
            found = true;
            break;
        }
        if (!found) {
            // A source that is already set was refused because of a link and logged above.
            if (source.empty())
                LOG_WARN("%s: No valid source volume found for %s", kDoRecovery, name);
            ++failedFiles;
            continue;
        }

        std::wstring folder;
        if (!targetDir_.empty() && keepDirectory_) {
            const std::wstring parent = flr_paths::folderOf(entry.name);
            // Drops the drive and keeps the rest: C:\docs\a\x.txt recovered to D:\out goes into
            // D:\out\docs\a. For C:\x.txt nothing remains, and joined returns D:\out itself.
            const size_t drive = parent.find_first_of(L"\\/");
            const std::wstring below =
                flr_paths::normalised(drive == std::wstring::npos ? L"" : parent.substr(drive + 1));
            if (flr_paths::climbsOut(below)) {
                LOG_WARN("%s: The folder of %s leaves the target folder; it is not recovered", kDoRecovery, name);
                ++failedFiles;
                continue;
            }
            folder = joined(targetDir_, below);
        } else if (!targetDir_.empty()) {
            folder = targetDir_;
        } else {
            folder = flr_paths::folderOf(entry.name);
        }
        // A name with separators or dots could place the result outside the chosen folder, so the
        // entry is refused before a path is built from it.
        if (!entry.targetName.empty() && !isPlainName(entry.targetName)) {
            LOG_WARN("%s: Target name %s of %s is not one plain name; it is not recovered", kDoRecovery,
                     entry.targetName, name);
            ++failedFiles;
            continue;
        }
        const std::wstring target = joined(
            folder, entry.targetName.empty() ? flr_paths::nameOf(entry.name) : platform::fromUtf8(entry.targetName));

        // The source on the volume decides, ahead of entry.isDirectory: a link to a folder is
        // recreated as a link and its contents are not copied.
        const bool link = kindOf(source) == ItemKind::Symlink;
        const char* what = link ? "symlink" : entry.isDirectory ? "directory" : "file";
        LOG_INFO("%s: Recovering %s %s to %s", kDoRecovery, what, narrow(source), narrow(target));
        bool copied = false;
        if (!link && entry.isDirectory) {
            // Checked before anything is created, because the listing would otherwise find the
            // copies just written and descend into them without end.
            if (targetInsideSource(source, target)) {
                LOG_WARN("%s: Target %s lies inside the recovered folder %s; it is not recovered", kDoRecovery,
                         narrow(target), narrow(source));
                ++failedFolders;
                continue;
            }
            copied = copyDir(source, target, conflictMode_, failedFiles, failedFolders);
        } else {
            // Parents are created only when the folder structure is kept. Otherwise the target
            // folder was made above, or the entry's original folder has to exist already.
            copied = link ? copySymlink(source, target, conflictMode_, keepDirectory_)
                          : copyFile(source, target, conflictMode_, keepDirectory_);
            ++(copied ? recovered : failedFiles);
        }
        if (!copied && getLastError() == platform::ERROR_DISK_FULL) {
            LOG_WARN("%s: Recovery failed because the disk is full", kDoRecovery);
            diskFull = true;
            // The remaining entries are neither tried nor counted.
            break;
        }
    }

    if (failedFiles != 0 || failedFolders != 0) {
        // The fixed text has 66 characters and each number at most 10 digits, so at most 97 bytes
        // are needed with the terminator.
        char text[160];
        std::snprintf(text, sizeof text, "Successfully recovered %u, failed to recover %u files and %u directories",
                      recovered, failedFiles, failedFolders);
        setErrorMsg(text);
    }
    // Takes precedence over the general partial failure, whose counts are still in the message.
    if (diskFull)
        return kErrorTargetFull;
    return (failedFiles != 0 || failedFolders != 0) ? kErrorNotAllRecovered : 0;
}
