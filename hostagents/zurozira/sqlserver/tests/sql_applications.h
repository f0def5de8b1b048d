#pragma once
// The SQL Server databases of a request as the tests make them: one logical component whose physical components
// are the given files, each a folder and a file specification.
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sqlserver_testing {

inline std::shared_ptr<VssApplication> sqlApplication(const std::string& name, const std::string& path,
                                                      const std::string& fullPath,
                                                      const std::vector<std::pair<std::string, std::string>>& files,
                                                      const std::string& type = "SqlServerWriter")
{
    auto application = std::make_shared<VssApplication>(name, name, type, "SQLServer", path, fullPath);
    auto logical = std::make_shared<LogicalComponent>(name, name, type, "", 0, 0);
    for (const auto& [folder, spec] : files) {
        auto fileSet = std::make_shared<FilesetDesc>(folder, spec.c_str(), false, false);
        logical->addPhysicalComponent(
            std::make_shared<PhysicalComponent>(spec, spec, "VSS Application Data File", "", 0, 0, fileSet));
    }
    application->addLogicalComponent(logical);
    return application;
}

} // namespace sqlserver_testing
