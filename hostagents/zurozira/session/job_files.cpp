#include "hostagents/zurozira/session/job_files.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/installation_paths.h"

namespace {

// The files may hold a job's whole request, credentials included.
constexpr uint32_t kSavedFileMode = 0600;

int saveToTmpData(const std::string& text, const std::string& fileName)
{
    if (!isPlainName(fileName)) {
        LOG_WARN("Refusing to save to file %s: the name may not hold a path separator, \":\" or \"..\"", fileName);
        return JobFiles::kErrorSaveFile;
    }
    return saveTextToFile(text, InstallationPaths::instance()->tmpDataDir + "\\" + fileName);
}

} // namespace

int saveTextToFile(const std::string& text, const std::string& path)
{
    if (!platform::files().writeFileAtomically(path, text, kSavedFileMode)) {
        SystemError failure(static_cast<int32_t>(platform::getLastError()));
        LOG_WARN("Failed to save to file %s: %s", path, failure);
        return JobFiles::kErrorSaveFile;
    }
    LOG_INFO("Saving response to file %s", path);
    return 0;
}

int saveRequestToFile(const std::string& text, const std::string& key, const XmlCommand& request)
{
    return saveToTmpData(text, key + "_" + request.name);
}

int saveResponseToFile(const std::string& text, const std::string& key, const std::string& name)
{
    return saveToTmpData(text, key + "_" + name + "_response");
}

void removeSavedJobFiles(const std::string& key)
{
    // An empty key's "_" prefix would take the saved files of every image.
    if (!isPlainName(key)) {
        LOG_WARN("Not removing saved files for '%s': the name is not one plain file name", key);
        return;
    }
    removeFilesWithPrefix(InstallationPaths::instance()->tmpDataDir, key + "_");
}
