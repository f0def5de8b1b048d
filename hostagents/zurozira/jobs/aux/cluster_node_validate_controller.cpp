/*
 * Decides whether this node should back up the applications a request names, and reports the
 * verdict in one reply. init reads the applications with the details their type needs; the
 * validate phase then takes them in request order, builds the validator that fits each type and
 * stops at the first one that fails. The validator's answer and messages are kept in the
 * controller, where notifyQuit picks them up for the reply before it ends the job. A later
 * application overwrites what an earlier one left, so the reply describes the last validator
 * asked, not a sum of all.
 */
#include "hostagents/zurozira/jobs/aux/cluster_node_validate_controller.h"

#include "hostagents/zurozira/cluster/cluster_node_validator.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/oracle_script_names.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/jobs/aux/oracle_rac_node_validator.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kAvailabilityGroup = "SQLServerAvailabilityGroup";
constexpr const char* kOracle = "Oracle";

// An availability group counts as SQL Server too: both types need a path and get the same
// validator, which is told the exact type.
bool isSqlServerType(const std::string& type)
{
    return type == VssWriterNames::kSqlServerWriter || type == kAvailabilityGroup;
}

bool isExchangeType(const std::string& type)
{
    return type == VssWriterNames::kExchangeWriter || type == VssWriterNames::kExchangeReplicaWriter;
}

const char* clusterNodeValidateInitErrorText(int code)
{
    switch (code) {
    case ClusterNodeValidateController::kErrorInvalidXml: return "Invalid XML syntax";
    case ClusterNodeValidateController::kErrorMissingName: return "Missing application name";
    case ClusterNodeValidateController::kErrorMissingType: return "Missing application type";
    case ClusterNodeValidateController::kErrorMissingOptions: return "Missing application policy options";
    case ClusterNodeValidateController::kErrorMissingPath: return "Missing application path";
    default: return "Unknown error from ClusterNodeValidateController::init";
    }
}

// The lookup's return value is dropped: when it writes nothing, the caller gets an empty string
// and has to test for that.
std::string optionValue(const std::string& options, const char* key)
{
    std::string value;
    getOptionValue(options, key, value);
    return value;
}

} // namespace

// What is required depends on the type: SQL Server types need a path, Oracle needs policy options,
// and Exchange needs only name and type. A type this agent cannot validate passes here and is
// turned down later by validateNode, so it leads to a "failed" reply and not to a refused request.
int AppInput::parse(const XmlCommand& element)
{
    name_ = element.getAttribute("name");
    if (name_.empty()) {
        LOG_WARN("ClusterNodeValidateController: appName attr missing");
        return ClusterNodeValidateController::kErrorMissingName;
    }
    type_ = element.getAttribute("type");
    if (type_.empty()) {
        LOG_WARN("ClusterNodeValidateController: apptype attr missing");
        return ClusterNodeValidateController::kErrorMissingType;
    }
    // The path is read for these types only; for others getPath stays empty even if the request
    // carries one.
    if (isSqlServerType(type_)) {
        path_ = element.getAttribute("path");
        if (path_.empty()) {
            LOG_WARN("ClusterNodeValidateController: appPath attr missing");
            return ClusterNodeValidateController::kErrorMissingPath;
        }
    }
    if (type_ == kOracle) {
        policyOptions_ = element.getAttribute("policyoptions");
        if (policyOptions_.empty()) {
            LOG_WARN("ClusterNodeValidateController: appoptions attr missing");
            return ClusterNodeValidateController::kErrorMissingOptions;
        }
    }
    return 0;
}

ClusterNodeValidateController::ClusterNodeValidateController(SessionContext& session) : BaseAgentController(session) {}

// Defined here and not in the header, where ClusterNodeValidator is only declared: destroying the
// unique_ptr needs the complete type.
ClusterNodeValidateController::~ClusterNodeValidateController() = default;

int ClusterNodeValidateController::init(const std::string& request)
{
    const int code = parseRequest(request);
    if (code != 0)
        return refuseRequest(*this, "ClusterNodeValidateController", code, clusterNodeValidateInitErrorText(code));
    return 0;
}

int ClusterNodeValidateController::parseRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    // A text that does not parse lists no application; answering it "OK" would tell the appliance that this node
    // backs up whatever it meant to ask about.
    if (root.name.empty())
        return kErrorInvalidXml;
    // These three are optional: their lookups are not checked, and a request without them is
    // accepted.
    root.lookupAttribute("nodestate", nodeState_);
    root.lookupAttribute("jobname", jobName_);
    root.lookupAttribute("jobtype", jobType_);
    std::vector<AppInput> applications;
    for (const XmlCommand* element = root.firstChild; element; element = element->nextSibling) {
        if (element->name != ConnectorMgmtNames::kClusterNodeValidateApp)
            continue;
        AppInput application;
        // One bad application refuses the whole request. The list is still local at this point, so
        // applications_ keeps its former content.
        if (const int code = application.parse(*element))
            return code;
        applications.push_back(application);
    }
    applications_ = std::move(applications);
    return 0;
}

