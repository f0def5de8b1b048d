/*
 * Carries an Oracle backup job through its steps by passing each step to the managers kept by
 * application name in managers_. checkApplication builds, initialises and stores a manager;
 * addAppForSnapshot_Impl then puts that manager's instance on the application list. The later
 * steps walk that list and look the manager up again by the application's name, so an item must go
 * through both calls, in that order, before a step can reach it. Walks over the managers gather
 * their result in a ForwardedCode and go on to the remaining applications after a failure, whereas
 * the export walks volume sets and stops at the first one that fails.
 */
#include "hostagents/zurozira/oracle/oracle_backup_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_log_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kOracleItemType = "Oracle";
// Searched for anywhere in a file name, not compared with the whole of it, so a prefix such as an
// instance name does not prevent the match.
constexpr const char* kPreviousRmanConf = "__rman.conf";

// The code of a step that walks the managers: the first failure stays, a later success does not hide it, and the
// failing manager's error text becomes the service's.
class ForwardedCode {
public:
    // The initial code survives only if take() is not called at all, that is, when no application
    // of the walk had a manager. Each step picks it to say whether that counts as success (0) or
    // not (1 or -1).
    explicit ForwardedCode(int initial) : code_(initial) {}
    void take(int code, const OracleBackupMgr& manager, BaseService& service)
    {
        // Returning before anything is touched keeps the code and the service's error text from
        // the same manager. Managers answering 0, 5, 0, 7 give 5, with the text of the second one.
        if (failed_)
            return;
        code_ = code;
        failed_ = code != 0;
        // A failing manager without a text leaves the service's current message in place instead
        // of blanking it.
        if (failed_ && !manager.getErrorText().empty())
            service.setErrorMsg(manager.getErrorText());
    }
    int code() const { return code_; }

private:
    int code_;
    bool failed_ = false;
};

const char* modeName(int32_t mode)
{
    return mode == OracleBackupMgr::kModeOutOfBand ? "OUTOFBAND"
           : mode == OracleBackupMgr::kModeInBand  ? "INBAND"
                                                   : "UNKNOWN";
}

// The whole file from its start; it is left at its start. Empty when it cannot be read.
std::string wholeConfigFile(FILE* file)
{
    // The handle stays open and belongs to the caller; only its position is moved here.
    std::string text;
    if (!file || std::fseek(file, 0, SEEK_END) != 0)
        return text;
    const long size = std::ftell(file);
    std::rewind(file);
    // ftell answers -1 on failure, so this test covers that as well as an empty file, and the cast
    // to size_t below sees positive values only.
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        // The second resize cuts the text to the bytes fread really delivered; without it a short
        // read would leave NUL characters at the end for the XML parser.
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::rewind(file);
    }
    return text;
}

// The decimal number the text starts with; 0 (WARN naming the attribute) when it holds none or overflows, unless
// it is one character only.
uint64_t previousLogStagingSize(const std::string& name, const std::string& text)
{
    LOG_INFO("BackupService.Oracle:identifyBackupTargets_Impl %s=%s ", name, text);
    uint64_t value = 0;
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number. Asking for a digit first makes "-1" and " 5" give 0, while "12abc" still gives 12.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        errno = 0;
        value = std::strtoull(text.c_str(), nullptr, 10);
        // On overflow strtoull returns the largest value it can hold, which would pass for a real
        // size, so it is replaced by 0. errno is cleared beforehand because a successful call does
        // not reset it.
        if (errno == ERANGE)
            value = 0;
    }
    // A lone "0" is a genuine zero and passes without a warning, as does an empty text; "00" gives
    // the same value but is warned about.
    if (value == 0 && text.size() > 1)
        LOG_WARN("OracleBackupService : failed to get %s", name);
    return value;
}

} // namespace

OracleBackupService::OracleBackupService(ServiceProvider* provider, SessionContext* session)
    : BackupService(provider, session)
{}

OracleBackupService::~OracleBackupService() { managers_.clear(); }

// Gives null for an unknown name, which the walking steps take as a reason to pass over the
// application. The pointer is shared, so the manager outlives its map entry while a caller holds
// it.
std::shared_ptr<OracleBackupMgr> OracleBackupService::getBackupMgr(const std::string& name) const
{
    const auto found = managers_.find(name);
    return found == managers_.end() ? nullptr : found->second;
}

