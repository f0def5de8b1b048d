#include "hostagents/zurozira/sqlserver/vss_restore_files.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

// After the headers above: ACE's stand-in macros for some Windows names must not replace the layer's constants.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/velmor/win/win32.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace {

// The copy engine keeps its own data in this folder at the top of a volume it copied.
constexpr const char* kEngineDataFolder = ".talvoro";
constexpr uint32_t kErrorFileNotFound = 2;

size_t lastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

// The text after the last separator, or the whole text.
std::string lastComponent(const std::string& path)
{
    const size_t at = lastSeparator(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The text before the last separator; empty when there is none.
std::string parentFolder(const std::string& path)
{
    const size_t at = lastSeparator(path);
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

bool endsWithSeparator(const std::string& path) { return !path.empty() && (path.back() == '\\' || path.back() == '/'); }

std::string withSeparator(const std::string& folder) { return endsWithSeparator(folder) ? folder : folder + "\\"; }

std::vector<std::string> pathComponents(const std::string& path)
{
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// Two paths naming one folder: the same components, each ignoring case ("M:\img\" is "m:\IMG").
bool samePath(const std::string& a, const std::string& b)
{
    const std::vector<std::string> left = pathComponents(a);
    const std::vector<std::string> right = pathComponents(b);
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (!equalsNoCase(left[i], right[i]))
            return false;
    return true;
}

std::string withoutTrailingSeparator(std::string path)
{
    while (path.size() > 1 && endsWithSeparator(path))
        path.pop_back();
    return path;
}

// The explicit file that names the metadata file on another drive: both compared from their third character
// on, so the drive letters do not count.
std::string matchExplicitFile(const std::vector<std::string>& files, const std::string& metadataFile)
{
    if (metadataFile.size() < 2)
        return std::string();
    for (const std::string& file : files)
        if (file.size() >= 2 &&
            equalsNoCase(std::string_view(file).substr(2), std::string_view(metadataFile).substr(2)))
            return file;
    return std::string();
}

class FileHandle {
public:
    explicit FileHandle(platform::HANDLE handle) : handle_(handle) {}
    ~FileHandle()
    {
        if (valid())
            platform::closeHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != nullptr && handle_ != platform::INVALID_HANDLE_VALUE; }
    platform::HANDLE get() const { return handle_; }

private:
    platform::HANDLE handle_;
};

// Backup semantics for files that only a backup may read, no link followed, and no recall of offline data.
constexpr uint32_t kCopyFlags = platform::FILE_FLAG_SEQUENTIAL_SCAN | platform::FILE_FLAG_BACKUP_SEMANTICS |
                                platform::FILE_FLAG_POSIX_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT |
                                platform::FILE_FLAG_OPEN_NO_RECALL;

} // namespace

std::string findRealApplicationName(const VssRestoreOptions& options, const std::string& name,
                                    const std::string& writerMetadataFile)
{
    std::string content;
    platform::files().readFile(writerMetadataFile, content);
    LOG_DEBUG("Finding real app name for application: %s\n", name);
    XmlCommand document;
    document.parse(content);
    for (const XmlCommand* locations = document.firstChild; locations; locations = locations->nextSibling) {
        if (!equalsNoCase(locations->name, "BACKUP_LOCATIONS"))
            continue;
        for (const XmlCommand* component = locations->firstChild; component; component = component->nextSibling) {
            const std::string componentName = component->getAttribute("componentName");
            if (!equalsNoCase(componentName, name))
                continue;
            if (!options.databasePath.empty() &&
                !equalsNoCase(component->getAttribute("logicalPath"), options.databasePath))
                continue;
            LOG_DEBUG("Found application Name: %s, Real Name: %s\n", name, componentName);
            return componentName;
        }
    }
    LOG_WARN("Application not found with name: %s\n", name);
    return name;
}

bool VssRestoreOptions::identifyDataFiles()
{
    // A second attempt (with the database path folded into the name) starts from nothing.
    metadataFiles.clear();
    sourceFiles.clear();
    targetFiles.clear();
    pathMapping.clear();

    std::string content;
    if (!platform::files().readFile(writerMetadataFile, content)) {
        LOG_ERROR("Failed to read the SQLWriter metadata file");
        return false;
    }
    auto document = std::make_shared<XmlCommand>();
    document->parse(ansiToUtf8(content));
    if (!findApplicationFiles(databaseName, std::string(), document, metadataFiles)) {
        LOG_ERROR("Failed to get application file names from metadata");
        return false;
    }
    mapSourceFiles(metadataFiles);
    if (sourceFiles.empty()) {
        LOG_ERROR("No files found. Something went wrong while constructing source file paths");
        return false;
    }
    if (newLocation.empty()) {
        targetFiles = metadataFiles;
    } else {
        // One target per metadata file, so that a file missing on the mounted volumes shows in the count below
        // also when the targets lie in the new location.
        const std::string folder = withSeparator(newLocation);
        for (size_t i = 0; i < metadataFiles.size(); ++i)
            targetFiles.push_back(folder + lastComponent(i < sourceFiles.size() ? sourceFiles[i] : metadataFiles[i]));
    }
    if (sourceFiles.size() != targetFiles.size()) {
        LOG_WARN("Failed to find some of the files on mounted volume. Source count: %d, Target count: %d\n",
                 static_cast<int>(sourceFiles.size()), static_cast<int>(targetFiles.size()));
        return false;
    }
    return true;
}

bool VssRestoreOptions::mapSourceFiles(const std::vector<std::string>& metadata)
{
    for (const std::string& file : metadata) {
        std::string source = findSourceFile(*this, file);
        if (source.empty())
            return false;
        sourceFiles.push_back(source);
    }
    return true;
}

std::string findSourceFile(VssRestoreOptions& options, const std::string& metadataFile)
{
    std::string wanted = metadataFile;
    const bool folderMode = lastComponent(wanted) == "*";
    if (folderMode)
        wanted = parentFolder(wanted);

    std::string result = matchExplicitFile(options.files, wanted);
    if (!result.empty())
        return result;

    const std::string name = lastComponent(wanted);
    for (const std::string& mountPath : options.mountPaths) {
        std::vector<std::string> found;
        findFilesByName(options, mountPath, name, found);
        if (found.empty()) {
            LOG_INFO("No files found matching FileName: %s on Mount Path: %s\n", name, mountPath);
            continue;
        }
        for (const std::string& candidate : found) {
            std::string metadataSide = folderMode ? wanted : parentFolder(wanted);
            std::string mountedSide = folderMode ? candidate : parentFolder(candidate);
            bool differs = false;
            while (!metadataSide.empty() && !mountedSide.empty()) {
                if (!equalsNoCase(lastComponent(metadataSide), lastComponent(mountedSide))) {
                    differs = true;
                    break;
                }
                metadataSide = parentFolder(metadataSide);
                mountedSide = parentFolder(mountedSide);
            }
            // What is left of the found path once its matching folders are taken off must be the mount path
            // itself, or the file belongs to another folder of the image.
            const std::string rest = withoutTrailingSeparator(mountedSide);
            if (!differs || !samePath(rest, withoutTrailingSeparator(mountPath))) {
                LOG_DEBUG("Source path (%s) and mount path (%s) don't match. Skipping file", rest, mountPath);
                continue;
            }
            const std::string key = folderMode ? wanted : parentFolder(wanted);
            const std::string value = folderMode ? candidate : parentFolder(candidate);
            auto entry = options.pathMapping.find(key);
            if (entry == options.pathMapping.end() || entry->second.size() < value.size()) {
                LOG_DEBUG("Adding new path mapping, sourcePath: %s, mountPath: %s\n", value, key);
                options.pathMapping[key] = value;
            }
            // A whole folder is found as the folder itself.
            result = folderMode ? options.pathMapping[key] : options.pathMapping[key] + "\\" + lastComponent(candidate);
        }
    }
    if (result.empty())
        LOG_ERROR("No files found matching FileName: %s\n", metadataFile);
    return result;
}

void findFilesByName(const VssRestoreOptions& options, const std::string& folder, const std::string& name,
                     std::vector<std::string>& found)
{
    const std::string base = withSeparator(folder);
    const std::string pattern = base + "*";
    platform::FindData entry;
    platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(pattern), entry, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        if (static_cast<uint32_t>(error.code()) != kErrorFileNotFound)
            LOG_WARN("Failed to start file search for path %s: %s\n", pattern, error);
        return;
    }
    do {
        const std::string entryName = platform::toUtf8(entry.name);
        if (entryName == "." || entryName == ".." || equalsNoCase(entryName, kEngineDataFolder))
            continue;
        if (entry.attributes & (platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM))
            continue;
        if (equalsNoCase(entryName, name)) {
            found.push_back(base + entryName);
            LOG_INFO("Found file: %s\n", found.back());
        }
        // A link or junction may lead back up the image, and a mount point onto another volume.
        if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) &&
            !(entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT))
            findFilesByName(options, base + entryName, name, found);
    } while (platform::findNextFileW(search, entry));
    platform::findClose(search);
}

