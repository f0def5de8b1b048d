// What the pre-flight checks ask the ASM instance: the databases that use a disk group and the disks a rebalance may
// take. Each question is a statement of its own, run like the other generated ASM statements; the rows carry a tag
// so that nothing else SQL*Plus prints is taken for one.
#include "hostagents/zurozira/oracle/asm_instance.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_sql_text.h"
#include "rux/common/utils/string_utils.h"

#include <cstdlib>
#include <sstream>

namespace {

constexpr const char* kPreflightRowTag = "TAL_SEPARATOR_TAG=";

// The tagged rows of an output, without their tag.
std::vector<std::string> taggedRows(const std::string& output)
{
    std::vector<std::string> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        line = trimSpace(line);
        if (line.rfind(kPreflightRowTag, 0) == 0)
            rows.push_back(line.substr(std::string(kPreflightRowTag).size()));
    }
    return rows;
}

} // namespace

int32_t ASMInstance::getDiskgroupClients(const std::string& diskgroup, std::vector<std::string>& databases)
{
    const char* self = "ASMInstance::getDiskgroupClients";
    if (!isAsmName(diskgroup)) {
        LOG_WARN("%s: refusing the disk group name '%s'", self, diskgroup);
        return -1;
    }
    const std::string statement = "select 'TAL_SEPARATOR_TAG=' || c.db_name\nfrom v$asm_client c, v$asm_diskgroup g\n"
                                  "where c.group_number = g.group_number\nand g.name = upper(" +
                                  asm_sql::literal(diskgroup) + ");";
    int32_t status = -1;
    std::string output;
    if (!runStatementFile(self, "asmDiskgroupClients_" + diskgroup, statement, status, output) || status != 0) {
        LOG_WARN("%s: unable to list the clients of %s: %s", self, diskgroup, output);
        return -1;
    }
    for (const std::string& row : taggedRows(output))
        if (!row.empty())
            databases.push_back(row);
    return 0;
}

int32_t ASMInstance::getRebalanceCandidates(std::vector<DiskCandidate>& disks)
{
    const char* self = "ASMInstance::getRebalanceCandidates";
    const std::string statement = "select 'TAL_SEPARATOR_TAG=' || upper(header_status) || ':' || os_mb || ':' || path\n"
                                  "from v$asm_disk\nwhere upper(header_status) in ('CANDIDATE', 'PROVISIONED', "
                                  "'FORMER');";
    int32_t status = -1;
    std::string output;
    if (!runStatementFile(self, "asmRebalanceCandidates", statement, status, output) || status != 0) {
        LOG_WARN("%s: unable to list the candidate disks: %s", self, output);
        return -1;
    }
    for (const std::string& row : taggedRows(output)) {
        // <header status>:<os_mb>:<path>; the path last, as it may hold ":" itself.
        const size_t first = row.find(':');
        const size_t second = first == std::string::npos ? first : row.find(':', first + 1);
        if (second == std::string::npos || second + 1 == row.size())
            continue;
        DiskCandidate disk;
        disk.headerStatus = row.substr(0, first);
        disk.osMb = std::strtoull(row.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
        disk.path = row.substr(second + 1);
        disks.push_back(disk);
    }
    return 0;
}
