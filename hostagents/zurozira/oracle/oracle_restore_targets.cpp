// The restore-prepare step: which Oracle applications the job restores, the volume sets and configuration files
// that hold them, and the image records and database models built from each image's metadata.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "rux/common/utils/string_utils.h"

#include <climits>
#include <cstdlib>
#include <istream>

namespace {

// Compared without regard to case against an application's type attribute, but exactly against the
// type that a volume set's entity reports.
constexpr const char* kRestoredOracleType = "Oracle";
constexpr const char* kTargetsStep = "OracleRestoreService::initializeRestoreTargets_Impl";
// An image's metadata is a few kilobytes; a configuration file far beyond that is some other file, and is not
// read into memory whole.
constexpr std::streamoff kMaxMetadataBytes = 16 << 20;

// A point in time in seconds since 1970, read as 64 bits so that times after 2038 survive; one before 1970 or
// without digits reads as 0.
uint64_t targetSecondsOf(const std::string& text)
{
    // Parsing stops at the first character that is not a digit, so "1700000000.5" gives
    // 1700000000; a number too large for 64 bits is held at the largest long long.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Null unless all five attributes are present, so the caller can drop an incomplete entry whole.
// The two LSNs stay text as written, while the two times become seconds.
std::shared_ptr<LogSeq> logSequenceOf(const XmlCommand& element)
{
    std::string thread, begin, end, beginPit, endPit;
    if (!element.lookupAttribute("Thread", thread) || !element.lookupAttribute("beginLSN", begin) ||
        !element.lookupAttribute("endLSN", end) || !element.lookupAttribute("beginPIT", beginPit) ||
        !element.lookupAttribute("endPIT", endPit))
        return nullptr;
    auto sequence = std::make_shared<LogSeq>();
    sequence->thread = thread;
    sequence->beginLSN = begin;
    sequence->endLSN = end;
    sequence->beginPIT = targetSecondsOf(beginPit);
    sequence->endPIT = targetSecondsOf(endPit);
    return sequence;
}

// The leading decimal digits of a count; 0 when there are none, capped at the largest int.
int32_t leadingCount(const std::string& text)
{
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Capping after each digit also keeps the 64-bit arithmetic in range, since value * 10 + 9
        // never starts from more than INT32_MAX. "4x" gives 4, "-2" gives 0 and "99999999999"
        // gives 2147483647.
        value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(value);
}

// The whole stream as text, left at its start for the steps that read it again. False for a stream that cannot be
// measured or read, or that is too large to be an image's metadata.
bool readWholeStream(std::iostream& stream, std::string& text)
{
    // A failure flag left by an earlier reader would make tellg report -1 and the stream look
    // unmeasurable.
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    bool read = size >= 0 && size <= kMaxMetadataBytes;
    if (read) {
        text.assign(static_cast<size_t>(size), '\0');
        stream.seekg(0, std::ios::beg);
        stream.read(text.data(), size);
        // A short read counts as failure, and text may then hold a partly filled buffer that must
        // not be used. An empty stream succeeds with empty text.
        read = stream.gcount() == size;
    }
    // Reached after failures too: a short read sets the fail flag, and the rewind would not take
    // effect until it is cleared.
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return read;
}

} // namespace

// Works in two stages. The applications XML first yields the Oracle names, time zone and log
// sequences; only if it names an Oracle application are volume sets chosen and images loaded from
// the files. Both paths return 0, so hasOracleApplications_ is what tells them apart.
int OracleRestoreService::initializeRestoreTargets_Impl(ExecutionResult&, const std::string& applications,
                                                        const VolumeSetList& volumeSets, const ObjectMappings&,
                                                        const OpenFiles& files)
{
    LOG_INFO("RestoreService.Oracle: check eligibility for restore %s \n", applications);
    std::unique_ptr<XmlCommand> document(XmlCommand::create(applications));
    std::set<std::string> oracleNames;
    std::map<std::string, std::string> oracleHomes;
    int typedApplications = 0;
    if (document && document->name == "applications") {
        for (XmlCommand* child = document->firstChild; child; child = child->nextSibling) {
            LOG_INFO("RestoreService.Oracle.initializeRestoreTargets_Impl: for %s \n", child->name);
            std::string type;
            if (child->name != "application" || !child->lookupAttribute("type", type))
                continue;
            // Counted before the type and name checks, so applications of other types are
            // included: one Oracle application beside one of another type makes 2, and
            // multipleApplications_ becomes true.
            ++typedApplications;
            if (!equalsNoCase(type, kRestoredOracleType)) {
                LOG_INFO("RestoreService.Oracle.initializeRestoreTargets_Impl: NOOP for %s \n", type);
                continue;
            }
            std::string name = child->getAttribute("name");
            if (name.empty()) {
                LOG_WARN("%s: Failed to find appname for apptype %s\n", kTargetsStep, type);
                continue;
            }
            oracleNames.insert(name);
            std::string home = child->getAttribute("ORACLE_HOME");
            if (!home.empty())
                oracleHomes.emplace(name, home);
            else
                LOG_WARN("%s: Failed to find OracleHome for appname %s\n", kTargetsStep, name);
            LOG_INFO("RestoreService.Oracle.initializeRestoreTargets_Impl: find %s %s %s\n", type, name, home);
            if (child->isAttributeWritten("DBTimeZone")) {
                std::string timeZone = child->getAttribute("DBTimeZone");
                // An empty attribute keeps the zone already held. When several applications give
                // one, the last in document order wins, as the field belongs to the service and
                // not to an application.
                if (!timeZone.empty())
                    dbTimeZone_ = timeZone;
                else
                    LOG_INFO("%s: DB timezone is %s\n", kTargetsStep, dbTimeZone_);
            }
            // findNextChild takes no name and carries on the search begun by findChild on the same
            // element, so another findChild on child inside this loop would disturb it.
            for (XmlCommand* list = child->findChild("LogSequences"); list; list = child->findNextChild()) {
                for (XmlCommand* entry = list->firstChild; entry; entry = entry->nextSibling) {
                    auto sequence = entry->name == "LogSequence" ? logSequenceOf(*entry) : nullptr;
                    if (sequence)
                        addLogSequence(name, sequence);
                }
            }
        }
    }
    // These three fields are set before the early return, so a job without Oracle applications
    // also overwrites what they held.
    hasOracleApplications_ = !oracleNames.empty();
    requestedDatabases_ = oracleNames;
    multipleApplications_ = hasOracleApplications_ && typedApplications > 1;
    if (!hasOracleApplications_)
        return 0;

    LOG_INFO("RestoreService.Oracle: initialize restore targets %s \n", applications);
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets) {
        std::vector<std::string> entities;
        set->getProtectableEntityXml(entities);
        if (entities.empty())
            continue;
        // Only the first entity decides whether the set is taken; further ones in the same set are
        // not looked at.
        LOG_INFO("RestoreService.Oracle: initialize restore targets affectedEntityXml %s \n", entities.front());
        ManagedEntity entity;
        entity.fromXml(entities.front());
        LOG_INFO("RestoreService.Oracle: initialize restore targets ManagedEntity type %s \n", entity.getType());
        if (entity.getType() == kRestoredOracleType)
            getVolumeSets().push_back(set);
    }
    // Must come before loadOperationOptions, which takes no files as argument and walks
    // getConfigFiles() instead.
    setConfigFiles(files);
    if (!getVolumeSets().empty() || !files.empty())
        loadOperationOptions(oracleNames);
    // Has to follow loadOperationOptions, which adds the instances to this list. The list holds
    // general Application pointers, so entries that are not Oracle instances are skipped by the
    // cast.
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        if (auto instance = std::dynamic_pointer_cast<OracleInstance>(application))
            instance->processEnv();
    }
    getDiskgroup();
    LOG_INFO("RestoreService.Oracle: initialize restore targets completed. \n");
    return 0;
}