// The manager comes back constructed but not initialised; checkApplication calls init on it before
// storing it.
std::shared_ptr<OracleBackupMgr>
OracleBackupService::makeBackupMgr(const std::shared_ptr<OracleInstance>& instance,
                                   const std::shared_ptr<OracleQuorlinProcessor>& quorlin, bool forLogs)
{
    if (forLogs)
        return std::make_shared<OracleLogBackupMgr>(instance, quorlin);
    return std::make_shared<OracleDbBackupMgr>(instance, quorlin);
}

int OracleBackupService::checkApplication(BackupItem& item)
{
    const std::string name = item.getName();
    const std::string options = item.getOptions();
    if (item.getType() != kOracleItemType)
        return 0;
    // Must be a named local: the scope lasts until the function returns and so covers both the
    // manager's init and its isAppSupported call.
    const OracleRunCancelScope work(sessionCancelCheck(getSession()));
    // The options are masked for the log because the user name and password are read out of this
    // same string just below.
    LOG_INFO("BackupService.Oracle: check application supportability of %s with options %s ", name,
             maskRequestForLog(options));

    std::string user;
    std::string password;
    OracleUtil::getCredentials(options, user, password);
    auto instance = std::make_shared<OracleInstance>(name, user, password, OracleUtil::getUserRole(options),
                                                     OracleUtil::getNamedListener(options));
    applyOracleOptions(*instance, options);
    instance->processEnv();
    auto quorlin = std::make_shared<OracleQuorlinProcessor>(options);
    quorlin->init();
    quorlin->setLogModel(getLogModel());

    const bool forLogs = quorlin->getLogType() == "log";
    if (forLogs)
        LOG_INFO("BackupService.Oracle: logbackupMgr");
    else
        LOG_INFO("BackupService.Oracle: dbbackupMgr");
    std::shared_ptr<OracleBackupMgr> created = makeBackupMgr(instance, quorlin, forLogs);
    // A manager whose init fails is dropped here and does not enter the map, so for a new name a
    // later addAppForSnapshot_Impl finds none and answers 1.
    if (const int32_t code = created->init(name, options); code != 0) {
        setErrorMsg(created->getErrorText());
        return code;
    }
    // emplace leaves an existing entry alone: for a second item of the same name the manager just
    // built is discarded, and the lookup below yields the first one. Do not use created after this
    // line, since it has been moved from.
    managers_.emplace(name, std::move(created));
    const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(name);
    if (!manager) {
        const std::string text = "OracleBackupMgr not properly reset.";
        LOG_INFO("Not able to protect Oracle due to %s error Code %d", text, 0);
        setErrorMsg(text);
        return OracleBackupMgr::kErrorProtect;
    }
    const int32_t answer = manager->isAppSupported(name, item.getType(), options);
    // 1 is the plain yes and sets no error text; another non-zero code is passed on together with
    // the manager's text. A 0 falls through to the decline below, which also sets the text but
    // leaves the manager in the map.
    if (answer != 0) {
        LOG_INFO("Check Oracle Supportability succeeded on %s ", name);
        if (answer != 1)
            setErrorMsg(manager->getErrorText());
        return answer;
    }
    setErrorMsg(manager->getErrorText());
    LOG_INFO("Not able to protect Oracle due to %s error Code %d", manager->getErrorText(), 0);
    return 0;
}

// Relies on checkApplication having stored a manager under the item's name.
int OracleBackupService::addAppForSnapshot_Impl(BackupItem& item, VirtualDisks&)
{
    LOG_INFO("BackupService.Oracle: adding instance %s ", item.getName());
    const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(item.getName());
    if (!manager || !manager->getInstance())
        return 1;
    // A second item of the name shares the first one's manager: listing its instance twice would hand every step,
    // and the log staging volume set, to it twice.
    Applications& applications = getApplications();
    // Compares pointers, not names: a repeated item is recognised because its lookup leads to the
    // same manager and thus to the very same instance object.
    if (std::find(applications.begin(), applications.end(), manager->getInstance()) != applications.end()) {
        LOG_INFO("BackupService.Oracle: instance %s is added already", item.getName());
        return 0;
    }
    applications.push_back(manager->getInstance());
    LOG_INFO("BackupService.Oracle: added instance %s ", item.getName());
    return 0;
}

