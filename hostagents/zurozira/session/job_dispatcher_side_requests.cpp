// The requests that the dispatcher answers itself, without a job: hello, reconnect, cancel, uninstall and the
// connector configuration. Each is the only request of its session.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/constants/conn_config_names.h"
#include "hostagents/zurozira/constants/hello_connector_names.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/session/conn_config_rules.h"
#include "hostagents/zurozira/session/connection_move.h"
#include "hostagents/zurozira/session/job_dispatcher.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/session_log.h"
#include "rux/common/utils/string_utils.h"
#include "zurozira/version.h"

#include <memory>
#include <string>

namespace {

namespace Hello = HelloConnectorNames;
namespace Conf = ConnConfigNames;
namespace Job = JobProtocolNames;

constexpr const char* kProtocolVersion = "4";

// Where the installation registers its quiet uninstaller (below HKEY_LOCAL_MACHINE).
constexpr const wchar_t* kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Talvoro Connector_is1";
constexpr const wchar_t* kQuietUninstallValue = L"QuietUninstallString";

// A cancel looks for its job this many times, this far apart, and waits this long after marking it ended.
constexpr int kCancelLooks = 12;
// Twelve looks 5 s apart make 60 s; with the 6 s after the job is marked ended, a cancel can
// occupy its own session for about 66 s.
constexpr int64_t kCancelLookMs = 5000;
constexpr int64_t kCancelJobEndWaitMs = 6000;
// The uninstall reply gets this long to reach the appliance before the uninstaller starts.
constexpr int64_t kUninstallDelayMs = 10000;
// A reconnect waits this long for the job's session to stop. A job state that waits for its services sends a
// heartbeat every minute, and a heartbeat or reply that fails waits for the reconnect where it can be held.
constexpr int64_t kReconnectHoldWaitMs = 65000;

const char* flagWord(bool flag) { return flag ? "true" : "false"; }

// Whether the peer counts as having passed the session challenge. The gate challenges a peer only on an SSL link
// with ChallengeClient on; where the installation has chosen not to challenge (a plain-text link, or
// ChallengeClient off), every request that reaches the dispatcher is trusted as far as the installation trusts
// the link, so it counts as passed there. Those settings cannot be changed over the wire, so a peer can never
// talk its way out of the challenge.
bool peerPassedChallenge(const MevEngineMessenger* messenger)
{
    // A session without a messenger counts as not passed, so a caller that gets true may use the
    // messenger without a null check of its own.
    return messenger != nullptr && !messenger->awaitsChallenge();
}

// The session is the one running the named job for this appliance address.
bool runsJob(SessionContext& candidate, const std::string& jobName, const std::string& remoteHost)
{
    // A request without a job name must match nothing; otherwise it would match a session whose
    // own job name is still empty.
    if (jobName.empty())
        return false;
    // The host is compared as well as the name, so an appliance reaches only jobs started from its
    // own address. A session with no application name is not taken as running a job, even when the
    // name and the host agree.
    return candidate.getJobName() == jobName && candidate.getRemoteHost() == remoteHost &&
           !candidate.getApplicationName().empty();
}

// Gives an empty string when the value is missing, cannot be read or is not text;
// processUninstallRequest takes that as having no uninstaller and refuses.
std::string readQuietUninstallString()
{
    platform::RegistryValueData data;
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, kUninstallKey, kQuietUninstallValue,
                                        data) != 0)
        return std::string();
    // Only the two string types are read as text; the bytes of another type would turn into a
    // meaningless command line.
    if (data.type != platform::REG_SZ && data.type != platform::REG_EXPAND_SZ)
        return std::string();
    return platform::toUtf8(platform::registryStringValue(data.data));
}

// The result is that of the messenger's send, or -1 when the session has no messenger to send on.
int sendText(SessionContext& session, const std::string& text)
{
    MevEngineMessenger* messenger = session.getMessenger();
    return messenger == nullptr ? -1 : messenger->send(text);
}

} // namespace

// ---- hello ------------------------------------------------------------------------------------------------