// Turns each usable configuration file into one image record in images_ and one OracleInstance in
// restoreTargets(). A file that fails a check is skipped and the rest still load. Two files with
// the same sid add two of each, as nothing merges them. Returns 1 when images_ is empty, otherwise
// 0 if the policy gave a channel count and -1 if the default of one was used.
int OracleRestoreService::loadOperationOptions(const std::set<std::string>& applications)
{
    LOG_INFO("RestoreService.Oracle: loadOperationOptions.start\n");
    std::string channelText;
    const bool channelsGiven = getOptionValue(getPolicyOptions(), "numberofchannels", channelText);
    const int32_t channels = channelsGiven ? leadingCount(channelText) : 1;

    for (const auto& [fileName, stream] : getConfigFiles()) {
        std::string text;
        if (!stream || !readWholeStream(*stream, text)) {
            LOG_WARN("%s: configuration file %s cannot be read as image metadata\n",
                     "OracleRestoreService::loadOperationOptions", fileName);
            continue;
        }
        auto piece = std::make_shared<OracleBackupMetadata>();
        piece->load(text);
        // Without a sid the metadata cannot be tied to a requested application, so the file is
        // passed over without a warning.
        if (piece->sid.empty())
            continue;
        // The sid has to equal an application's name attribute exactly, case included, because the
        // set compares plain strings.
        if (applications.count(piece->sid) == 0) {
            LOG_WARN("%s: Ignore loading application %s, as it does not belong to the list of affected "
                     "applications\n",
                     "OracleRestoreService::loadOperationOptions", piece->sid);
            continue;
        }

        OracleRestoreImage image;
        image.sid = piece->sid;
        // The record shares this object and does not copy it, so the instance name written to
        // piece further down also shows in the record already stored in images_.
        image.backupPiece = piece;
        // The path recorded in the metadata comes first; one derived from the sid is the fallback.
        // The same path goes to the options and to touchLogFile, so both refer to one file.
        const std::string logFile =
            piece->rmanLogLocation.empty() ? OracleUtil::getRmanLogPath(piece->sid) : piece->rmanLogLocation;
        image.options = std::make_shared<RmanBackupOptions>(channels, std::string(), piece->rmanTag, logFile);
        OracleUtil::touchLogFile(logFile);
        image.options->spfilePath = piece->spfilePath;
        image.options->asmDestination = piece->useAsm;
        images_.push_back(image);

        auto instance = std::make_shared<OracleInstance>(piece->sid, piece->userName, piece->password);
        if (piece->isRac)
            instance->isClustered = true;
        // Brings the two names into agreement: a name the new instance already has wins and is
        // written back to the metadata, otherwise the instance takes the one from the metadata.
        if (!instance->getInstanceName().empty())
            piece->instanceName = instance->getInstanceName();
        else
            instance->setInstanceName(piece->instanceName);
        instance->isAsmInstance = piece->isAsmInstance;
        instance->setBctStatus(piece->bct ? "enabled" : "disabled");
        instance->incarnation = piece->incarnation;
        instance->setRecoveryFileDest(piece->recoveryFileDest);
        instance->useOmf = piece->useOmf;
        instance->setPrimaryName(piece->primarySid);
        restoreTargets().push_back(instance);
    }
    // Tests the member and not this call's own additions, so images stored earlier also count as
    // success.
    if (images_.empty()) {
        LOG_WARN("RestoreService.Oracle: loadOperationOptions failed to load backup metadata info.\n");
        return 1;
    }
    LOG_INFO("RestoreService.Oracle: loadOperationOptions.complete\n");
    return channelsGiven ? 0 : -1;
}