// Attributes missing from a file leave the fields as they were. The matching files are applied in
// table order, so when two of them carry the same attribute, the one met later wins.
void OracleBackupService::readPreviousRmanConf(const std::shared_ptr<OracleInstance>& instance,
                                               OracleBackupMgr& manager, ConfigFileTable& targets)
{
    const std::shared_ptr<OracleBackupMetadata> metadata = manager.getMetadata();
    for (const auto& [fileName, file] : targets) {
        if (fileName.find(kPreviousRmanConf) == std::string::npos)
            continue;
        const std::string text = wholeConfigFile(file);
        if (text.empty())
            continue;
        XmlCommand root;
        root.parse(text);
        // An empty root name is the sign that parsing gave no document.
        if (root.name.empty()) {
            LOG_WARN("BackupService.Oracle: %s is not an XML document; its values are not used", fileName);
            continue;
        }
        if (root.isAttributeWritten("incarnation")) {
            const std::string value = root.getAttribute("incarnation");
            errno = 0;
            const long long incarnation = std::strtoll(value.c_str(), nullptr, 0);
            // Only 1 to INT32_MAX is taken over; for anything else, such as "0" or "2147483648",
            // the instance keeps the value it had. Base 0 in the call above lets the prefix choose
            // the notation: "0x10" reads as 16 and "010" as 8.
            if (errno != ERANGE && incarnation > 0 && incarnation <= INT32_MAX)
                instance->lastBackupIncarnation = static_cast<int32_t>(incarnation);
        }
        if (root.isAttributeWritten("archivecompletiontime")) {
            const std::string value = root.getAttribute("archivecompletiontime");
            LOG_INFO("BackupService.Oracle:identifyBackupTargets_Impl archiveTime=%s ", value);
            errno = 0;
            // A negative text would wrap to a time far in the future.
            uint64_t time = value.find('-') == std::string::npos ? std::strtoull(value.c_str(), nullptr, 0) : 0;
            // Overflow would otherwise leave the largest 64-bit value, a time far in the future.
            // Unlike the incarnation, an unusable time is not skipped but stored as 0, in the
            // instance and in the manager alike.
            if (errno == ERANGE)
                time = 0;
            instance->lastArchiveCompletionTime = time;
            manager.setArchiveCompletionTime(time);
        }
        // The values above go to the instance and the manager and need no metadata; everything
        // from here on is written into it.
        if (!metadata)
            continue;
        if (root.isAttributeWritten("ischild")) {
            const std::string value = root.getAttribute("ischild");
            LOG_INFO("BackupService.Oracle:identifyBackupTargets_Impl ischild=%s ", value);
            // Any text other than "true", in whatever case, gives false, so "yes" or "1" clears
            // the flag.
            metadata->childBackup = equalsNoCase(value, "true");
        }
        if (root.isAttributeWritten("DBID")) {
            metadata->dbid = root.getAttribute("DBID");
            LOG_INFO("BackupService.Oracle:identifyBackupTargets_Impl DBID=%s ", metadata->dbid);
        }
        // These names are the keys looked up in the file, letter for letter; respelling one here
        // would stop its value from being found.
        const std::pair<const char*, uint64_t*> sizes[] = {
            {"existinglogstatingsize", &metadata->existingLogStagingSize},
            {"availablelogstatingsize", &metadata->availableLogStagingSize},
            {"freelogstatingsize", &metadata->freeLogStagingSize},
        };
        // A missing attribute keeps the field's value, while one that is present but holds no
        // usable number sets it to 0.
        for (const auto& [attribute, field] : sizes)
            if (root.isAttributeWritten(attribute))
                *field = previousLogStagingSize(attribute, root.getAttribute(attribute));
    }
}

