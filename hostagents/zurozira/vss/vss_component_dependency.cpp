/*
 * Copies what identifies a writer's dependency out of the VSS interface into plain strings, which
 * stay usable after the interface is released.
 */
#include "hostagents/zurozira/vss/vss_component_dependency.h"

#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/zurozira/vss/com_call_log.h"

int32_t VssComponentDependency::load(const std::shared_ptr<platform::VssWMDependency>& dependency)
{
    GUID id{};
    std::wstring name, path;
    int32_t hr = dependency->getWriterId(id);
    // Only negative results are failures: a positive success code such as S_FALSE (1) goes on to
    // the next getter.
    if (hr < 0)
        return logComFailure("wMDependency->GetWriterId(&writerId)", hr);
    hr = dependency->getComponentName(name);
    if (hr < 0)
        return logComFailure("wMDependency->GetComponentName(&compName)", hr);
    hr = dependency->getLogicalPath(path);
    if (hr < 0)
        return logComFailure("wMDependency->GetLogicalPath(&compLogicalPath)", hr);
    writerId = platform::guidText(id);
    componentName = vssText(name);
    logicalPath = vssText(path);
    return 0;
}
