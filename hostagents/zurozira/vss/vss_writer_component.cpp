#include "hostagents/zurozira/vss/vss_writer_component.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/com_call_log.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>

namespace {

constexpr const char* kSystemWriter = "System Writer";
constexpr const char* kInitialStore = "Initial Store";

bool isSmbPath(const std::string& path) { return path.rfind("\\\\", 0) == 0; }

// The volume GUID path of the volume that holds the Windows folder, empty when it cannot be found: the system
// writer's files all lie there.
std::string windowsVolume()
{
    std::wstring mountPoint, volume;
    if (!platform::getVolumePathNameW(platform::getWindowsDirectoryW() + L"\\", mountPoint) ||
        !platform::getVolumeNameForVolumeMountPointW(mountPoint, volume))
        return std::string();
    return platform::toUtf8(volume);
}

} // namespace

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

std::string withTrailingBackslash(const std::string& text)
{
    if (!text.empty() && text.back() == '\\')
        return text;
    return text + "\\";
}

void VssWriterComponent::setPaths(const std::string& writerName)
{
    applicationLogicalPath = makeApplicationLogicalPath(logicalPath, writerName);
    fullPath = withTrailingBackslash(logicalPath) + name;
    if (fullPath.empty() || fullPath.front() != '\\')
        fullPath = "\\" + fullPath;
}

int32_t VssWriterComponent::loadFromBackupComponent(const std::shared_ptr<platform::VssComponent>& component,
                                                    const std::string& writerName)
{
    std::wstring componentName, path;
    platform::VSS_COMPONENT_TYPE type = platform::VSS_CT_UNDEFINED;
    int32_t hr = component->getComponentName(componentName);
    if (hr < 0)
        return logComFailure("wMComponent->GetComponentName(&bstrComponentName)", hr);
    hr = component->getLogicalPath(path);
    if (hr < 0)
        return logComFailure("wMComponent->GetLogicalPath(&bstrLogicalPath)", hr);
    hr = component->getComponentType(type);
    if (hr < 0)
        return logComFailure("wMComponent->GetComponentType(&compType)", hr);
    name = vssText(componentName);
    logicalPath = vssText(path);
    componentType = type;
    setPaths(writerName);
    hasDuplicateCaption = false;
    isExcluded = false;
    return 0;
}

int32_t VssWriterComponent::load(const std::shared_ptr<platform::VssWMComponent>& component, bool full,
                                 const std::string& writerName, const ComponentNameSet& wantedComponents)
{
    if (loadState == 2 || (loadState == 1 && !full))
        return 0;
    // The description also gives the counts of the lists, which a full load after a header load needs again.
    platform::VssComponentInfo info;
    int32_t hr = component->getComponentInfo(info);
    if (hr < 0)
        return logComFailure("wMComponent->GetComponentInfo(&compInfo)", hr);
    if (loadState == 0) {
        name = vssText(info.componentName);
        if (!wantedComponents.empty() && wantedComponents.count(name) == 0)
            return platform::S_FALSE;
        logicalPath = vssText(info.logicalPath);
        if (writerName == VssWriterNames::kHyperVWriter && name == kInitialStore && logicalPath.empty())
            return platform::E_FAIL;
        caption = vssText(info.caption);
        componentType = info.type;
        isSelectable = info.selectable;
        isSelectableForRestore = info.selectableForRestore;
        notifyOnBackupComplete = info.notifyOnBackupComplete;
        hasDuplicateCaption = false;
        setPaths(writerName);
        LOG_DEBUG("VSS writer component: %s - %s - %s - Files#: %u Databases#: %u DatabaseLogs#: %u "
                  "#Dependencies#: %u\n",
                  name, logicalPath, caption, info.fileCount, info.databaseFileCount, info.logFileCount,
                  info.dependencyCount);
    }
    if (full) {
        if (equalsNoCase(writerName, kSystemWriter)) {
            addVolume(windowsVolume());
        } else {
            hr = loadFiles(component, writerName, info.fileCount, info.databaseFileCount, info.logFileCount);
            if (hr < 0)
                return hr;
        }
        for (uint32_t i = 0; i < info.dependencyCount; ++i) {
            std::shared_ptr<platform::VssWMDependency> dependency;
            hr = component->getDependency(i, dependency);
            if (hr < 0)
                return logComFailure("wMComponent->GetDependency(i, &wMDependency)", hr);
            VssComponentDependency loaded;
            loaded.load(dependency);
            dependencies.push_back(loaded);
        }
        for (const auto* list : {&files, &databaseFiles, &logFiles})
            for (const VssFileDescriptor& descriptor : *list)
                addVolume(descriptor.volume);
    }
    loadState = full ? 2 : 1;
    return 0;
}

