/*
 * Carries a backup job from its accepted request to its end. init() takes in the request and
 * builds the state objects; executeCurrentPhase() then picks the work by phase_, which
 * moveToNextPhase() and moveToCleanupPhase() change. The first phase creates and starts the
 * services that later phases rely on, and runStatePhase() surrounds a state with its progress line
 * and super-script. Failed super-scripts and services that do not start go straight to
 * notifyQuit(), which runs an abort script before the base class ends the job. The checksum
 * functions at the end use no controller state.
 */
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/script_execution_result.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/cleanup_mapped_volumes.h"
#include "hostagents/zurozira/jobs/backup/config_file_receiver.h"
#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"
#include "hostagents/zurozira/jobs/backup/gather_app_metadata.h"
#include "hostagents/zurozira/jobs/backup/initialize_services.h"
#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/post_send_app_metadata.h"
#include "hostagents/zurozira/jobs/backup/pre_finish_mev_backup.h"
#include "hostagents/zurozira/jobs/backup/prepare_for_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/quiesce_for_mev_snapshot.h"
#include "hostagents/zurozira/oracle/oracle_rman_cancel_waits.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_script_watch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// The request that a super-script's phase answers.
const char* replyOfPhase(const std::string& phase)
{
    if (phase == "init")
        return "backup-start";
    if (phase == "pre")
        return "backup-prepare";
    if (phase == "post")
        return "backup-cleanup";
    // Both "final" and "abort" land here, so a failing abort script is reported as a failed
    // "backup-finish" whatever phase the job had reached.
    return "backup-finish";
}

} // namespace

BackupController::BackupController(SessionContext& session) : BaseAgentController(session) {}

BackupController::~BackupController()
{
    // The services first: their threads write into the job's folder until they have closed.
    stopServices();
    // An entry may hold a null handle, which fclose does not accept.
    for (auto& entry : configFiles_)
        if (entry.second)
            std::fclose(entry.second);
    // The handles are closed by now; emptying the table keeps discard() in removeJobFiles() from
    // meeting them again.
    configFiles_.clear();
    removeJobFiles();
}

void BackupController::removeJobFiles()
{
    // Either pointer is still null when the request did not get as far as creating it. The
    // received files go first, then the folder they were written into.
    if (configFileReceiver_)
        configFileReceiver_->discard(configFiles_);
    if (jobFolder_)
        jobFolder_->release();
}

int BackupController::init(const std::string& request)
{
    // Nothing may run before the request is accepted: on a failure the states are not made, so
    // stateOf() would give null for every phase.
    const int code = processInput(request);
    if (code != 0) {
        const std::string text = getErrorMessage(code);
        LOG_WARN("%s: %s", "BackupController::init", text);
        if (MevEngineMessenger* messenger = getSession().getMessenger())
            messenger->sendError(code, text);
        return code;
    }
    parseRequest(request);
    initStates();
    return 0;
}

bool BackupController::refusesSecondJob() const
{
    // One Oracle item is enough, also in a job that mixes application types; a job without items
    // is not refused. The comparison is exact and case-sensitive.
    return std::any_of(backupItems_.begin(), backupItems_.end(),
                       [](const BackupItem& item) { return item.getType() == "Oracle"; });
}

// Runs on the newcomer: jobName_ is the refused job and olderJob the one that keeps the
// application. The reply carries the catalogue's general text in "message" and the text naming the
// older job in "errormessage".
void BackupController::refuseAsSecondJob(const std::string& olderJob)
{
    const std::string application = getSession().getApplicationName();
    // A cancelled job that waits for the RMAN sessions its cancel left runs no backup any more: the answer says so.
    const std::string text =
        OracleRmanCancelWaits::isWaiting(olderJob)
            ? "The cancelled backup of " + application + " (job " + olderJob +
                  ") waits for the RMAN sessions it left to end, at most a minute after its cancel; a backup of " +
                  application + " can start once they have"
            : "A backup of " + application + " is running already (job " + olderJob + ")";
    LOG_WARN("BackupController: %s: job %s is refused", text, jobName_);
    XmlCommand reply("backup-start");
    reply.setAttribute("value", "failed");
    reply.setAttribute("errorcode", intToString(kErrorSecondOracleBackup));
    reply.setAttribute("message", getErrorMessage(kErrorSecondOracleBackup));
    reply.setAttribute("errormessage", text);
    if (MevEngineMessenger* messenger = getSession().getMessenger())
        messenger->send(reply.toXml(false), nullptr, nullptr, true);
}

