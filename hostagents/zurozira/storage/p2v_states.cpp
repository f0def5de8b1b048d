/*
 * Carries out the conversion of a physical host, the clean-up after it and the check before it.
 * Convert2Vm and Convert2VmCleanup take the values out of the parsed request and pass them to the
 * services through runOnEveryService, whose result they return. ValidateP2V runs the collection
 * script itself, waits for it and turns its exit code and results file into a result code. Its
 * step() leaves the judged results in resultXml_, from which addReplyContent() builds part of the
 * reply, so step() has to run first.
 */
#include "hostagents/zurozira/storage/p2v_states.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/collect_script_run.h"
#include "hostagents/zurozira/common/path_component.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/storage/p2v_validation_results.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include <memory>

namespace {

constexpr const char* kConvertMethod = "Convert2Vm::convert2Vm";
constexpr const char* kCleanupMethod = "Convert2VmCleanup::convert2Vm";
constexpr const char* kValidateMethod = "ValidateP2V::validateP2V";
constexpr const char* kApplications = "applications";
constexpr const char* kVmInformation = "vminformation";
constexpr const char* kErrorMessage = "errormessage";
// Must be the name under which the script writes its results, as step() both removes and reads the
// file by it.
constexpr const char* kResultsFile = "source.xml";

// The child element as one line with its XML declaration; empty when the request has none.
std::string serialisedChild(XmlCommand& request, const char* name)
{
    XmlCommand* child = request.findChild(name);
    return child != nullptr ? child->toXml(false) : std::string();
}

} // namespace

Convert2Vm::Convert2Vm(StorageMgmtController& controller)
    : StorageMgmtState(controller, 14, "Convert2Vm: Sending XML response to the client: %s ")
{}

int Convert2Vm::step()
{
    LOG_INFO("Convert2Vm: converting 2vm using script");
    heartbeatAtOnce();
    StorageMgmtController& job = storageController();
    std::unique_ptr<XmlCommand> request = parsedStorageRequest(job, kConvertMethod);
    if (!request)
        return kErrorUnparsable;

    // One attribute the request must carry, the log line for its absence, and the value once read.
    // Each line has one "%s", for the method name.
    struct Required {
        const char* name;
        const char* missingLine;
        std::string value;
    };
    // The order is part of the code: the service call below picks the values by index, 0 for the
    // platform up to 3 for the repository URL. A new entry belongs at the end.
    Required required[] = {
        {StorageMgmtNames::kTargetPlatform, "%s: Target platform not provided", {}},
        {StorageMgmtNames::kSourceType, "%s: Source Type not provided", {}},
        {StorageMgmtNames::kApplianceIp, "%s: Appliance IP not provided", {}},
        {StorageMgmtNames::kReposBaseUrl, "%s: Repository Base URL not provided", {}},
    };
    // Stops at the first missing value, so only that one is logged, and an attribute that is
    // present but empty counts as missing.
    for (Required& value : required) {
        value.value = request->getAttribute(value.name);
        if (value.value.empty()) {
            LOG_WARN(value.missingLine, kConvertMethod);
            return kErrorUnparsable;
        }
    }
    // Optional, unlike the values above: it is passed on without a check.
    const std::string opaqueOptions = request->getAttribute(StorageMgmtNames::kOpaqueOptions);
    // Checked on the element itself, so an "applications" element without content is still
    // accepted.
    if (request->findChild(kApplications) == nullptr) {
        LOG_WARN("%s: Mounted map not provided", kConvertMethod);
        return kErrorUnparsable;
    }
    const std::string mountMap = serialisedChild(*request, kApplications);
    LOG_WARN("%s: mountMap %s", kConvertMethod, mountMap);
    // Empty when the request has no such element, which does not stop the conversion.
    const std::string vmInformation = serialisedChild(*request, kVmInformation);

    return runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.convert2Vm(started, mountMap, required[0].value, required[1].value, required[2].value,
                                      required[3].value, opaqueOptions, vmInformation);
        },
        "Convert2Vm::convert2Vm: Failed to convert2vm, err %d", false, !job.isSendHeartBeat());
}

Convert2VmCleanup::Convert2VmCleanup(StorageMgmtController& controller)
    : StorageMgmtState(controller, 18, "Convert2VmCleanup: Sending XML response to the client: %s ")
{}