int JobDispatcher::processHelloRequest()
{
    // The reply is one element: its attributes carry the versions, and each child element names
    // one capability. A capability that does not apply is left out rather than sent with a
    // negative value; only the CBT child carries a status of its own.
    XmlCommand reply(Hello::kHelloConnector);
    reply.setAttribute(Job::kValue, Job::kOk);
    reply.setAttribute(Hello::kConnectorProtocolVersion, kProtocolVersion);
    reply.setAttribute(Hello::kConnectorServiceVersion, ZUROZIRA_VERSION);

    // Children come out in the reverse order of adding; the appliance has always seen them in that order.
    static const char* const kAlwaysFirst[] = {
        Hello::kAutoUpdateConnector,
        Hello::kBkpUsesMetadataFiles,
        Hello::kStorageMgmtRemoveUnmappedLuns,
        Hello::kUninstallConnector,
        Hello::kCatalogFileRecoverV2Capable,
        Hello::kSqlRevRestoreV1Capable,
        Hello::kCatalogFileScanV2Capable,
        Hello::kInbandMsVssProvCapable,
        Hello::kSystemState,
        Hello::kConvert2Vm,
        Hello::kCatalogFileScanV1Capable,
        Hello::kVrdmBackup,
    };
    for (const char* name : kAlwaysFirst)
        reply.addChild(new XmlCommand(name));

    // Pairs a yes-or-no question to the VDS manager with the capability that a yes puts in the
    // reply. A new optional capability needs only a row here, and the place of the row decides its
    // place in the reply.
    struct Question {
        bool (VdsManager::*ask)();
        const char* capability;
    };
    static const Question kQuestions[] = {
        {&VdsManager::supportsMultipleStagingLuns, Hello::kMultipleStagingLuns},
        {&VdsManager::supportsNfsMount, Hello::kNasNfsMount},
        {&VdsManager::supportsSmbMount, Hello::kNasSmbMount},
        {&VdsManager::supportsNfsExport, Hello::kNasNfsExport},
        {&VdsManager::supportsSmbExport, Hello::kNasSmbExport},
        {&VdsManager::supportsQuorlinV1, Hello::kQuorlinV1Capable},
        {&VdsManager::supportsPersistentMounts, Hello::kPersistentMounts},
    };
    for (const Question& question : kQuestions) {
        // The outer parentheses are needed: a call binds tighter than ->*, so without them the
        // line would not compile.
        if ((getVdsManager()->*question.ask)())
            reply.addChild(new XmlCommand(question.capability));
    }

    for (const char* name : {Hello::kAes256Capable, Hello::kQuorlinV2, Hello::kSqlInstanceCapable})
        reply.addChild(new XmlCommand(name));

    // This child is sent in both cases. A failed driver query changes only its value and, when
    // there is one, adds the message; the rest of the hello goes out unchanged.
    auto cbt = std::make_unique<XmlCommand>(Hello::kCbt);
    int32_t state = 0;
    std::string message, version;
    if (getVdsManager()->queryCbtDriver(state, version, message, std::string()) != 0) {
        cbt->setAttribute(Job::kValue, Job::kFailed);
        if (!message.empty())
            cbt->setAttribute(Conf::kMessage, message);
    } else {
        cbt->setAttribute(Job::kValue, Job::kOk);
        cbt->setAttribute(Hello::kDriverVersion, version);
    }
    // release() hands the element over to the reply, so the unique_ptr must not be used after this
    // line.
    reply.addChild(cbt.release());

    const std::string text = reply.toXml(false);
    sessionLog(SessionLogLevel::INFO, "processHelloRequest: Sending XML response to MEV engine: %s", text);
    return sendText(session_, text);
}

// ---- reconnect --------------------------------------------------------------------------------------------

