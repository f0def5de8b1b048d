/*
 * Keeps the requests and the one reply that a remount needs as files in the temporary data folder,
 * and reads and removes them again. A file name is a key, an underscore and the request or reply
 * name. Both save functions first check that name, then pass through saveToTmpData to
 * saveTextToFile. savedJobFileNames gives the names of a key's whole set, and the functions that
 * read or remove rely on its order: the restore-init request first, the reply last. For a key that
 * is not a plain name it gives an empty list, on which nothing is read or removed.
 */
#include "hostagents/zurozira/session/job_files.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/installation_paths.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace {

// The files may hold a job's whole request, credentials included.
constexpr uint32_t kSavedFileMode = 0600;

int saveToTmpData(const std::string& text, const std::string& fileName)
{
    // The check is on the joined name, so a separator or ".." in the key is caught here as well as
    // one in the request name.
    if (!isPlainName(fileName)) {
        LOG_WARN("Refusing to save to file %s: the name may not hold a path separator, \":\" or \"..\"", fileName);
        return JobFiles::kErrorSaveFile;
    }
    return saveTextToFile(text, InstallationPaths::instance()->tmpDataDir + "\\" + fileName);
}

bool isSavedRequestName(const std::string& name)
{
    return std::find(std::begin(JobFiles::kSavedRequestNames), std::end(JobFiles::kSavedRequestNames), name) !=
           std::end(JobFiles::kSavedRequestNames);
}

} // namespace

int saveTextToFile(const std::string& text, const std::string& path)
{
    // The path is used as given, with no check of the name. The write is atomic: a reader finds
    // the old content or the new, not half of it.
    if (!platform::files().writeFileAtomically(path, text, kSavedFileMode)) {
        // The last error is read before the log call, which could change it.
        SystemError failure(static_cast<int32_t>(platform::getLastError()));
        LOG_WARN("Failed to save to file %s: %s", path, failure);
        return JobFiles::kErrorSaveFile;
    }
    LOG_INFO("Saving response to file %s", path);
    return 0;
}

int saveRequestToFile(const std::string& text, const std::string& key, const XmlCommand& request)
{
    if (!isSavedRequestName(request.name)) {
        LOG_WARN("Not saving the request %s of %s: only the requests a remount replays are kept", request.name, key);
        return JobFiles::kErrorSaveFile;
    }
    // Key "img1" and the root "restore-init" give the file "img1_restore-init".
    return saveToTmpData(text, key + "_" + request.name);
}

int saveResponseToFile(const std::string& text, const std::string& key, const std::string& name)
{
    if (name != JobFiles::kSavedReplyName) {
        LOG_WARN("Not saving the reply %s of %s: only the reply a remount reads is kept", name, key);
        return JobFiles::kErrorSaveFile;
    }
    return saveToTmpData(text, key + "_" + name + JobFiles::kReplySuffix);
}

std::vector<std::string> savedJobFileNames(const std::string& key)
{
    if (!isPlainName(key))
        return {};
    std::vector<std::string> names;
    for (const char* request : JobFiles::kSavedRequestNames)
        names.push_back(key + "_" + request);
    // The reply has to stay last and the order of the requests unchanged: removeSavedResponse
    // takes back(), and the restore-init functions take front().
    names.push_back(key + "_" + JobFiles::kSavedReplyName + JobFiles::kReplySuffix);
    return names;
}

void removeSavedJobFiles(const std::string& key)
{
    // An empty key's names ("_restore-init" ...) belong to no image.
    if (!isPlainName(key)) {
        LOG_WARN("Not removing saved files for '%s': the name is not one plain file name", key);
        return;
    }
    removeNamedFiles(InstallationPaths::instance()->tmpDataDir, savedJobFileNames(key));
}

void removeSavedResponse(const std::string& key)
{
    // Only the reply goes; the key's saved requests stay.
    const std::vector<std::string> names = savedJobFileNames(key);
    if (!names.empty())
        removeNamedFiles(InstallationPaths::instance()->tmpDataDir, {names.back()});
}

void removeLoneSavedRestoreInit(const std::string& key)
{
    const std::vector<std::string> names = savedJobFileNames(key);
    if (names.empty())
        return;
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    platform::Files& files = platform::files();
    platform::FileStatus status;
    // Starts at 1 because index 0 is the restore-init itself. Any other file of the set that
    // exists means it is not alone, and then nothing is removed.
    for (size_t i = 1; i < names.size(); ++i)
        if (files.getStatus(tmpData + "\\" + names[i], status, false))
            return;
    removeNamedFiles(tmpData, {names.front()});
}

std::string savedRestoreInitJobName(const std::string& key)
{
    const std::vector<std::string> names = savedJobFileNames(key);
    std::string text;
    if (names.empty() ||
        !platform::files().readFile(InstallationPaths::instance()->tmpDataDir + "\\" + names.front(), text))
        return std::string();
    XmlCommand request;
    request.parse(text);
    const std::string jobName = request.getAttribute(JobProtocolNames::kJobName);
    // An empty result covers a bad key, a file that cannot be read and a job name that is not
    // plain, so callers need just one test.
    return isPlainName(jobName) ? jobName : std::string();
}

std::vector<UnremountableSet> removeUnremountableSavedSets()
{
    const std::string tmpData = InstallationPaths::instance()->tmpDataDir;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(tmpData, entries))
        return {};
    std::set<std::string> present, keys;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.isDirectory)
            continue;
        present.insert(entry.name);
        for (const char* request : JobFiles::kSavedRequestNames) {
            const std::string suffix = std::string("_") + request;
            const std::string& name = entry.name;
            // "img1_restore-init" without "_restore-init" gives the key "img1". The name must be
            // longer than the suffix, so a file called just "_restore-init" gives no empty key.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                keys.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    std::vector<UnremountableSet> removed;
    for (const std::string& key : keys) {
        const std::vector<std::string> names = savedJobFileNames(key);
        // Passed over are keys that are not plain names and keys whose every file is present; one
        // missing file is enough to remove the rest.
        if (names.empty() || std::all_of(names.begin(), names.end(),
                                         [&](const std::string& name) { return present.count(name) != 0; }))
            continue;
        LOG_INFO("The saved requests of %s are not a whole set: no remount can come of them, they are removed", key);
        // The job name is read from the saved restore-init, so this has to come before the files
        // are removed; it is empty when that file is the missing one.
        removed.push_back({key, savedRestoreInitJobName(key)});
        removeNamedFiles(tmpData, names);
    }
    return removed;
}