// Each state keeps to this controller, through which it reaches the shared lists, and stateOf()
// later hands the objects out by phase number. A new phase needs its object here, a case in
// stateOf() and a row in the table of runStatePhase().
int BackupController::initStates()
{
    initializeServices_ = std::make_unique<InitializeServices>(*this);
    discoverBackupTargets_ = std::make_unique<DiscoverBackupTargets>(*this);
    prepareForMevSnapshot_ = std::make_unique<PrepareForMevSnapshot>(*this);
    quiesceForMevSnapshot_ = std::make_unique<QuiesceForMevSnapshot>(*this);
    postCommitMevSnapshot_ = std::make_unique<PostCommitMevSnapshot>(*this);
    preFinishMevBackup_ = std::make_unique<PreFinishMevBackup>(*this);
    gatherAppMetadata_ = std::make_unique<GatherAppMetadata>(*this);
    postSendAppMetadata_ = std::make_unique<PostSendAppMetadata>(*this);
    cleanupMappedVolumes_ = std::make_unique<CleanupMappedVolumes>(*this);
    return 0;
}

void BackupController::notifyQuit(int code)
{
    // A job ends once: its abort script does not run a second time.
    if (isFinished())
        return;
    if (code != 0) {
        if (scriptExecutor().enabled) {
            const int aborted = executeSuperScript("abort");
            if (aborted != 0) {
                LOG_WARN("BackupController: Executing 'abort' SuperScript failedwith %d error.", aborted);
                // The abort script's own code replaces the one that ended the job: a job failing
                // with 5042 whose abort super-script returns 3 ends with 3. The application
                // script's result below leaves the code as it is.
                code = aborted;
            }
            // The super-scripts know nothing of the application script's freeze: its own abort thaws it.
            if (frozenByScript_) {
                LOG_INFO("BackupController: Executing abort script");
                ScriptExecutionResult result;
                runApplicationScript(scriptFinishTimeout_, kPersonalityAbort, result);
            }
        } else {
            // Without super-scripts the application script's abort runs whether or not a freeze
            // took place.
            LOG_INFO("BackupController: Executing abort script");
            ScriptExecutionResult result;
            runApplicationScript(scriptFinishTimeout_, kPersonalityAbort, result);
        }
    }
    BaseAgentController::notifyQuit(code);
}

int BackupController::nextPhase(int phase)
{
    // Phases 0 to 8 count up by one, so 8 gives 9; 9 fails the upper bound and gives 10, as do 10,
    // 11 and a number out of range. Counting therefore never enters cleanup, and a job leaving
    // cleanup goes to the end instead of starting over.
    if (phase >= kPhaseStart && phase < kPhasePostSendMetadata)
        return phase + 1;
    return kPhaseDone;
}

void BackupController::moveToNextPhase() { phase_ = nextPhase(phase_); }

void BackupController::moveToCleanupPhase() { phase_ = kPhaseCleanup; }

void BackupController::executeCurrentPhase()
{
    // The start phase has no work of its own. Phase 10 is where a job that ran through ends with
    // code 0; the default branch takes the phases that have a state object, cleanup included.
    switch (phase_) {
    case kPhaseInit: runInitPhase(); break;
    case kPhaseDone: notifyQuit(0); break;
    case kPhaseStart: break;
    default: runStatePhase(phase_); break;
    }
}