int JobDispatcher::processReconnectRequest(const std::string& text, SessionContext*& oldSession)
{
    // Returns 0 only when the connection was moved, otherwise -1. On -1 oldSession tells
    // handleReconnect what to do: null means no job was found or the peer was refused, and the job
    // is left alone; non-null means the job was found but could not be held or moved, and it is to
    // be ended.
    XmlCommand request;
    request.parse(text);
    const std::string jobName = request.getAttribute(Job::kJobName);
    oldSession = nullptr;

    // The messenger reference keeps the old session alive once the list's lock is let go.
    std::shared_ptr<MevEngineMessenger> oldMessenger;
    const std::string remoteHost = session_.getRemoteHost();
    {
        // The search and the taking of the messenger reference happen under one hold of the lock,
        // so the session cannot leave the list in between. The lock is let go before the pause
        // below, which may take 65 s and would otherwise block every other user of the list.
        std::lock_guard<std::recursive_mutex> lock(SessionList::instance().lock());
        if (!jobName.empty()) {
            // The loop runs to the end, so if several sessions match, the last one in the list is
            // taken; session and messenger are set together and belong to the same entry.
            for (SessionContext* candidate : SessionList::instance().entries()) {
                if (candidate == &session_)
                    continue;
                // A session that has already let go of its messenger has no connection to replace,
                // so it is passed over even while it is still listed.
                std::shared_ptr<MevEngineMessenger> messenger = candidate->messengerRef();
                if (messenger && runsJob(*candidate, jobName, remoteHost)) {
                    oldSession = candidate;
                    oldMessenger = std::move(messenger);
                }
            }
        }
    }

    XmlCommand failedReply(Job::kRootReconnectStart);
    failedReply.setAttribute(Job::kValue, Job::kFailed);
    // A successful move says nothing on the moved connection: the job's own next message is what the appliance
    // reads there.

    if (oldSession == nullptr) {
        sessionLog(SessionLogLevel::INFO, "Running Job %s not found for reconnect", jobName);
        sendText(session_, failedReply.toXml(false));
        return -1;
    }
    MevEngineMessenger* ownMessenger = session_.getMessenger();
    // This check also covers a null messenger, which is why ownMessenger can be dereferenced for
    // the move further down.
    if (!peerPassedChallenge(ownMessenger)) {
        // The job's messenger trusts its peer: a connection that has not proven itself must not take its place.
        sessionLog(SessionLogLevel::WARN,
                   "JobDispatcher::processReconnectRequest - refused for job %s: the peer has not passed the "
                   "session challenge",
                   jobName);
        // Cleared so that handleReconnect does not mark the job ended: a refused peer must have no
        // effect on the running job.
        oldSession = nullptr;
        sendText(session_, failedReply.toXml(false));
        return -1;
    }

    SessionPause& pause = oldSession->pauseGate();
    // The job's session has to stand still while its connection is exchanged, or it could send or
    // read in the middle of the move. When it does not stop in time, oldSession stays set and
    // handleReconnect ends the job's waiting sends.
    if (!pause.pause(kReconnectHoldWaitMs)) {
        sessionLog(SessionLogLevel::WARN,
                   "JobDispatcher::processReconnectRequest - the session of job %s could not be held for the "
                   "reconnect",
                   jobName);
        return -1;
    }
    sessionLog(SessionLogLevel::INFO, "Context Suspended for reconnect");
    int result = moveConnection(*ownMessenger, session_.peer(), *oldMessenger, oldSession->peer());
    // Resumed before the result is looked at, so a failed move does not leave the job's session
    // held.
    pause.resume();
    return result == 0 ? 0 : -1;
}

int JobDispatcher::handleReconnect(const std::string& text)
{
    // The result is 0 in every case, since the request counts as answered. Nothing more is done
    // after a successful move or when oldSession is null; only a job that was found but not moved
    // gets its messenger marked ended.
    SessionContext* oldSession = nullptr;
    if (processReconnectRequest(text, oldSession) == 0 || oldSession == nullptr)
        return 0;
    // Its waiting sends give up rather than wait for a connection that will not come.
    std::lock_guard<std::recursive_mutex> lock(SessionList::instance().lock());
    // The messenger reference that kept the old session alive ended with processReconnectRequest,
    // so the pointer may be stale by now. It is looked up in the list, under the lock, before it
    // is dereferenced.
    if (SessionList::instance().contains(oldSession)) {
        // The session can still be listed after it has let go of its messenger; then there are no
        // waiting sends to end.
        if (std::shared_ptr<MevEngineMessenger> messenger = oldSession->messengerRef())
            messenger->setJobEnd(true);
    }
    return 0;
}

// ---- cancel -----------------------------------------------------------------------------------------------

