/*
 * Turns an MSCluster_Resource object into an observation of where a SQL Server or virtual-machine
 * resource runs, and converts observations to and from log lines. fromClusterResource fills a
 * ResourceInfo from WMI and leaves `time` to its caller. write() puts the observation into text
 * and read() parses that text by field position, so the two must change together. matches() tells
 * whether an observation belongs to a given application.
 */
#include "hostagents/zurozira/cluster/cluster_resource_moves.h"

#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/common/file_time_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <cstdint>
#include <vector>

namespace {

// The provider's own number for online; ResourceInfo::kOnline is 0, so the two are not
// interchangeable.
constexpr uint32_t kClusterResourceOnline = 2;

const char* typeText(int32_t type)
{
    switch (type) {
    case ResourceInfo::kVirtualMachineResource: return "VM";
    case ResourceInfo::kSqlServerResource: return "SQL";
    default: return "unknown";
    }
}

const char* stateText(int32_t state)
{
    switch (state) {
    case ResourceInfo::kOnline: return "online";
    case ResourceInfo::kOffline: return "offline";
    default: return "unknown";
    }
}

// Accepts digits only, without sign or blanks, and leaves `value` untouched on failure.
// UINT64_MAX, 18446744073709551615, has 20 digits, hence the length limit.
bool readDecimal(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, because the product could wrap: after 1844674407370955161 a 5
        // still fits, a 6 is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// The first node the resource is active on, for a resource whose owner node is not given.
std::string activeNodeOf(WmiRequestor& requestor, const std::string& resourceName)
{
    std::shared_ptr<WmiEnumerator> nodes = requestor.associatorsOf(
        clusterResourcePath(resourceName), "MSCluster_NodeToActiveResource", "", "", "", "", "");
    if (!nodes)
        return std::string();
    while (std::shared_ptr<WmiInstance> node = nodes->next(-1)) {
        std::string name = node->getStringProperty("Name");
        if (!name.empty())
            return name;
    }
    return std::string();
}

} // namespace

bool ResourceInfo::fromClusterResource(WmiRequestor& requestor, const WmiInstance& resource)
{
    const std::string typeName = resource.getStringProperty("Type");
    if (typeName.empty())
        return false;
    if (typeName == "Virtual Machine" || typeName == "Virtual Machine Configuration")
        type = kVirtualMachineResource;
    else if (typeName == "SQL Server")
        type = kSqlServerResource;
    else
        type = kOtherResource;
    // Every state but online, such as pending or failed, is recorded as offline.
    state = resource.getUInt32Property("State") == kClusterResourceOnline ? kOnline : kOffline;
    // A node set by the caller wins, so an object used again must have its node cleared first.
    if (node.empty())
        node = resource.getStringProperty("OwnerNode");
    if (node.empty())
        node = activeNodeOf(requestor, resource.getStringProperty("Name"));
    if (type == kVirtualMachineResource)
        appName = resource.getObjectStringProperty("PrivateProperties", "VmID");
    else if (type == kSqlServerResource)
        appName = resource.getObjectStringProperty("PrivateProperties", "VirtualServerName") + "\\" +
                  resource.getObjectStringProperty("PrivateProperties", "InstanceName");
    return true;
}

bool ResourceInfo::matches(const std::string& name) const
{
    if (equalsNoCase(appName, name))
        return true;
    // So "SQLVS" finds "SQLVS\MSSQLSERVER" but not "SQLVS\INST1".
    return type == kSqlServerResource &&
           (equalsNoCase(appName, name + "\\MSSQLSERVER") || equalsNoCase(appName, name + "\\DEFAULT"));
}

std::string ResourceInfo::write() const
{
    return std::to_string(time) + " [" + fileTimeToLocalString(time) + "]: " + typeText(type) + " " + stateText(state) +
           " " + appName + " " + node;
}

ResourceInfo ResourceInfo::read(const std::string& line)
{
    // Runs of blanks separate like one; the local time holds one blank, so a well-formed line has seven fields
    // (the last one empty when the node is).
    const std::vector<std::string> fields = tokenize(line, ' ', kTokenizeMergeSeparators);
    ResourceInfo info;
    // A line splits into the number, "[date", "clock]:", type, state, appName and node, hence the
    // indexes 3 to 6. A blank inside a name makes an eighth field, and the line is refused.
    if (fields.size() != 7 || !readDecimal(fields[0], info.time))
        return ResourceInfo();
    info.type = fields[3] == "VM" ? kVirtualMachineResource : fields[3] == "SQL" ? kSqlServerResource : kOtherResource;
    info.state = fields[4] == "online" ? kOnline : kOffline;
    info.appName = fields[5];
    info.node = fields[6];
    return info;
}
