/*
 * Keeps one record per database with what a later process needs to reconnect, and uses the records
 * left over to take databases out of hot-backup mode. The save step writes the fields that
 * recordedInstance later reads under the same keys, so a key must change in both places. The
 * recovery rebuilds an instance from each record, runs the end command through RMANProxy, and
 * removes the record only after that succeeded.
 */
#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/record_files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include <memory>

namespace {

constexpr const char* kHotBackupFolder = "oracle_hot_backup";
constexpr const char* kHotBackupSelf = "OracleHotBackupRecord";

// The instance the record names, connected as its job connected.
std::shared_ptr<OracleInstance> recordedInstance(const std::string& sid, const RecordFiles::Fields& fields)
{
    const auto value = [&fields](const char* key) { return RecordFiles::valueOf(fields, key); };
    // The record's name serves as the instance name, matching getName() in save. The password is
    // stored in protected form and is turned back just for this object.
    auto instance = std::make_shared<OracleInstance>(sid, value("user"), decryptString(value("password")),
                                                     value("role"), value("listener"));
    // Only the text "1" means operating system authentication; any other value selects database
    // authentication.
    instance->osAuthentication = value("osauth") == "1";
    // The constructor takes neither of these names. Without them the connect argument would fall
    // back to the record's name, which may not be the service the job connected to.
    instance->setInstanceName(value("instance"));
    instance->setServiceName(value("service"));
    return instance;
}

bool endHotBackupOf(const std::string& sid, const RecordFiles::Fields& fields)
{
    const std::shared_ptr<OracleInstance> instance = recordedInstance(sid, fields);
    const std::string logPath = OracleUtil::getRmanLogPath(sid);
    OracleUtil::touchLogFile(logPath);
    RMANProxy proxy(instance, std::make_shared<RmanBackupOptions>(1, std::string(), std::string(), logPath));
    std::string output;
    // A false result tells the caller to keep the record, as it is what makes the next start try
    // again.
    if (const int32_t code = proxy.endHotBackup(output); code != 0) {
        LOG_WARN("OracleHotBackupRecord: %s, left in hot-backup mode by a job of an earlier run, stays so: exit code "
                 "%d, %s; the next start tries again",
                 sid, code, output);
        return false;
    }
    return true;
}

} // namespace

namespace OracleHotBackupRecord {

bool save(const OracleInstance& instance)
{
    std::string user;
    std::string password;
    instance.getCredentials(user, password);
    // An empty password is stored as empty text instead of being encrypted, so operating system
    // log-on leaves a recognisable blank.
    return RecordFiles::write(kHotBackupSelf, kHotBackupFolder, instance.getName(),
                              {{"user", user},
                               {"password", password.empty() ? std::string() : encryptString(password)},
                               {"role", instance.getUserRole()},
                               {"listener", instance.getNamedListener()},
                               {"instance", instance.getInstanceName()},
                               {"service", instance.getServiceName()},
                               {"osauth", instance.osAuthentication ? "1" : "0"}});
}

void remove(const std::string& sid) { RecordFiles::remove(kHotBackupFolder, sid); }

void endLeftBehind()
{
    for (const std::string& sid : RecordFiles::names(kHotBackupFolder)) {
        RecordFiles::Fields fields;
        // The end command runs only if the record could be read. Either failure skips to the next
        // database and leaves this record and its credential files in place.
        if (!RecordFiles::read(kHotBackupFolder, sid, fields) || !endHotBackupOf(sid, fields))
            continue;
        // The record goes last. If the agent ends between these steps, the record is still there
        // and the next start repeats them.
        OracleJobRecord::removeCredentials(sid, "dp");
        OracleJobRecord::removeCredentials(sid, "cp");
        remove(sid);
        LOG_INFO("OracleHotBackupRecord: ended the hot-backup mode of %s and removed its credential files, left by "
                 "a job of an earlier run that ended with the agent",
                 sid);
    }
}

} // namespace OracleHotBackupRecord
