#pragma once
// One component of a writer: its identity, flags and file lists from the writer's metadata (IVssWMComponent), or
// its name, path and type from a backup-components document (IVssComponent), and what selection and gathering
// mark on it.
#include "hostagents/zurozira/vss/vss_component_dependency.h"
#include "hostagents/zurozira/vss/vss_file_descriptor.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform {
class VssComponent;
class VssWMComponent;
} // namespace platform

// Component names ordered and compared with A to Z folded (the C run-time's case-insensitive order).
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using ComponentNameSet = std::set<std::string, NoCaseLess>;

// The text with a backslash at its end (a single backslash for the empty text).
std::string withTrailingBackslash(const std::string& text);

class VssWriterComponent {
public:
    VssWriterComponent() = default;
    virtual ~VssWriterComponent() = default;
    VssWriterComponent(const VssWriterComponent&) = default;
    VssWriterComponent& operator=(const VssWriterComponent&) = default;

    // Fills name, logical path and type from a backup-components document; the component is then not excluded.
    virtual int32_t loadFromBackupComponent(const std::shared_ptr<platform::VssComponent>& component,
                                            const std::string& writerName);
    // 0 accepted, 1 (S_FALSE) not among the wanted names, E_FAIL for the Hyper-V writer's "Initial Store" without a
    // logical path, or the failing HRESULT. `full` reads the files and dependencies too.
    virtual int32_t load(const std::shared_ptr<platform::VssWMComponent>& component, bool full,
                         const std::string& writerName, const ComponentNameSet& wantedComponents);
    // This component's full path is a proper prefix of the other's, ending where the other has a backslash.
    virtual bool isAncestorOf(const VssWriterComponent& other) const;
    virtual void addVolume(const std::string& volumeName);
    virtual void addFileDescriptor(std::vector<VssFileDescriptor>& list, const VssFileDescriptor& descriptor);
    virtual const std::vector<std::string>& getVolumes() const { return volumes; }
    virtual void appendDependencyWriterIds(std::vector<std::string>& writerIds) const;
    virtual std::string makeApplicationLogicalPath(const std::string& path, const std::string& writerName) const;
    virtual void appendError(const std::string& text);

    std::string name;
    std::string caption;
    std::string logicalPath;
    std::string fullPath;
    std::string applicationLogicalPath;
    bool isTopLevel = false;
    bool isExcluded = true;
    int32_t componentType = 0;
    bool isSelectable = false;
    bool isSelectableForRestore = false;
    bool notifyOnBackupComplete = false;
    bool hasDependentAncestor = false;
    bool hasResolvedDependency = false;
    bool hasDuplicateCaption = false;
    std::vector<VssFileDescriptor> files;
    std::vector<VssFileDescriptor> databaseFiles;
    std::vector<VssFileDescriptor> logFiles;
    std::vector<VssComponentDependency> dependencies;
    std::vector<std::string> volumes;
    int32_t loadState = 0;
    std::string errors;

private:
    void setPaths(const std::string& writerName);
    int32_t loadFiles(const std::shared_ptr<platform::VssWMComponent>& component, const std::string& writerName,
                      uint32_t fileCount, uint32_t databaseCount, uint32_t logCount);
};
