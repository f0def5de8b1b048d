// The configuration files an in-band mount hands back to the appliance: for each image, the control-file creation
// script of its clone, rewritten from the clone's database and diskgroup names back to the image's own. The clone
// left its control-file trace in the job's folder; this step only reads it.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

#include <sstream>

namespace {

constexpr const char* kConfigFilesStep = "OracleRestoreService::getRestoreConfigFiles_Impl";
constexpr const char* kConfigFilesRoot = "/tal/touch";
constexpr const char* kCreateControlfile = "CREATE CONTROLFILE";

// A name that becomes one element of a path: no separator and no "..", so it cannot leave the job's folder.
bool isPlainPathElement(const std::string& name)
{
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

void replaceEvery(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The trace's CREATE CONTROLFILE statement with the image's names: the clone's SID on its first line becomes the
// database's name, and each mounted diskgroup name after it becomes its backed-up name. Comments, blank lines
// and what precedes the statement are left out.
std::string controlfileScript(const std::string& trace, const std::string& newSid, const std::string& databaseName,
                              const std::map<std::string, std::string>& mountPointMap)
{
    const std::string clone = upperCased(newSid);
    const std::string database = upperCased(databaseName);
    std::string script;
    bool inStatement = false;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.rfind("--", 0) == 0)
            continue;
        if (!inStatement) {
            if (line.rfind(kCreateControlfile, 0) != 0)
                continue;
            inStatement = true;
            if (clone != database)
                replaceEvery(line, clone, database);
        } else {
            for (const auto& [backedUp, mounted] : mountPointMap) {
                replaceEvery(line, "+" + upperCased(mounted) + "/", "+" + upperCased(backedUp) + "/");
                replaceEvery(line, "+" + upperCased(mounted) + "'", "+" + upperCased(backedUp) + "'");
            }
        }
        script += line + "\n";
    }
    return script;
}

} // namespace

int OracleRestoreService::getRestoreConfigFiles_Impl(ExecutionResult&, OpenFiles& files)
{
    const NameValueCollection provisioning = getProvisioningOptions();
    if (getOperationType() != kOperationMount || getDataMovementMode() != kInBand || provisioning.getCount() == 0)
        return 0;
    const std::string job = upperCased(OracleUtil::getJobName());
    if (!isPlainPathElement(job)) {
        LOG_WARN("%s: Failed to find configuration file directory for appaware mount\n", kConfigFilesStep);
        return 0;
    }
    const std::string folder = std::string(kConfigFilesRoot) + "/" + job + "/";
    platform::FileStatus status;
    if (!platform::files().getStatus(folder, status))
        return 0;

    for (const OracleRestoreImage& image : images_) {
        const NameValueCollection options = provisioning.getCollection(image.sid);
        std::string newSid;
        getSidFromFile(image.sid, newSid);
        if (newSid.empty())
            newSid = options.getValue("databasesid", "");
        std::shared_ptr<OracleInstance> instance;
        for (const std::shared_ptr<Application>& application : restoreTargets())
            if (!instance && application->getName() == image.sid)
                instance = std::dynamic_pointer_cast<OracleInstance>(application);
        if (!instance)
            continue;
        const std::string databaseName =
            instance->getPrimaryName().empty() ? instance->getName() : instance->getPrimaryName();
        const std::string trace = folder + "/" + newSid + "_controlfile.trace";
        std::string traceText;
        if (!isPlainPathElement(newSid) || !platform::files().readFile(trace, traceText)) {
            LOG_WARN("%s: Failed to find config file %s\n", kConfigFilesStep, trace);
            continue;
        }
        const std::string scriptPath = trace + ".sql";
        std::string script = controlfileScript(traceText, newSid, databaseName, mountPointMap_);
        std::string written;
        if (!platform::files().writeFileAtomically(scriptPath, script, 0755) ||
            !platform::files().readFile(scriptPath, written)) {
            LOG_WARN("%s: Failed to open config file %s\n", kConfigFilesStep, scriptPath);
            continue;
        }
        files.emplace(instance->getName() + "_controlfile.trace", std::make_shared<std::stringstream>(written));
    }
    return 0;
}
