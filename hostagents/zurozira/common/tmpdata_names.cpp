#include "hostagents/zurozira/common/tmpdata_names.h"

#include "hostagents/zurozira/common/plain_name.h"
#include "rux/common/utils/string_utils.h"

namespace {

// Each is made by its owner: the disk manager's record of every job's holds (JobMountRecord::kFolder), the Oracle
// jobs' and hot-backup records, the clone record, and the folders of the diskpart, sqlcmd and ASM scripts.
const char* const kAgentEntries[] = {"job_mounts", "oracle_job", "oracle_hot_backup", "oracle_app_clones",
                                     "diskpart",   "sqlcmd",     "asm"};

} // namespace

bool isAgentTmpDataName(const std::string& name)
{
    for (const char* entry : kAgentEntries)
        if (equalsNoCase(name, entry))
            return true;
    return false;
}

bool isJobFolderName(const std::string& name) { return isPlainName(name) && !isAgentTmpDataName(name); }