int OracleBackupService::identifyBackupTargets_Impl(ExecutionResult& result, ConfigFileTable& targets)
{
    if (getApplications().empty())
        return 0;
    const OracleRunCancelScope work(sessionCancelCheck(getSession()));
    LOG_INFO("BackupService.Oracle: adding staging volume ");
    ForwardedCode code(1);
    for (const std::shared_ptr<Application>& application : getApplications()) {
        const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName());
        if (!manager)
            continue;
        LOG_INFO("BackupService.Oracle: setting datamovement mode=%s", modeName(getMode()));
        manager->setDataMovementMode(getMode());
        const std::shared_ptr<QuorlinProcessor> quorlin = manager->getQuorlinProcessor();
        // The manager's processor was initialised with the item's options in checkApplication.
        // Here it receives the job's policy options and is initialised again, before the manager
        // identifies its targets.
        quorlin->setOptions(getPolicyOptions());
        quorlin->init();
        code.take(manager->identifyBackupTargets(result, targets), *manager, *this);
        // The export step walks the service's own volume sets, not the managers', so they have to
        // be handed over here. This happens even when the identify call above failed.
        for (const std::shared_ptr<BackupVolumeSet>& volumeSet : manager->getVolumeSets())
            addVolumeSet(volumeSet);
        // Runs after the manager's identify call, so the previous backup's values are there for
        // the later steps but not for that call.
        readPreviousRmanConf(manager->getInstance(), *manager, targets);
    }
    return code.code();
}

int OracleBackupService::prepareApplications_Impl(ExecutionResult& result)
{
    if (getApplications().empty())
        return 0;
    const OracleRunCancelScope work(sessionCancelCheck(getSession()));
    LOG_INFO("BackupService.Oracle: preparing application for backup ");
    ForwardedCode code(-1);
    for (const std::shared_ptr<Application>& application : getApplications()) {
        const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName());
        if (!manager)
            continue;
        manager->setDataMovementMode(getMode());
        code.take(manager->prepareApplications(result), *manager, *this);
        // The previous points in time are set after the manager's prepare call and whatever it
        // returned, so they serve the steps that follow.
        const std::shared_ptr<QuorlinProcessor> quorlin = manager->getQuorlinProcessor();
        quorlin->setPrevDbBeginPit(getPrevDbBeginPit());
        quorlin->setPrevDbEndPit(getPrevDbEndPit());
        quorlin->setPrevLogBeginPit(getPrevLogBeginPit());
        quorlin->setPrevLogEndPit(getPrevLogEndPit());
    }
    LOG_INFO("BackupService.Oracle: preparing application for backup completed ");
    return code.code();
}

int OracleBackupService::freezeApplications_Impl(ExecutionResult& result)
{
    if (getApplications().empty())
        return 0;
    const OracleRunCancelScope work(sessionCancelCheck(getSession()));
    LOG_INFO("BackupService.Oracle: freezing application for backup ");
    ForwardedCode code(0);
    // In any other mode the managers are not called and the step answers its initial 0.
    if (getMode() == OracleBackupMgr::kModeInBand) {
        for (const std::shared_ptr<Application>& application : getApplications()) {
            const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName());
            if (!manager)
                continue;
            manager->setDataMovementMode(getMode());
            code.take(manager->freezeApplications(result), *manager, *this);
            LOG_INFO("BackupService.Oracle: instance %s now is in hot backup mode ", application->getName());
        }
    }
    LOG_INFO("BackupService.Oracle: freezing application for backup completed ");
    return code.code();
}

int OracleBackupService::doSnapshot_Impl(ExecutionResult&)
{
    if (!getApplications().empty() && getMode() == OracleBackupMgr::kModeInBand)
        LOG_INFO("BackupService.Oracle: performing snapshot for INBAND ");
    return 0;
}