std::vector<ServiceProvider*> BackupController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void BackupController::runInitPhase()
{
    const std::vector<ServiceProvider*> providers = listProviders();
    // The script runs before any service exists, so it can prepare the host for them; its failure
    // leaves nothing to stop. executeSuperScript() has already sent the failed reply, hence only
    // notifyQuit() follows.
    if (const int code = executeSuperScript("init")) {
        LOG_WARN("BackupController: Executing 'init' SuperScript failedwith %d error. Aborting backup.", code);
        notifyQuit(code);
        return;
    }
    for (ServiceProvider* provider : providers) {
        if (!provider->supportsServiceType(kServiceTypeBackup))
            continue;
        BackupService* created = nullptr;
        // A connector that cannot make a service is passed over and does not fail the job; the
        // others carry on.
        if (provider->createBackupService(&created, &getSession()) != 0 || created == nullptr)
            continue;
        // Ownership is taken at once, so the service is freed on every path until it moves into
        // services_.
        std::unique_ptr<BackupService> service(created);
        service->setAuthUserName(scriptUser_);
        // The request's protected form is decrypted only for this call, and scriptPassword_ keeps
        // the protected text. An empty password is not set at all.
        if (!scriptPassword_.empty())
            service->setAuthPassword(decryptString(scriptPassword_));
        service->setAppUser(appUser_);
        service->setAppPassword(appPassword_);
        service->setAppOtherCredential(appOtherCredential_);
        // Set only for model 2; otherwise the service keeps the log model it was created with.
        if (logModelV2_)
            service->setLogModel(2);
        service->setPrevDbBeginPit(prevDbBeginPit_);
        service->setPrevDbEndPit(prevDbEndPit_);
        service->setPrevLogBeginPit(prevLogBeginPit_);
        service->setPrevLogEndPit(prevLogEndPit_);
        service->setPrevLogDiskSize(prevLogDiskSize_);
        service->setPrevLogFreeSpace(prevLogFreeSpace_);
        service->setFailLogBackupForUnsupportedDb(failLogBackupForUnsupportedDb_);
        // A start that fails leaves the service not running, which the wait below reports.
        service->start();
        services_.push_back(std::move(service));
    }
    if (const int code = waitForServicesRunning()) {
        const std::string text =
            job_services::notRunningText(services_, "BackupController", "backup", kServiceStartLimitMs);
        // The text must be stored before getJobErrorMessage() is called, which joins the
        // controller's message with those of the services.
        setErrorMsg(text);
        XmlCommand reply("backup-start");
        reply.setAttribute("value", "failed");
        reply.setAttribute("errorcode", intToString(code));
        reply.setAttribute("errormessage", getJobErrorMessage());
        if (MevEngineMessenger* messenger = getSession().getMessenger()) {
            // Marked before the send, so that the messenger already knows the job is ending when
            // the failed reply goes out.
            messenger->setJobEnd(true);
            messenger->send(reply.toXml(false), nullptr, nullptr, true);
        }
        notifyQuit(code);
        return;
    }
    scheduleTransition();
}

int BackupController::waitForServicesRunning()
{
    // Looks every 10 ms for up to 60 seconds and blocks the calling thread meanwhile; a false
    // result becomes 5042.
    return job_services::waitUntilAllRunning(services_, kServiceStartPollMs, kServiceStartLimitMs, "BackupController")
               ? 0
               : kErrorServiceNotStarted;
}

void BackupController::stopServices()
{
    // Looks every 2 seconds, so the destructor can block for minutes while a connector finishes
    // its call.
    job_services::stopAndFree(services_, kServiceClosePollMs, kServiceCloseLimitMs, "BackupController");
}

// An index past the end is ignored. Later services move down by one: after removing index 1 of
// three, the former index 2 is index 1, so a caller walking the list must not step on after a
// removal.
void BackupController::removeService(size_t index)
{
    if (index >= services_.size())
        return;
    services_[index]->stop();
    // Must come before the erase, which destroys whatever the pointer still owns, even under a
    // running thread.
    job_services::freeWhenClosed(services_[index], kServiceRemovePollMs, kServiceCloseLimitMs, "BackupController");
    services_.erase(services_.begin() + static_cast<std::ptrdiff_t>(index));
}

BaseState* BackupController::stateOf(int phase)
{
    // The pointers stay owned by the controller and are valid only while it lives. Phases 0, 1 and
    // 10 have no state.
    switch (phase) {
    case kPhaseInitializeServices: return initializeServices_.get();
    case kPhaseDiscoverTargets: return discoverBackupTargets_.get();
    case kPhasePrepare: return prepareForMevSnapshot_.get();
    case kPhaseQuiesce: return quiesceForMevSnapshot_.get();
    case kPhasePostCommit: return postCommitMevSnapshot_.get();
    case kPhasePreFinish: return preFinishMevBackup_.get();
    case kPhaseGatherMetadata: return gatherAppMetadata_.get();
    case kPhasePostSendMetadata: return postSendAppMetadata_.get();
    case kPhaseCleanup: return cleanupMappedVolumes_.get();
    default: return nullptr;
    }
}