int JobDispatcher::processCancelRequest(const std::string& text)
{
    static const char* const kWhere = "JobDispatcher::processCancelRequest";
    // Returns 1 only when the request names no job. An unknown job, a job that stopped and a job
    // still there after the last wait all give 0; the log tells them apart.
    XmlCommand request;
    request.parse(text);
    const std::string jobName = request.getAttribute(Job::kJobName);
    if (jobName.empty()) {
        sessionLog(SessionLogLevel::WARN, "%s: jobName missing in %s", kWhere, text);
        return 1;
    }
    const std::string remoteHost = session_.getRemoteHost();
    SessionList& list = SessionList::instance();

    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(list.lock());
        // Every matching session is marked, not just the first. The mark does not stop the job by
        // itself, so the looks below wait until no matching session has a messenger.
        for (SessionContext* candidate : list.entries()) {
            if (candidate->messengerRef() && runsJob(*candidate, jobName, remoteHost)) {
                candidate->setCancelled();
                sessionLog(SessionLogLevel::INFO, "%s: cancel set for %s", kWhere, jobName);
                found = true;
            }
        }
    }
    if (!found) {
        sessionLog(SessionLogLevel::WARN, "%s: Cannot find job %s", kWhere, jobName);
        return 0;
    }

    for (int look = 1; look <= kCancelLooks; ++look) {
        // The sleep comes before the look and outside the lock, so the first look is 5 s after the
        // mark and the stopping session can take the lock to leave the list.
        platform::sleepMs(kCancelLookMs);
        // A reference rather than a plain pointer: it is used after the lock is let go, when the
        // session may already be giving up its messenger.
        std::shared_ptr<MevEngineMessenger> stillRunning;
        {
            std::lock_guard<std::recursive_mutex> lock(list.lock());
            for (SessionContext* candidate : list.entries()) {
                std::shared_ptr<MevEngineMessenger> messenger = candidate->messengerRef();
                if (messenger && runsJob(*candidate, jobName, remoteHost)) {
                    stillRunning = std::move(messenger);
                    break;
                }
            }
        }
        if (!stillRunning) {
            sessionLog(SessionLogLevel::INFO, "Job %s cancelled", jobName);
            return 0;
        }
        // Only after the twelfth look, a minute after the mark, is the job's messenger marked
        // ended. No further look follows the wait, so the job may still be running when this
        // returns.
        if (look == kCancelLooks) {
            stillRunning->setJobEnd(true);
            sessionLog(SessionLogLevel::INFO, "%s: Job End set for %s", kWhere, jobName);
            platform::sleepMs(kCancelJobEndWaitMs);
        }
    }
    return 0;
}

// ---- uninstall --------------------------------------------------------------------------------------------

