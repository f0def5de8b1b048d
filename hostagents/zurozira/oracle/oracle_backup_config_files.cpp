/*
 * Produces the files an Oracle backup carries with it: the metadata as XML and, where the database
 * has any, a catalog of its read-only datafiles. Both are temporary streams handed to the caller's
 * table under their file names, and the table owns them from then on. The metadata file is
 * required and its failure ends the call, while a missing catalog does not change the result.
 */
#include "hostagents/zurozira/oracle/oracle_backup_config_files.h"

#include "hostagents/platform/private_temp_file.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_backup_identity.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>

namespace {

// The table owns its streams: one it held under the name is closed, not left open without an owner.
void putOracleConfigFile(ConfigFileTable& files, const std::string& name, FILE* stream)
{
    // A new name starts with a null slot, so nothing is closed. Putting the same stream in again
    // must not close it, hence the comparison.
    FILE*& slot = files[name];
    if (slot && slot != stream)
        std::fclose(slot);
    slot = stream;
}

// A query can report success and still print an error; without this test the error text would be
// stored as a list of datafiles.
bool holdsOracleError(const std::string& output)
{
    return output.find("ORA-") != std::string::npos || output.find("SP2-") != std::string::npos;
}

} // namespace

void joinTokens(const std::string& text, const std::string& separator, std::string& out)
{
    bool first = true;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos)
            end = text.size();
        // Blanks in a row give an empty span here, so "a  b" joined with "," becomes "a,b" and not
        // "a,,b".
        if (end > begin) {
            if (!first)
                out += separator;
            out.append(text, begin, end - begin);
            first = false;
        }
        begin = end + 1;
    }
}

bool isEnabledStatus(const std::string& status) { return equalsNoCase(status, "enabled"); }

int32_t OracleBackupMgr::getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable& files)
{
    LOG_INFO("OracleBackupMgr.getBackupConfigFiles_Impl: generating Oracle backup configuration files ");
    if (!metadata_)
        return fail(-1, "Oracle backup metadata is missing");
    // The tag, identity, recovery destination and tracking flag must be in place before toXml
    // below takes its snapshot of the metadata.
    metadata_->rmanTag = getRmanTag();
    recordDatabaseIdentity(*instance_, *metadata_);
    metadata_->recoveryFileDest = instance_->getRecoveryFileDest();
    metadata_->bct = isEnabledStatus(instance_->getBctStatus());

    const std::string name = getRmanTag() + "_rman.conf";
    std::string text;
    metadata_->toXml(text);
    if (text.empty())
        return fail(-1, "The Oracle backup metadata of " + name + " is empty");
    FILE* stream = platform::temporaryFileStreamHolding(text);
    if (!stream)
        return fail(-1, "Failed to create " + name);
    putOracleConfigFile(files, name, stream);
    LOG_INFO("OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle backup configuration files completed.");

    const std::string application = instance_->getName();
    // Credentials are stored for the span of the query alone. No return lies between here and
    // removeCredentials, so a failed query or catalog still gets them removed.
    OracleJobRecord::storeCredentials(metadata_->password, application, "dp");
    std::string output;
    if (instance_->queryReadonlyDatafiles(output) == 0 && !output.empty() && !holdsOracleError(output)) {
        std::string list;
        joinTokens(output, ",", list);
        if (FILE* catalog = platform::temporaryFileStreamHolding(list)) {
            putOracleConfigFile(files, application + "_datafiles_readonly_catalog.conf", catalog);
            LOG_INFO("OracleBackupMgr: getBackupConfigFiles_Impl: generating Oracle READONLY datafile catalog. ");
        }
    }
    OracleJobRecord::removeCredentials(application, "dp");
    return 0;
}