void BackupController::runStatePhase(int phase)
{
    struct PhaseWords {
        int phase;
        const char* progressLine;
        const char* superScript;
        const char* superScriptFailure;
    };
    // One row per phase with a state. The failure text serves as the format string of the warning,
    // so it must hold exactly one %d for the script's code.
    static const PhaseWords kWords[] = {
        {kPhaseInitializeServices, "Initializing provider services with application details of the job", nullptr,
         nullptr},
        {kPhaseDiscoverTargets, "Discovering backup targets", nullptr, nullptr},
        {kPhasePrepare, "Preparing for MEV snapshot\n", "pre",
         "BackupController: Executing 'pre' SuperScript failedwith %d error. Aborting backup."},
        {kPhaseQuiesce, "Quiesce for MEV snapshot\n", nullptr, nullptr},
        {kPhasePostCommit, nullptr, nullptr, nullptr},
        {kPhasePreFinish, "Pre finish MEV backup\n", "post",
         "BackupController: Executing 'post' SuperScript failedwith %d error. Aborting backup."},
        {kPhaseGatherMetadata, "Gather application metadata\n", "final",
         "BackupController: Executing 'final' SuperScript failed with %d error. Aborting backup"},
        {kPhasePostSendMetadata, nullptr, nullptr, nullptr},
        {kPhaseCleanup, "Unmounting mapped volumes\n", nullptr, nullptr},
    };
    const PhaseWords* words =
        std::find_if(std::begin(kWords), std::end(kWords), [phase](const PhaseWords& w) { return w.phase == phase; });
    BaseState* state = stateOf(phase);
    // A phase without a row or a state does nothing, and no result is processed for it.
    if (words == std::end(kWords) || state == nullptr)
        return;

    // The metadata phase writes its line after its super-script, the others before.
    if (words->progressLine && phase != kPhaseGatherMetadata)
        LOG_INFO("%s", words->progressLine);
    // The script comes before the state, so "pre" can ready the host for staging and "final" runs
    // ahead of the metadata. When it fails, the state is not executed and the job ends without
    // passing through the cleanup phase.
    if (words->superScript) {
        if (const int code = executeSuperScript(words->superScript)) {
            LOG_WARN(words->superScriptFailure, code);
            notifyQuit(code);
            return;
        }
    }
    if (words->progressLine && phase == kPhaseGatherMetadata)
        LOG_INFO("%s", words->progressLine);

    if (state->newResult().isFailed())
        return;
    ExecutionResult result = state->execute();
    // The "backup-finish" reply was the last message of the job's dialogue.
    if (phase == kPhaseGatherMetadata)
        if (MevEngineMessenger* messenger = getSession().getMessenger())
            messenger->makeOffline(false);
    // The result is handed on only after the messenger was taken offline in the metadata phase,
    // whether that state succeeded or failed.
    processStateResult(result);
}

int BackupController::executeSuperScript(const std::string& phase)
{
    ConnectorScriptExecutor& executor = scriptExecutor();
    if (!executor.enabled)
        return 0;
    const std::map<std::string, std::string> variables = {
        {"TAL_JOBNAME", jobName_},
        {"TAL_APPNAME", getSession().getApplicationName()},
        {"TAL_PHASE", phase},
    };
    // Passed to the executor by address, so it has to live until SuperScripting() returns.
    SessionScriptWatch watch(getSession());
    std::string errorText;
    // Each run reports its own outcome: a phase without a script must not take up the code of an earlier phase's.
    executor.getResult() = ScriptExecutionResult();
    int code = executor.SuperScripting(phase, variables, &watch, errorText);
    // Two sources of failure are merged: the executor's own code comes first, and only when that
    // is 0 does the script's exit code count. A script that was launched properly but exits with 3
    // gives 3.
    if (code == 0)
        code = executor.getResult().exitCode;
    if (code != 0)
        sendSuperScriptFailure(code, phase, errorText);
    return code;
}

