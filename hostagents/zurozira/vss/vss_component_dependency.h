#pragma once
// A component's dependency on a component of another writer (IVssWMDependency), possibly on another server.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class VssWMDependency;
}

class VssComponentDependency {
public:
    VssComponentDependency() = default;
    virtual ~VssComponentDependency() = default;
    VssComponentDependency(const VssComponentDependency&) = default;
    VssComponentDependency& operator=(const VssComponentDependency&) = default;

    // Reads the writer id, the component name and the logical path; the fields change only when all three were
    // read. 0 or the failing HRESULT.
    virtual int32_t load(const std::shared_ptr<platform::VssWMDependency>& dependency);

    std::string writerId; // GUID text
    std::string logicalPath;
    std::string componentName;
};