int OracleBackupService::syncStagingVolumes_Impl(ExecutionResult& result)
{
    if (getApplications().empty())
        return 0;
    const OracleRunCancelScope work(sessionCancelCheck(getSession()));
    LOG_INFO("BackupService.Oracle: synchronizing staging volume ");
    if (getMode() == OracleBackupMgr::kModeInBand)
        LOG_INFO("syncStagingVolumes in INBAND configuration");
    ForwardedCode code(-1);
    for (const std::shared_ptr<Application>& application : getApplications()) {
        const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName());
        if (!manager)
            continue;
        code.take(manager->syncStagingVolumes(result), *manager, *this);
        std::string truncate;
        // One application asking for it is enough for the whole job: the flag is only ever set to
        // true here, so a later application without the option does not take it back.
        if (getOptionValue(manager->getInstance()->getOptions(), "truncatelog", truncate) &&
            equalsNoCase(truncate, "yes"))
            setLogsTruncated(true);
        // A manager may have no syncer and then contributes no counters. The others add up over
        // the applications: reserved sizes of 10 and 20 make 30 for the job.
        if (const std::shared_ptr<VolumeSyncer> syncer = manager->getVolumeSyncer()) {
            addStatistic(kStatApplicationSize, static_cast<uint64_t>(syncer->getApplicationSize()));
            addStatistic(kStatApplicationReservedSize, static_cast<uint64_t>(syncer->getApplicationReservedSize()));
            addStatistic(kStatBytesCopied, static_cast<uint64_t>(syncer->getBytesCopied()));
        }
    }
    // Has to wait until the loop is over, because only then does the reserved size cover all the
    // applications; both device sizes are taken from that total.
    copyStatistic(kStatApplicationReservedSize, kStatDeviceSize);
    copyStatistic(kStatApplicationReservedSize, kStatAllocatedDeviceSize);
    LOG_INFO("BackupService.Oracle: synchronized staging volume ");
    return code.code();
}

int OracleBackupService::exportStagingVolumes_Impl(ExecutionResult&)
{
    if (getMode() != OracleBackupMgr::kModeOutOfBand) {
        LOG_INFO("exportStagingVolumes in INBAND configuration");
        return 0;
    }
    LOG_INFO("exportStagingVolumes in OUT-OF-BAND configuration");
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
        LOG_INFO("Exporting staging volumes of volume set with uuid %s", volumeSet->getUuid());
        // A failure ends the step at once, and volume sets exported before it are not undone here.
        // Without volume sets the step answers 0.
        if (const int code = volumeSet->exportVolumes(); code != 0) {
            LOG_WARN("exportStagingVolumes_Impl failed exporting volumes for volumeset %s, err %d",
                     volumeSet->getUuid(), code);
            return code;
        }
    }
    return 0;
}

int OracleBackupService::unfreezeApplications_Impl(ExecutionResult& result)
{
    if (getApplications().empty())
        return 0;
    LOG_INFO("BackupService.Oracle: unfreezing application for backup ");
    ForwardedCode code(0);
    // A failure at one instance does not end the walk, so the others still get their turn to leave
    // hot backup mode.
    for (const std::shared_ptr<Application>& application : getApplications()) {
        if (const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName()))
            code.take(manager->unfreezeApplications(result), *manager, *this);
        LOG_INFO("BackupService.Oracle: instance %s now is out of hot backup mode ", application->getName());
    }
    return code.code();
}

int OracleBackupService::cleanupPostSnapshot_Impl(ExecutionResult& result, int32_t afterFailure)
{
    // The base clean-up comes first, even with an empty application list, and its result is not
    // looked at. afterFailure goes to it alone; the managers below are not told, and they are
    // called whatever the mode.
    BackupService::cleanupPostSnapshot_Impl(result, afterFailure);
    if (getApplications().empty())
        return 0;
    ForwardedCode code(1);
    for (const std::shared_ptr<Application>& application : getApplications())
        if (const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName()))
            code.take(manager->cleanupPostSnapshot(result), *manager, *this);
    LOG_INFO("BackupService.Oracle: cleanup snapshot. ");
    return code.code();
}

int OracleBackupService::getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& files)
{
    LOG_INFO("OracleBackupService: getBackupConfigFiles_Impl: generating Oracle backup configuration files ");
    // Starting from 0 makes an empty application list a success without a separate test. The
    // managers are all given the same file table, one after the other.
    ForwardedCode code(0);
    for (const std::shared_ptr<Application>& application : getApplications())
        if (const std::shared_ptr<OracleBackupMgr> manager = getBackupMgr(application->getName()))
            code.take(manager->getBackupConfigFiles_Impl(result, files), *manager, *this);
    LOG_INFO("OracleBackupService: getBackupConfigFiles_Impl: generating Oracle backup configuration files "
             "completed.");
    return code.code();
}