bool copyDatabaseFiles(const std::vector<std::string>& sources, const std::vector<std::string>& targets)
{
    if (sources.size() != targets.size()) {
        LOG_ERROR("Cannot copy %d source files to %d target files\n", static_cast<int>(sources.size()),
                  static_cast<int>(targets.size()));
        return false;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string folder = parentFolder(targets[i]);
        if (!folder.empty())
            createDirectories(folder);
        if (!copyDatabaseFile(sources[i], targets[i])) {
            LOG_ERROR("Failed to copy file %s. Database may be in inconsistent state\n", sources[i]);
            return false;
        }
    }
    return true;
}

bool copyDatabaseFile(const std::string& source, const std::string& target)
{
    LOG_DEBUG("Copying file %s to %s\n", source, target);
    // Opening the target would keep the source's content only by chance.
    if (samePath(source, target)) {
        LOG_ERROR("Source and target are the same file %s\n", source);
        return false;
    }
    // A database file is a plain file; a pipe, device or link on the image would copy as something else.
    platform::FileStatus status;
    if (platform::files().getStatus(source, status, false) && !status.isRegular) {
        LOG_ERROR("File %s is not a regular file\n", source);
        return false;
    }
    FileHandle in(platform::createFileW(platform::fromUtf8(source), platform::GENERIC_READ,
                                        platform::FILE_SHARE_READ | platform::FILE_SHARE_DELETE,
                                        platform::OPEN_EXISTING, kCopyFlags));
    if (!in.valid()) {
        LOG_ERROR("Failed to open file %s for reading...\n", source);
        return false;
    }
    FileHandle out(
        platform::createFileW(platform::fromUtf8(target),
                              platform::GENERIC_READ | platform::GENERIC_WRITE | platform::WRITE_DAC |
                                  platform::WRITE_OWNER | platform::DELETE,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_ALWAYS, kCopyFlags));
    if (!out.valid()) {
        LOG_ERROR("Failed to open file %s for writing...\n", target);
        return false;
    }
    try {
        rewindFile(in.get());
        rewindFile(out.get());
        const uint64_t copied = copyFileData(in.get(), out.get(), std::numeric_limits<uint64_t>::max());
        // An existing longer target would otherwise keep its old tail after the database's data.
        setFileSize(out.get(), copied);
    } catch (const VL_Exc& error) {
        LOG_ERROR("Failed to copy file %s to %s: %s\n", source, target, error.getMessage());
        return false;
    }
    return true;
}