int32_t VssWriterComponent::loadFiles(const std::shared_ptr<platform::VssWMComponent>& component,
                                      const std::string& writerName, uint32_t fileCount, uint32_t databaseCount,
                                      uint32_t logCount)
{
    using Getter = int32_t (platform::VssWMComponent::*)(uint32_t, std::shared_ptr<platform::VssWMFiledesc>&);
    struct List {
        Getter get;
        uint32_t count;
        const char* callText;
        std::vector<VssFileDescriptor>* target;
    };
    const List lists[] = {
        {&platform::VssWMComponent::getFile, fileCount, "wMComponent->GetFile(i, &wMFDesc)", &files},
        {&platform::VssWMComponent::getDatabaseFile, databaseCount, "wMComponent->GetDatabaseFile(i, &wMFDesc)",
         &databaseFiles},
        {&platform::VssWMComponent::getDatabaseLogFile, logCount, "wMComponent->GetDatabaseLogFile(i, &wMFDesc)",
         &logFiles},
    };
    bool correctFileName = writerName == VssWriterNames::kSqlServerWriter;
    for (const List& list : lists) {
        for (uint32_t i = 0; i < list.count; ++i) {
            std::shared_ptr<platform::VssWMFiledesc> fileDesc;
            int32_t hr = ((*component).*(list.get))(i, fileDesc);
            if (hr < 0)
                return logComFailure(list.callText, hr);
            VssFileDescriptor descriptor;
            if (descriptor.load(fileDesc, correctFileName) < 0) {
                std::string file = descriptor.path + descriptor.fileSpec;
                bool smb = isSmbPath(descriptor.path);
                if (list.target == &files)
                    appendError(smb ? "file " + file + " lies on unsupported SMB share"
                                    : "underlying volume for file " + file + " not found");
                else
                    appendError(smb ? "File " + file + " of application " + name + " lies on unsupported SMB share. "
                                    : "Failed to find volume for file " + file + " of application " + name + ". ");
            }
            addFileDescriptor(*list.target, descriptor);
        }
    }
    return 0;
}

bool VssWriterComponent::isAncestorOf(const VssWriterComponent& other) const
{
    return fullPath.size() < other.fullPath.size() && other.fullPath.compare(0, fullPath.size(), fullPath) == 0 &&
           other.fullPath[fullPath.size()] == '\\';
}

void VssWriterComponent::addVolume(const std::string& volumeName)
{
    if (volumeName.empty())
        return;
    for (const std::string& known : volumes)
        if (known == volumeName)
            return;
    volumes.push_back(volumeName);
}

void VssWriterComponent::addFileDescriptor(std::vector<VssFileDescriptor>& list, const VssFileDescriptor& descriptor)
{
    for (const VssFileDescriptor& known : list)
        if (known.equals(descriptor))
            return;
    list.push_back(descriptor);
}

void VssWriterComponent::appendDependencyWriterIds(std::vector<std::string>& writerIds) const
{
    for (const VssComponentDependency& dependency : dependencies)
        writerIds.push_back(dependency.writerId);
}

std::string VssWriterComponent::makeApplicationLogicalPath(const std::string& path, const std::string& writerName) const
{
    if (writerName == VssWriterNames::kExchangeWriter || writerName == VssWriterNames::kExchangeReplicaWriter)
        return std::string();
    return path;
}

void VssWriterComponent::appendError(const std::string& text)
{
    if (!errors.empty())
        errors += ", ";
    errors += text;
}
