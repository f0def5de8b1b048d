#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"

#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kRecordFolder = "oracle_hot_backup";

// Only a record written makes the folder: a host that never froze a database keeps its tmpdata as it was.
std::string recordFolder(bool create)
{
    InstallationPaths* paths = InstallationPaths::instance();
    return create ? paths->tmpDataPath(kRecordFolder) : paths->tmpDataDir + "\\" + kRecordFolder;
}

std::string recordPath(const std::string& sid, bool create = false) { return recordFolder(create) + "\\" + sid; }

std::map<std::string, std::string> readRecord(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const size_t equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    return values;
}

// The instance the record names, connected as its job connected.
std::shared_ptr<OracleInstance> recordedInstance(const std::string& sid, std::map<std::string, std::string>& values)
{
    auto instance = std::make_shared<OracleInstance>(sid, values["user"], decryptString(values["password"]),
                                                     values["role"], values["listener"]);
    instance->osAuthentication = values["osauth"] == "1";
    instance->setInstanceName(values["instance"]);
    instance->setServiceName(values["service"]);
    return instance;
}

bool endHotBackupOf(const std::string& sid, const std::string& text)
{
    std::map<std::string, std::string> values = readRecord(text);
    const std::shared_ptr<OracleInstance> instance = recordedInstance(sid, values);
    const std::string logPath = OracleUtil::getRmanLogPath(sid);
    OracleUtil::touchLogFile(logPath);
    RMANProxy proxy(instance, std::make_shared<RmanBackupOptions>(1, std::string(), std::string(), logPath));
    std::string output;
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
    const std::string sid = instance.getName();
    if (!isPlainName(sid)) {
        LOG_WARN("OracleHotBackupRecord: no record for '%s': not a plain name", sid);
        return false;
    }
    std::string user;
    std::string password;
    instance.getCredentials(user, password);
    const std::vector<std::pair<const char*, std::string>> fields = {
        {"user", user},
        {"password", password.empty() ? std::string() : encryptString(password)},
        {"role", instance.getUserRole()},
        {"listener", instance.getNamedListener()},
        {"instance", instance.getInstanceName()},
        {"service", instance.getServiceName()},
        {"osauth", instance.osAuthentication ? "1" : "0"}};
    std::string text;
    for (const auto& [key, value] : fields) {
        // One value per line: a value with a line break in it would read back as another key.
        if (value.find_first_of("\r\n") != std::string::npos) {
            LOG_WARN("OracleHotBackupRecord: no record for %s: its %s holds a line break", sid, key);
            return false;
        }
        text += std::string(key) + "=" + value + "\n";
    }
    if (!platform::files().writeFileAtomically(recordPath(sid, true), text, 0600)) {
        SystemError failure;
        LOG_WARN("OracleHotBackupRecord: could not write the record of %s (%s)", sid, failure);
        return false;
    }
    return true;
}

void remove(const std::string& sid)
{
    if (isPlainName(sid))
        platform::files().unlink(recordPath(sid));
}

void endLeftBehind()
{
    const std::string folder = recordFolder(false);
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(folder, entries))
        return;
    for (const platform::FolderEntry& entry : entries) {
        const std::string& sid = entry.name;
        std::string text;
        if (!entry.isRegular || !isPlainName(sid) || !platform::files().readFile(recordPath(sid), text))
            continue;
        if (!endHotBackupOf(sid, text))
            continue;
        OracleUtil::removeCredentialFile(sid, "dp");
        OracleUtil::removeCredentialFile(sid, "cp");
        remove(sid);
        LOG_INFO("OracleHotBackupRecord: ended the hot-backup mode of %s and removed its credential files, left by "
                 "a job of an earlier run that ended with the agent",
                 sid);
    }
}

} // namespace OracleHotBackupRecord