int JobDispatcher::processUninstallRequest(XmlCommand& request)
{
    // Both refusals below send this reply and return -1, before any job is cancelled or anything
    // is removed.
    XmlCommand failedReply(Hello::kUninstallConnector);
    failedReply.setAttribute(Job::kStatus, Job::kFailed);

    if (!peerPassedChallenge(session_.getMessenger())) {
        sessionLog(SessionLogLevel::WARN,
                   "JobDispatcher::processUninstallRequest - refused: the peer has not passed the session challenge");
        sendText(session_, failedReply.toXml(false));
        return -1;
    }

    const std::string uninstaller = readQuietUninstallString();
    if (uninstaller.empty()) {
        sessionLog(SessionLogLevel::INFO, "Not able to find proper uninstaller!!");
        sendText(session_, failedReply.toXml(false));
        return -1;
    }
    // Only the exact text "true" asks for the folder to go; a missing attribute, "True" or "1"
    // keeps it.
    const bool purgeAll = request.getAttribute(Hello::kPurgeAll) == "true";
    const std::string installDir = InstallationPaths::instance()->installDir;

    XmlCommand reply(Hello::kUninstallConnector);
    // The ok says that the uninstall was accepted. It has to be sent before the uninstaller runs,
    // so the way the uninstaller ends is only logged.
    reply.setAttribute(Job::kStatus, Job::kOk);
    const std::string replyText = reply.toXml(false);
    // The uninstaller runs as a program of its own with its command line split into arguments, never through a
    // command processor; the folder is removed by the agent afterwards, only when the uninstaller succeeded.
    if (purgeAll)
        sessionLog(SessionLogLevel::INFO, "Uninstall Command : %s, then remove \"%s\"", uninstaller, installDir);
    else
        sessionLog(SessionLogLevel::INFO, "Uninstall Command : %s", uninstaller);
    sessionLog(SessionLogLevel::INFO, "processUninstallRequest : Sending XML response to MEV engine: %s", replyText);
    sendText(session_, replyText);

    {
        // The other sessions that still have a messenger are marked cancelled; this one is left
        // out because it still has the uninstall to carry out. The lock is let go before the
        // sleep, so the cancelled sessions can leave the list during those 10 s.
        std::lock_guard<std::recursive_mutex> lock(SessionList::instance().lock());
        for (SessionContext* other : SessionList::instance().entries()) {
            if (other != &session_ && other->messengerRef())
                other->setCancelled();
        }
    }

    platform::sleepMs(kUninstallDelayMs);
    ChildProcessRunner runner(ChildArgumentVector{{uninstaller}});
    const int status = runner.run(0);
    // The exit code means something only when the program ran to its end, so both conditions are
    // needed before the folder may be removed.
    const bool succeeded = status == ChildProcessRunner::kExited && runner.exitCode == 0;
    if (status == ChildProcessRunner::kExited)
        sessionLog(SessionLogLevel::INFO, "JobDispatcher::processUninstallRequest - the uninstaller exited with %d",
                   runner.exitCode);
    else
        sessionLog(SessionLogLevel::WARN, "JobDispatcher::processUninstallRequest - the uninstaller did not run: %s",
                   runner.getStatusText());

    if (purgeAll) {
        if (!succeeded) {
            sessionLog(SessionLogLevel::WARN,
                       "JobDispatcher::processUninstallRequest - %s is kept, since the uninstaller failed", installDir);
        } else if (!platform::removeDirectoryTree(installDir)) {
            // Made directly after the failed removal, before logging, because later calls can
            // change the system's last error.
            SystemError error;
            sessionLog(SessionLogLevel::WARN, "JobDispatcher::processUninstallRequest - could not remove %s: %s",
                       installDir, error.message());
        } else {
            sessionLog(SessionLogLevel::INFO, "JobDispatcher::processUninstallRequest - removed %s", installDir);
        }
    }
    // Reached after the ok reply, so the result is 0 even when the uninstaller or the removal of
    // the folder failed.
    return 0;
}

// ---- connector configuration ------------------------------------------------------------------------------

int JobDispatcher::processConnectorConfigurationRequest(std::string text)
{
    // The code of the operation goes to the peer in the reply; what is returned here is the result
    // of sending that reply.
    return sendResponse(connConfigOperations(text));
}

