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
    auto instance = std::make_shared<OracleInstance>(sid, value("user"), decryptString(value("password")),
                                                     value("role"), value("listener"));
    instance->osAuthentication = value("osauth") == "1";
    instance->setInstanceName(value("instance"));
    instance->setServiceName(value("service"));
    return instance;
}

enum class HotBackupEnd { kEnded, kNotInMode, kFailed };

HotBackupEnd endHotBackupOf(const std::string& sid, const RecordFiles::Fields& fields)
{
    const std::shared_ptr<OracleInstance> instance = recordedInstance(sid, fields);
    const std::string logPath = OracleUtil::getRmanLogPath(sid);
    OracleUtil::touchLogFile(logPath);
    RMANProxy proxy(instance, std::make_shared<RmanBackupOptions>(1, std::string(), std::string(), logPath));
    std::string output;
    const int32_t code = proxy.endHotBackup(output);
    if (code == 0)
        return HotBackupEnd::kEnded;
    // None of the datafiles is in backup: the mode the record was kept for is over already.
    if (output.find("ORA-01142") != std::string::npos) {
        LOG_INFO("OracleHotBackupRecord: %s, left in hot-backup mode by a job of an earlier run, is no longer in that "
                 "mode (ended otherwise since: %s); its record goes",
                 sid, output);
        return HotBackupEnd::kNotInMode;
    }
    LOG_WARN("OracleHotBackupRecord: %s, left in hot-backup mode by a job of an earlier run, stays so: exit code "
             "%d, %s; the next start tries again",
             sid, code, output);
    return HotBackupEnd::kFailed;
}

} // namespace

namespace OracleHotBackupRecord {

bool save(const OracleInstance& instance)
{
    std::string user;
    std::string password;
    instance.getCredentials(user, password);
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

std::vector<std::string> leftBehind() { return RecordFiles::names(kHotBackupFolder); }

void endLeftBehind(const std::string& sid)
{
    RecordFiles::Fields fields;
    if (!RecordFiles::read(kHotBackupFolder, sid, fields))
        return;
    const HotBackupEnd end = endHotBackupOf(sid, fields);
    if (end == HotBackupEnd::kFailed)
        return;
    OracleJobRecord::removeCredentials(sid, "dp");
    OracleJobRecord::removeCredentials(sid, "cp");
    remove(sid);
    if (end == HotBackupEnd::kEnded)
        LOG_INFO("OracleHotBackupRecord: ended the hot-backup mode of %s and removed its credential files, left by "
                 "a job of an earlier run that ended with the agent",
                 sid);
    else
        LOG_INFO("OracleHotBackupRecord: removed the record and the credential files of %s, left by a job of an "
                 "earlier run that ended with the agent",
                 sid);
}

} // namespace OracleHotBackupRecord
