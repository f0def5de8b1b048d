// What the disk manager asks of the failover cluster: which disks are its disk resources and which drive letters
// its disk partitions hold (they may be online on another node).
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kClusterNamespace = "root\\MSCluster";
constexpr int kEnumerationRetries = 4;
constexpr int32_t kPartitionStyleMbr = 0;
constexpr int32_t kPartitionStyleGpt = 1;

std::string withoutBraces(std::string text)
{
    if (!text.empty() && text.front() == '{')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    return text;
}

} // namespace

void OsdepVdsManager::enumerateClusterDiskPartitions(std::vector<std::string>& paths)
{
    WmiRequestor requestor(kClusterNamespace, "", "");
    if (!requestor.connect())
        return; // not a cluster node, or the cluster service is down; the requestor has logged why
    std::shared_ptr<WmiEnumerator> enumerator =
        requestor.enumerateInstances("MSCluster_DiskPartition", kEnumerationRetries);
    if (!enumerator)
        return;
    while (std::shared_ptr<WmiInstance> partition = enumerator->next(platform::WBEM_INFINITE)) {
        try {
            std::string path = partition->getStringProperty("Path");
            if (!path.empty())
                paths.push_back(path);
        } catch (const ComError& error) {
            LOG_WARN("enumerateClusterDiskPartitions - a partition's Path is not text: %s\n", error.what());
        }
    }
}

bool OsdepVdsManager::isClusterDisk(const std::string& diskName)
{
    int32_t style = 0;
    uint32_t signature = 0;
    std::string gptId;
    int result = getLunLayoutInformation(diskName, style, signature, gptId);
    if (result != 0) {
        LOG_INFO("isClusterDisk - getLunLayoutInformation failed for disk %s, error ^%d\n", diskName, result);
        return false;
    }
    WmiRequestor requestor(kClusterNamespace, "", "");
    if (!requestor.connect())
        return false;
    std::shared_ptr<WmiEnumerator> enumerator = requestor.enumerateInstances("MSCluster_Disk", kEnumerationRetries);
    if (!enumerator)
        return false;
    while (std::shared_ptr<WmiInstance> disk = enumerator->next(platform::WBEM_INFINITE)) {
        try {
            if (style == kPartitionStyleMbr && signature != 0 && disk->getUInt32Property("Signature") == signature)
                return true;
            if (style == kPartitionStyleGpt && !gptId.empty() &&
                equalsNoCase(withoutBraces(disk->getStringProperty("GptGuid")), withoutBraces(gptId)))
                return true;
        } catch (const ComError& error) {
            LOG_WARN("isClusterDisk - a cluster disk's identifier is not text: %s\n", error.what());
        }
    }
    return false;
}
