#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "rux/common/utils/string_utils.h"

#include <cstdlib>

namespace {

constexpr const char* kRestoredApplicationType = "Oracle";

// A point in time in seconds since 1970; one before 1970 or without digits reads as 0.
uint64_t secondsOf(const std::string& text)
{
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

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
    sequence->beginPIT = secondsOf(beginPit);
    sequence->endPIT = secondsOf(endPit);
    return sequence;
}

} // namespace

OraclePendingTable OracleRestoreService::pendingMountPoints("pending mount point");
OraclePendingTable OracleRestoreService::pendingConsistencyTimes("pending consistency time");
std::mutex OracleRestoreService::appMountLock;

OracleRestoreService::OracleRestoreService(ServiceProvider* provider, SessionContext* session)
    : RestoreService(provider, session)
{}

OracleRestoreService::~OracleRestoreService() = default;

int OracleRestoreService::stepNotBuilt(const char* step) const
{
    LOG_ERROR("RestoreService.Oracle: %s of Oracle databases is not available in this agent yet\n", step);
    return -1;
}

int OracleRestoreService::initializeRestoreTargets_Impl(ExecutionResult&, const std::string& applications,
                                                        const VolumeSetList&, const ObjectMappings&, const OpenFiles&)
{
    LOG_INFO("RestoreService.Oracle: check eligibility for restore %s \n", applications);
    std::unique_ptr<XmlCommand> document(XmlCommand::create(applications));
    std::set<std::string> oracleNames;
    int typedApplications = 0;
    if (document && document->name == "applications") {
        for (XmlCommand* child = document->firstChild; child; child = child->nextSibling) {
            LOG_INFO("RestoreService.Oracle.initializeRestoreTargets_Impl: for %s \n", child->name);
            std::string type;
            if (child->name != "application" || !child->lookupAttribute("type", type))
                continue;
            ++typedApplications;
            if (!equalsNoCase(type, kRestoredApplicationType)) {
                LOG_INFO("RestoreService.Oracle.initializeRestoreTargets_Impl: NOOP for %s \n", type);
                continue;
            }
            std::string name = child->getAttribute("name");
            if (name.empty()) {
                LOG_WARN("%s: Failed to find appname for apptype %s\n",
                         "OracleRestoreService::initializeRestoreTargets_Impl", type);
                continue;
            }
            oracleNames.insert(name);
            std::string timeZone = child->getAttribute("DBTimeZone");
            if (!timeZone.empty())
                dbTimeZone_ = timeZone;
            for (XmlCommand* list = child->findChild("LogSequences"); list; list = child->findNextChild()) {
                for (XmlCommand* entry = list->firstChild; entry; entry = entry->nextSibling) {
                    auto sequence = entry->name == "LogSequence" ? logSequenceOf(*entry) : nullptr;
                    if (sequence)
                        addLogSequence(name, sequence);
                }
            }
        }
    }
    hasOracleApplications_ = !oracleNames.empty();
    multipleApplications_ = hasOracleApplications_ && typedApplications > 1;
    if (!hasOracleApplications_)
        return 0;
    return stepNotBuilt("the restore preparation");
}

int OracleRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult&)
{
    return hasOracleApplications_ ? stepNotBuilt("the preparation for restore") : 0;
}

int OracleRestoreService::processApplicationsPostRestore_Impl(ExecutionResult&)
{
    return hasOracleApplications_ ? stepNotBuilt("the clean-up after restore") : 0;
}

int OracleRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult&)
{
    return hasOracleApplications_ ? stepNotBuilt("the RMAN restore") : 0;
}

int OracleRestoreService::restoreApplications_Impl(ExecutionResult&) { return 0; }

int OracleRestoreService::mountMappedVolumes_Impl(ExecutionResult&)
{
    return hasOracleApplications_ ? stepNotBuilt("the mount of mapped volumes") : 0;
}

int OracleRestoreService::mountMappedApplications_Impl(ExecutionResult&, const std::vector<DiskMapDetails>&,
                                                       MountedApplicationMap&, bool)
{
    return hasOracleApplications_ ? stepNotBuilt("the application-aware mount") : 0;
}

int OracleRestoreService::unmountMappedApplications_Impl(ExecutionResult&)
{
    return hasOracleApplications_ ? stepNotBuilt("the unmount of mapped applications") : 0;
}

int OracleRestoreService::getRestoreConfigFiles_Impl(ExecutionResult&, OpenFiles&)
{
    return hasOracleApplications_ ? stepNotBuilt("the gathering of configuration files") : 0;
}

std::shared_ptr<Application> OracleRestoreService::getMountedAppInstance(const std::map<std::string, std::string>&,
                                                                         const ManagedEntity&,
                                                                         const NameValueCollection&, bool)
{
    LOG_INFO("RestoreService.Oracle: getMountedAppInstance.start\n");
    LOG_INFO("RestoreService.Oracle: getMountedAppInstance.complete\n");
    return nullptr;
}

std::shared_ptr<Application> OracleRestoreService::createSourceApplication(const ManagedEntity&) { return nullptr; }

bool OracleRestoreService::supportsApplicationType(const ManagedEntity& entity)
{
    return entity.getType() == kRestoredApplicationType;
}