// Only a request that cannot be parsed is refused, with the code that Convert2Vm uses. The values
// go to the services unchecked, so an incomplete request can still clean up.
int Convert2VmCleanup::step()
{
    LOG_INFO("Convert2VmCleanup: Cleaning up convert2Vm using script");
    heartbeatAtOnce();
    StorageMgmtController& job = storageController();
    std::unique_ptr<XmlCommand> request = parsedStorageRequest(job, kCleanupMethod);
    if (!request)
        return Convert2Vm::kErrorUnparsable;
    const std::string targetPlatform = request->getAttribute(StorageMgmtNames::kTargetPlatform);
    const std::string sourceType = request->getAttribute(StorageMgmtNames::kSourceType);
    const std::string vmInformation = serialisedChild(*request, kVmInformation);
    return runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.convert2VmCleanup(started, targetPlatform, sourceType, vmInformation);
        },
        "Convert2VmCleanup::convert2Vm: Failed to convert2vm, err %d", false, !job.isSendHeartBeat());
}

ValidateP2V::ValidateP2V(StorageMgmtController& controller)
    : StorageMgmtState(controller, 15, "ValidateP2V: Sending XML response to the client: %s ")
{}

int ValidateP2V::step()
{
    LOG_INFO("ValidateP2V: validating P2V");
    // Drops the results of an earlier run, which would otherwise go into the reply when this one
    // ends before judging any.
    resultXml_.clear();
    // The request only has to parse; none of its values is used, so the parsed object is dropped
    // at once.
    if (!parsedStorageRequest(storageController(), kValidateMethod))
        return kErrorUnparsable;

    const std::string logFolder = InstallationPaths::instance()->logDir;
    // A folder that cannot be made shows as a script that could not write its results.
    createDirectories(logFolder);
    // Only a results file this run wrote may be judged.
    std::string results = logFolder;
    appendPathComponent(results, kResultsFile);
    platform::FileStatus status;
    // An old file that cannot be removed ends the check before the script starts, because it could
    // not be told from a new one afterwards.
    if (platform::files().getStatus(results, status, false) && !platform::files().unlink(results)) {
        LOG_WARN("%s: Failed to remove the results file %s of an earlier run", kValidateMethod, results);
        return p2v_validation::kScriptFailed;
    }

    CollectScriptRun run(CollectScriptRun::installedScript(), logFolder);
    const CollectScriptRun::Outcome outcome = run.wait(kValidateMethod, kScriptLimit);
    // Without a started script there is neither an exit code nor a results file to look at.
    if (outcome == CollectScriptRun::kNotStarted || outcome == CollectScriptRun::kStartFailed)
        return p2v_validation::kScriptFailed;
    // wait() gives up after kScriptLimit, 3600 seconds, with the script still running, so it is
    // terminated here before the state answers.
    if (outcome == CollectScriptRun::kTimedOut) {
        LOG_WARN("%s - collect script %s timedout. Terminating pid=%u\n", kValidateMethod, run.quotedScript(),
                 static_cast<unsigned>(run.pid()));
        run.terminate();
        return p2v_validation::kScriptFailed;
    }
    const int exitCode = run.exitCode();
    LOG_INFO("%s - collect script %s completed successfully. Exit code: %d\n", kValidateMethod, run.quotedScript(),
             exitCode);
    LOG_TRACE("%s - collect script %s returned: %s", kValidateMethod, run.quotedScript(), run.output());
    // A clean exit passes without reading the file, so resultXml_ stays empty and the reply gets
    // no "errormessage".
    if (exitCode == 0)
        return 0;
    // Codes 3 and 4 leave the decision to the results file; 1, for example, fails without a look
    // at it.
    if (exitCode != 3 && exitCode != 4)
        return p2v_validation::kScriptFailed;

    std::string document;
    if (readFile(results, document) != 0) {
        LOG_WARN("%s: Failed to read file %s", kValidateMethod, results);
        return p2v_validation::kScriptFailed;
    }
    // Fills resultXml_ with the last results element it reads, even when it finds nothing to
    // object to. A run with exit code 3 can therefore pass with 0 and still send its results
    // along.
    return p2v_validation::judgeResults(document, resultXml_);
}

// The code is ignored: what counts is whether step() stored any results.
void ValidateP2V::addReplyContent(XmlCommand& reply, int)
{
    if (resultXml_.empty())
        return;
    auto* message = new XmlCommand(kErrorMessage);
    // The stored text is parsed back into an element, so the reply carries it as nested XML and
    // not as escaped text.
    message->addChild(XmlCommand::create(resultXml_));
    reply.addChild(message);
}