void ClusterNodeValidateController::executeCurrentPhase()
{
    if (phase_ == kPhaseValidate)
        validateAll();
}

void ClusterNodeValidateController::validateAll()
{
    // Starts at success, so a well-formed request that lists no application is answered "OK".
    int code = 0;
    for (const AppInput& application : applications_) {
        code = validateNode(application);
        // With three applications of which the second fails, the third is never asked and the job
        // ends with the second one's code.
        if (code != 0)
            break;
    }
    notifyQuit(code);
}

// Each supported application replaces validator_, which frees the one before. Early returns leave
// before a new validator exists, so only the log tells their cause.
int ClusterNodeValidateController::validateNode(const AppInput& application)
{
    const std::string& type = application.getType();
    if (isSqlServerType(type)) {
        validator_ = std::make_unique<SqlClusterNodeValidator>(application.getName(), application.getPath(), type,
                                                               nodeState_, jobType_);
    } else if (isExchangeType(type)) {
        validator_ = std::make_unique<ExchangeClusterNodeValidator>(application.getName(), type, nodeState_);
    } else if (type == kOracle) {
        const std::string& options = application.getPolicyOptions();
        // The options carry the password: the log gets them masked.
        LOG_INFO("validateNode.Processing options %s", maskOptionList(options));
        const std::string userName = optionValue(options, "username");
        std::string password;
        // The password is the one option read through the decrypting lookup; the others are taken
        // as they stand in the list.
        getDecryptedOptionValue(options, "password", password);
        const std::string authType = optionValue(options, "authtype");
        const std::string serviceName = OracleUtil::getNodeServiceName(options);
        // With operating system authentication no credentials are needed, and "os" counts as well
        // as "OS". A missing authtype is an empty string, hence not "OS", and so requires both
        // user name and password.
        if (!equalsNoCase(authType, "OS")) {
            if (userName.empty() || password.empty()) {
                LOG_INFO("Required fields are missing. (username, password)");
                return 1;
            }
            OracleUtil::storeCredentialFile(password, application.getName(), OracleScriptNames::kDatabaseCredentials);
        }
        validator_ = std::make_unique<OracleRACNodeValidator>(application.getName(), serviceName, userName, password,
                                                              OracleUtil::getUserRole(options),
                                                              OracleUtil::getNamedListener(options), options);
    } else {
        LOG_INFO("Cluster validation is not supported for %s", type);
        return 1;
    }
    LOG_INFO("Validating backup node for clustered app");
    // Cleared before the call so that a validator that writes no state does not leave the previous
    // application's answer in the reply.
    nodeStateAnswer_.clear();
    // Failure is the starting value; only a positive answer from the validator turns it into 0.
    int result = 1;
    if (validator_->isAvailableForBackup(nodeStateAnswer_)) {
        result = 0;
        LOG_INFO("This node is current backup node for %s", application.getName());
    }
    // Copied after the check, whichever way it went, because the check is what can produce them.
    // On success notifyQuit leaves them out of the reply.
    setWarningMsg(validator_->getWarningMsg());
    setErrorMsg(validator_->getErrorMsg());
    return result;
}

// The reply has to go out before the base class ends the job. If the link is down the reply is
// dropped, but the job still ends with the same code.
void ClusterNodeValidateController::notifyQuit(int code)
{
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    if (messenger && messenger->isOnline()) {
        XmlCommand reply(ConnectorMgmtNames::kClusterNodeValidate);
        reply.setAttribute("value", code == 0 ? "OK" : "failed");
        // Sent with "OK" and "failed" alike, whenever a state is known; the messages below go with
        // a failure only.
        if (!nodeStateAnswer_.empty())
            reply.setAttribute("nodestate", nodeStateAnswer_);
        if (code != 0) {
            if (!getErrorMsg().empty())
                reply.setAttribute("errormessage", getErrorMsg());
            if (!getWarningMsg().empty())
                reply.setAttribute("warningmessage", getWarningMsg());
        }
        const std::string text = reply.toXml(false);
        LOG_INFO("ClusterNodeValidation response xml: %s\n", text);
        messenger->send(text, nullptr, nullptr, true);
    }
    BaseAgentController::notifyQuit(code);
}

void registerClusterNodeValidateJob()
{
    // The factory makes a new controller for each call, so applications, messages and validator
    // belong to one job.
    DispatchRegistry::instance().registerController(ConnectorMgmtNames::kClusterNodeValidate,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<ClusterNodeValidateController>(session);
                                                    });
}