int BackupController::sendSuperScriptFailure(int code, const std::string& phase, const std::string& errorText)
{
    // The root names the request being answered, and appears in the text too: phase "pre" with the
    // error "timeout" gives "Superscript execution failed for pre phase. backup-prepare: timeout".
    const std::string root = replyOfPhase(phase);
    XmlCommand reply(root);
    reply.setAttribute("value", "failed");
    reply.setAttribute("errormessage",
                       "Superscript execution failed for " + phase + " phase. " + root + ": " + errorText);
    reply.setAttribute("errorcode", intToString(code));
    const std::string text = reply.toXml(true);
    LOG_INFO("BackupController: Sending XML response to MEV engine: %s ", text);
    MevEngineMessenger* messenger = getSession().getMessenger();
    // Without a messenger the failure is only logged; executeSuperScript() ignores this -1 and
    // still returns the script's code.
    if (messenger == nullptr)
        return -1;
    return messenger->send(text, nullptr, nullptr, true);
}

void BackupController::addVolumeSet(std::shared_ptr<BackupVolumeSet> volumeSet)
{
    volumeSets_.push_back(std::move(volumeSet));
}

std::string BackupController::getPolicyOption(const std::string& key) const
{
    std::string value;
    // The lookup's own result is dropped, so a key present with an empty value looks the same as
    // an absent key.
    getOptionValue(policyOptions_, key, value);
    return value;
}

std::string BackupController::getJobErrorMessage() const
{
    // Collected from the services in the list at the time of the call: the text of a service that
    // was removed or stopped and freed is no longer included.
    return job_services::errorMessages(*this, job_services::listOf(services_));
}

std::string BackupController::getJobWarningMessage() const
{
    return job_services::warningMessages(*this, job_services::listOf(services_));
}

AgentEventList BackupController::getJobEvents()
{
    return job_services::takeEvents(*this, job_services::listOf(services_), jobName_);
}

uint32_t BackupController::computeChecksum(const unsigned char* buffer, size_t length)
{
    // Always one to four zero bytes more: a length that is a multiple of four gains a whole zero word.
    const size_t padded = (length & ~static_cast<size_t>(3)) + 4;
    std::vector<unsigned char> area(padded, 0);
    // An empty input may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0)
        std::memcpy(area.data(), buffer, length);
    return fletcher32(padded / 4, area.data(), 0xFFFFFFFFu);
}

// data must hold count * 4 bytes. The low half of the seed starts the first sum and the high half
// the second; with a count of 0 the seed comes back unchanged.
uint32_t BackupController::fletcher32(size_t count, const unsigned char* data, uint32_t seed)
{
    size_t words = count * 2;
    uint32_t sum1 = seed & 0xFFFFu;
    uint32_t sum2 = seed >> 16;
    // Blocks of 256 words keep both sums within 32 bits before they are folded.
    while (words > 0) {
        // With 256 words the second sum peaks near 2.2 billion, below the 32-bit limit of about
        // 4.29 billion; 512 words could pass it.
        size_t block = std::min<size_t>(words, 256);
        words -= block;
        for (; block > 0; --block, data += 2) {
            // Built byte by byte, so the result does not depend on the host's byte order or on
            // alignment: the bytes 0x34 0x12 give 0x1234.
            const uint32_t word = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
            sum1 += word;
            sum2 += sum1;
        }
        // Adds the carry above 16 bits back in: 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF. The outcome
        // can still be slightly over 16 bits, which the next block's limit allows for.
        sum1 = (sum1 & 0xFFFFu) + (sum1 >> 16);
        sum2 = (sum2 & 0xFFFFu) + (sum2 >> 16);
    }
    // Folds both sums once more, the second directly in the upper half, where its carry drops out
    // of the 32 bits. Four zero bytes with the seed 0xFFFFFFFF, the padded form of an empty file,
    // give 0xFFFFFFFF.
    return ((sum2 & 0xFFFF0000u) + (sum2 << 16)) | ((sum1 >> 16) + (sum1 & 0xFFFFu));
}