int JobDispatcher::connConfigOperations(const std::string& text)
{
    static constexpr int kInvalidParameter = 5916;
    static constexpr int kNotStored = 5192;
    // Emptied first, so a reply never carries the cause of an earlier failure.
    configFailure_.clear();
    // The file could not be written (or read, to be rewritten): the cause goes to the log and to the reply.
    auto notStored = [this, config = ConnectorConfig::instance()](const char* what, const std::string& key) {
        SystemError cause;
        configFailure_ = config->filePath() + " cannot be written: " + cause.message();
        sessionLog(SessionLogLevel::WARN, "JobDispatcher::connConfigOperations - %s %s failed: %s", what, key,
                   configFailure_);
        return kNotStored;
    };

    if (text.empty()) {
        sessionLog(SessionLogLevel::INFO, "JobDispatcher::connConfigOperations - empty request");
        return kErrorInvalidXml;
    }
    XmlCommand request;
    request.parse(text);
    const std::string opcode = request.getAttribute(Conf::kOpcode);
    ConnectorConfig* config = ConnectorConfig::instance();

    // Fills parameters_, which sendResponse lists in the reply: first what the configuration file
    // holds, then the defaults. Like the single get, it changes nothing and so comes before the
    // challenge check.
    if (opcode == Conf::kGetAll) {
        config->parse(parameters_);
        config->addDefaults(parameters_);
        return 0;
    }
    const bool isGet = opcode == Conf::kGet;
    const bool isSet = opcode == Conf::kSet;
    const bool isRemove = opcode == Conf::kRemove;
    if (!isGet && !isSet && !isRemove)
        return kInvalidParameter;

    const std::string parameter = request.getAttribute(Conf::kParameter);
    int keyId = -1;
    const ConfigKey* key = nullptr;
    // The name must give an id and the id must be in the key table. The assignment inside the
    // condition makes key non-null for everything below.
    if (!ConnectorConfig::keyIdFromName(parameter, keyId) || (key = findConfigKey(keyId)) == nullptr)
        return kInvalidParameter;

    if (isGet) {
        std::string value;
        const bool set = config->lookup(keyId, value);
        // The entry is marked as a default when the key is not set: lookup gives false, and the
        // reply then shows the default flag as "true". It is listed under the name the request
        // used.
        parameters_.emplace(parameter, ConfigEntry{value, !set});
        return 0;
    }

    // From here on the request is a set or a remove, and both need a peer that has passed the
    // challenge.
    if (!peerPassedChallenge(session_.getMessenger())) {
        sessionLog(SessionLogLevel::WARN,
                   "JobDispatcher::connConfigOperations - %s of %s refused: the peer has not passed the session "
                   "challenge",
                   opcode, key->name);
        return kInvalidParameter;
    }
    // These keys are refused even after a passed challenge, and for a remove as well as a set,
    // because taking a setting away changes the link just as writing it does.
    if (ConnConfigRules::isProtectedKey(keyId)) {
        sessionLog(
            SessionLogLevel::WARN,
            "JobDispatcher::connConfigOperations - %s of %s refused: the link's security is set on the host only",
            opcode, key->name);
        return kInvalidParameter;
    }

    if (isSet) {
        // Trimmed before the check, so the text that is checked is exactly the text that is
        // written.
        const std::string value = trim(request.getAttribute(Conf::kValue));
        std::string reason;
        if (!ConnConfigRules::isAcceptableValue(keyId, value, reason)) {
            sessionLog(SessionLogLevel::WARN, "JobDispatcher::connConfigOperations - value of %s refused: %s",
                       key->name, reason);
            return kInvalidParameter;
        }
        sessionLog(SessionLogLevel::INFO, "JobDispatcher::connConfigOperations setting value of key %s as %s",
                   parameter, value);
        // Written under the table's name of the key, not the spelling in the request, so the file
        // keeps one name for each key.
        if (!config->writeValue(key->name, value, false))
            return notStored("setting", key->name);
        return 0;
    }

    sessionLog(SessionLogLevel::INFO, "JobDispatcher::connConfigOperations removing key %s", parameter);
    if (!config->removeValue(keyId))
        return notStored("removing", key->name);
    return 0;
}

int JobDispatcher::sendResponse(int code)
{
    // Turns the code from connConfigOperations into the reply. For 0 it lists parameters_, which
    // is empty after a set or a remove; for other codes it sends the message and the number
    // instead.
    XmlCommand reply(Conf::kConnectorConfiguration);
    if (code == 0) {
        reply.setAttribute(Conf::kValue, Job::kOk);
        auto parameters = std::make_unique<XmlCommand>(Conf::kParameters);
        // Added in ascending order of the names, so the reply lists them in descending order.
        for (const auto& [name, entry] : parameters_) {
            // Owned by the parameters element once added, which in turn is handed to the reply
            // after the loop.
            auto* parameter = new XmlCommand(Conf::kParameter);
            parameter->setAttribute(Conf::kName, name);
            parameter->setAttribute(Conf::kValue, entry.value);
            parameter->setAttribute(Conf::kDefault, flagWord(entry.isDefault));
            parameters->addChild(parameter);
        }
        reply.addChild(parameters.release());
    } else {
        reply.setAttribute(Conf::kValue, Job::kFailed);
        // For 5192 the message is the catalogue text, then "; ", then the file path and the cause
        // kept in configFailure_. For 5916 configFailure_ is empty and the catalogue text stands
        // alone.
        reply.setAttribute(Conf::kMessage,
                           getErrorMessage(code) + (configFailure_.empty() ? std::string() : "; " + configFailure_));
        reply.setAttribute(Conf::kErrorCode, std::to_string(code));
    }
    const std::string text = reply.toXml(false);
    sessionLog(SessionLogLevel::INFO, "JobDispatcher: Sending XML response to the client: %s ", text);
    return sendText(session_, text);
}
