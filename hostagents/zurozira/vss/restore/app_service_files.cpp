// The files of an application as its writer names them, and a file's name on the volume it was opened through.
#include "hostagents/zurozira/vss/restore/app_service.h"

#include "hostagents/platform/environment.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/vss/vss_file_descriptor.h"
#include "rux/common/utils/string_utils.h"

namespace {

// MAX_PATH: what an expanded folder may hold.
constexpr size_t kMaxPath = 260;
// "\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}" is 48 characters; the folder path follows the backslash there.
constexpr size_t kVolumeGuidNameLength = 48;

// An empty path becomes "\", so the result is never empty.
void addTrailingBackslash(std::string& path)
{
    if (path.empty() || path.back() != '\\')
        path += '\\';
}

// The writer's file descriptors of the application: one per file set of each physical component of each of its
// logical components, as discovery took them from the writer's metadata.
std::vector<VssFileDescriptor> writerFileDescriptors(Application& application)
{
    std::vector<VssFileDescriptor> descriptors;
    for (const std::shared_ptr<LogicalComponent>& logical : application.getLogicalComponents()) {
        if (!logical)
            continue;
        for (const std::shared_ptr<PhysicalComponent>& physical : logical->getPhysicalComponents()) {
            // A null physical component and one without a file set are both skipped, so the result
            // can be shorter than the component tree.
            std::shared_ptr<FilesetDesc> fileSet = physical ? physical->getFilesetDesc() : nullptr;
            if (!fileSet)
                continue;
            VssFileDescriptor descriptor;
            descriptor.path = fileSet->getFullPath();
            descriptor.fileSpec = fileSet->getSpec();
            descriptor.isRecursive = fileSet->isRecursive();
            descriptors.push_back(descriptor);
        }
    }
    return descriptors;
}

} // namespace

bool AppService::getFileListForApplication(const std::shared_ptr<Application>& application, const std::string& volume,
                                           std::vector<std::string>& files, bool resolve)
{
    if (!application)
        return true;
    for (const VssFileDescriptor& descriptor : writerFileDescriptors(*application)) {
        std::string path = descriptor.path;
        if (!path.empty()) {
            std::wstring expanded;
            // When the expansion fails, for instance because the result exceeds kMaxPath, the path
            // is kept with its variables unexpanded and the file is still listed; the failure
            // costs a warning, not the whole list.
            if (platform::expandEnvironmentStrings(platform::fromUtf8(path), kMaxPath, expanded)) {
                path = platform::toUtf8(expanded);
            } else {
                SystemError failure;
                LOG_WARN("getFileListForApplication - couldnt expand environment strings for %s, error %s\n", path,
                         failure);
            }
        }
        addTrailingBackslash(path);

        // Stays empty when the folder is not on the wanted volume or, with resolve, does not
        // exist; the test below then leaves the descriptor out.
        std::string name;
        if (volume.empty()) {
            name = path;
        } else if (resolve) {
            // Ends the whole listing, not just this descriptor. Files appended before it stay in
            // the caller's vector, so on false the list is partial.
            if (!GetFileNameFromHandle(path, volume, name))
                return false;
        } else if (startsWithNoCase(path, volume)) {
            name = path;
        }
        if (name.empty())
            continue;
        // A resolved folder usually comes back without its final backslash: "E:\Data" and "*.mdf"
        // need one between them to give "E:\Data\*.mdf".
        addTrailingBackslash(name);
        files.push_back(name + descriptor.fileSpec);
    }
    return true;
}

bool AppService::GetFileNameFromHandle(const std::string& path, const std::string& volume, std::string& name)
{
    // Access 0 asks for no read or write right, which is enough to query the name, and sharing
    // everything lets files in use be opened. FILE_FLAG_BACKUP_SEMANTICS is needed because Windows
    // opens a folder only with it, and getFileListForApplication passes folders.
    platform::HANDLE file =
        platform::createFileW(platform::fromUtf8(path), 0,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (file == platform::INVALID_HANDLE_VALUE) {
        SystemError failure;
        if (failure.isNotFound()) {
            // With a volume given, name is left as the caller had it, since nothing shows that the
            // missing path belongs to that volume.
            if (volume.empty())
                name = path;
            LOG_INFO("GetFileNameFromHandle - File %s not found returning true with %s\n", path, name);
            return true;
        }
        LOG_ERROR("GetFileNameFromHandle - Failed to open file %s: %s\n", path, failure);
        return false;
    }

    std::wstring finalPath(32768, L'\0');
    uint32_t length = platform::getFinalPathNameByHandleW(file, &finalPath[0], static_cast<uint32_t>(finalPath.size()),
                                                          platform::VOLUME_NAME_GUID);
    // On success the length excludes the closing null, so it is below the buffer size; a length at
    // or above it is the size that would have been needed, and the buffer then holds no usable
    // name.
    if (length == 0 || length >= finalPath.size()) {
        // Built before closeHandle, so that the close cannot replace the error being reported.
        SystemError failure;
        platform::closeHandle(file);
        LOG_ERROR("GetFileNameFromHandle - Could not get full path name of %s: %s\n", path, failure);
        return false;
    }
    platform::closeHandle(file);
    finalPath.resize(length);
    const std::string opened = platform::toUtf8(finalPath);
    if (volume.empty()) {
        name = opened;
        return true;
    }

    std::string volumeName;
    // The opened path starts with a volume GUID name, so the volume, perhaps "E:\" or a mount
    // folder, has to be put in the same form before the two can be compared.
    if (getVdsManager()->getVolumeForFile(volume, volumeName) != 0) {
        LOG_ERROR("GetFileNameFromHandle - getVolumeForFile failed for %s\n", volume);
        return false;
    }
    // The file lies on another volume, for instance behind a mount point. That is no failure: the
    // answer is true and the unchanged name tells the caller.
    if (!startsWithNoCase(opened, volumeName))
        return true;
    // In "\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\Data\x" the search starts at index 48
    // and finds the backslash right there, past those in the prefix. The part from index 49,
    // "Data\x", is what gets appended, giving "E:\Data\x" for "E:\".
    size_t separator = opened.find('\\', kVolumeGuidNameLength);
    // One backslash between the two: "E:" and "Data\x" alone would name a path below E:'s current folder.
    name = volume;
    addTrailingBackslash(name);
    // Without a separator the opened path is the bare volume name, and the result is the volume's
    // root.
    if (separator != std::string::npos)
        name += opened.substr(separator + 1);
    return true;
}
