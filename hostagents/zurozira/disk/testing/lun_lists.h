#pragma once
// LUNs and SAN ports as tests of the storage-management calls write them: by their ids alone.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/san_port_details.h"

#include <string>
#include <vector>

namespace disk_testing {

inline LunDescriptor lunWithId(const std::string& id)
{
    LunDescriptor descriptor;
    descriptor.lunId = id;
    return descriptor;
}

inline SanPortDetails sanPortNamed(const std::string& name)
{
    SanPortDetails details;
    details.setPortName(name);
    return details;
}

inline std::vector<std::string> lunIdsOf(const std::vector<LunDescriptor>& luns)
{
    std::vector<std::string> ids;
    for (const LunDescriptor& descriptor : luns)
        ids.push_back(descriptor.lunId);
    return ids;
}

} // namespace disk_testing
