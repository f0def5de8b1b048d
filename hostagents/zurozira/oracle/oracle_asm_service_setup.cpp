// The set-up of the job's ASM switch and rebalance from its restore request, restore options, pending archive-log
// mount and the database's cluster resource.
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_asm_rebalance_service.h"
#include "hostagents/zurozira/oracle/oracle_asm_switch_service.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Year to second without separators: 3:04:05 on 1 February 2024 becomes 20240201030405.
constexpr const char* kRecoveryTimeFormat = "%Y%m%d%H%M%S";
// Kept as text because the rebalance service takes the power as a string and checks it itself.
constexpr const char* kDefaultRebalancePower = "2";

// What the set-up reads of the restore request; every text empty when the request does not say.
struct AsmRequestFacts {
    // Also the key for the pending mount point and the middle part of the cluster resource's name.
    std::string database;
    std::string oracleHome;
    std::string oracleUser;
    std::string clustered;
    std::string databaseRole;
    std::string diskgroup;
    OracleASMSwitchService::RACInstanceList racInstances;
};

// The children named `name` of every parent, in document order.
std::vector<XmlCommand*> asmSetupChildren(const std::vector<XmlCommand*>& parents, const char* name)
{
    // The result can serve as the next call's parents, which is how the readers below walk down
    // one level at a time. Names are compared with case, and no parent may be null. The pointers
    // belong to the parsed tree, so its root must outlive them.
    std::vector<XmlCommand*> children;
    for (XmlCommand* parent : parents)
        for (XmlCommand* child = parent->firstChild; child; child = child->nextSibling)
            if (child->name == name)
                children.push_back(child);
    return children;
}

// Null when no child has the name; the parent itself must not be null.
XmlCommand* firstAsmSetupChild(XmlCommand* parent, const char* name)
{
    std::vector<XmlCommand*> children = asmSetupChildren({parent}, name);
    return children.empty() ? nullptr : children.front();
}

// Reads like atoi; a text of more than one character that reads as 0 is logged.
int32_t racInstanceNumber(const std::string& text)
{
    // Parsed wide and then clamped, so "3000000000" gives 2147483647 instead of wrapping to a
    // negative number. Trailing text is ignored: "12abc" reads as 12.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value == 0 && text.size() > 1)
        LOG_WARN("Failed to get the required value from inumber\n");
    return static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
}

void readImageApplication(XmlCommand& root, AsmRequestFacts& facts)
{
    // Every element of a level is followed, not just the first, and a missing level leaves the
    // list empty down to the end. Of the applications found, only the first in document order is
    // read; with none, the facts stay empty.
    std::vector<XmlCommand*> lists = {&root};
    for (const char* name : {"hostObjectMetadata", "backupHost", "applicationsAndVolumesets", "applications"})
        lists = asmSetupChildren(lists, name);
    std::vector<XmlCommand*> applications = asmSetupChildren(lists, "application");
    if (applications.empty())
        return;
    XmlCommand& application = *applications.front();
    if (application.lookupAttribute("name", facts.database))
        LOG_INFO("RestoreService.Oracle: getSID---=%s\n", facts.database);
    if (application.lookupAttribute("ORACLE_HOME", facts.oracleHome))
        LOG_INFO("RestoreService.Oracle: ORACLE_HOME=%s\n", facts.oracleHome);
    if (application.lookupAttribute("oracleuser", facts.oracleUser))
        LOG_INFO("RestoreService.Oracle: oracleuser=%s\n", facts.oracleUser);
    if (application.lookupAttribute("isclustered", facts.clustered))
        LOG_INFO("RestoreService.Oracle: isclustered=%s\n", facts.clustered);
    if (application.lookupAttribute("databaserole", facts.databaseRole))
        LOG_INFO("RestoreService.Oracle: databaserole=%s\n", facts.databaseRole);
    for (XmlCommand* instance : asmSetupChildren(asmSetupChildren({&application}, "RAC-Config"), "instance"))
        facts.racInstances.push_back(std::make_shared<RACInstance>(
            instance->getAttribute("name"), racInstanceNumber(instance->getAttribute("number")),
            instance->getAttribute("hostname"), instance->getAttribute("hostip")));
}

// The image's diskgroup, which a "volgroupname" restore option overrides.
void readTargetDiskgroup(XmlCommand& root, AsmRequestFacts& facts)
{
    // Only the first "vol" of the first "app" is looked at in each "applications" element. An
    // element without a "mountedvgname" there is passed over, and the first one that has it ends
    // the search.
    for (XmlCommand* applications : asmSetupChildren({&root}, "applications")) {
        XmlCommand* app = firstAsmSetupChild(applications, "app");
        XmlCommand* vol = app ? firstAsmSetupChild(app, "vol") : nullptr;
        if (vol && vol->lookupAttribute("mountedvgname", facts.diskgroup)) {
            LOG_INFO("RestoreService.Oracle: diskgroup.rebalance=%s\n", facts.diskgroup);
            break;
        }
    }
    XmlCommand* options = firstAsmSetupChild(&root, "restore-options");
    if (!options)
        return;
    for (XmlCommand* option : asmSetupChildren({options}, "restore-option")) {
        const std::string name = option->getAttribute("name");
        if (name == "volgroupname") {
            // The loop runs on after a match, so with several "volgroupname" options the last one
            // wins.
            facts.diskgroup = option->getAttribute("value");
            LOG_INFO("RestoreService.Oracle: diskgroup=%s\n", facts.diskgroup);
        } else if (name == "asmracnodelist") {
            LOG_INFO("RestoreService.Oracle: nodeip=%s\n", option->getAttribute("value"));
        }
    }
}

std::unique_ptr<XmlCommand> parsedAsmRequest(const std::string& text)
{
    // Empty text is not parsed at all, and a root without a name counts as no request. The caller
    // then gets null and goes on with empty facts.
    std::unique_ptr<XmlCommand> root(text.empty() ? nullptr : XmlCommand::create(text));
    if (root && root->name.empty())
        root.reset();
    return root;
}

// Takes the database's cluster resource off every diskgroup but the target and points its parameter file at the
// target, unless the target is its only diskgroup already.
void moveDatabaseResource(const std::string& database, const std::string& target)
{
    // Without a target every dependency would count as another diskgroup's and be taken away.
    if (database.empty() || !ASMInstance::isAsmName(target)) {
        LOG_WARN("RestoreService.Oracle: no diskgroup to switch database %s to ('%s'); its cluster resource is "
                 "left as it is\n",
                 database, target);
        return;
    }
    ASMInstance* asmInstance = ASMInstance::instance();
    // Database "orcl" gives "ora.orcl.db".
    const std::string resource = "ora." + database + ".db";
    std::set<std::string> dependencies;
    asmInstance->getDiskgroupDependencies(database, dependencies);
    for (const std::string& diskgroup : dependencies) {
        // Compared without case, so a dependency on "DATA" survives when the target is "data".
        if (equalsNoCase(diskgroup, target))
            continue;
        LOG_INFO("%s: Removing dependency with original diskgroup %s while switching to diskgroup %s\n",
                 "OracleRestoreService::initializeASMService", diskgroup, target);
        asmInstance->removeCRSStartDependency(diskgroup, resource);
    }
    // The set still holds what was read before the removals. With DATA and IMG and target IMG,
    // DATA is removed but the size stays 2, so the parameter file's path is updated; with IMG
    // alone nothing changes. An empty set also leads to the update.
    if (dependencies.size() == 1 && equalsNoCase(*dependencies.begin(), target))
        return;
    LOG_INFO("RestoreService.Oracle: update SPfile path in CRS\n");
    asmInstance->updateCRSSpfileLoc(resource, target);
}

} // namespace

// Builds the service for the mode, "switch" or "rebalance" in any case, and stores it in
// switchService_ or rebalanceService_ without starting it. Any other mode builds neither, and the
// result is 0 all the same. Switch mode does change the cluster resource here already.
int OracleRestoreService::initializeASMService(const std::string& mode)
{
    const bool switchMode = equalsNoCase(mode, "switch");
    const bool rebalanceMode = equalsNoCase(mode, "rebalance");
    const std::string gridUser = OracleUtil::readGridKeeper();

    AsmRequestFacts facts;
    std::unique_ptr<XmlCommand> root = parsedAsmRequest(getBackupMetadata());
    if (root) {
        readImageApplication(*root, facts);
        readTargetDiskgroup(*root, facts);
    }

    const std::string options = getRestoreOptions();
    LOG_INFO("RestoreService.Oracle: RESTOREOPTIONS for ASM Switch,=%s\n", maskOptionList(options));
    std::string recoveryTime;
    if (getOptionValue(options, "recoverytime", recoveryTime)) {
        LOG_INFO("RestoreService.Oracle: recoverytime=%s\n", recoveryTime);
    } else {
        LOG_INFO("RestoreService.Oracle: recoverytime not found in restoreoption, will recover all available logs.\n");
        // An empty text is the sign for no recovery time below, so nothing the failed lookup may
        // have left can count as one.
        recoveryTime.clear();
    }

    if (switchMode) {
        std::string recoverTo;
        // Without a recovery time no conversion is made, and the switch service gets an empty
        // recoverTo.
        if (!recoveryTime.empty()) {
            std::string timeZone;
            bool daylightSaving = false;
            getBackupHostTimeZone(timeZone, daylightSaving);
            recoverTo =
                OracleUtil::formatTimeString(recoveryTime, kRecoveryTimeFormat, timeZone, dbTimeZone_, daylightSaving);
        }

        std::string archiveMount;
        const std::string mountType = getMountType();
        std::string pending;
        if (pendingMountPoints.take(facts.database, pending)) {
            LOG_INFO("RestoreService.Oracle: getDBMP for %s: initializeASMService mounttype = %s\n", facts.database,
                     mountType);
            // The pending mount becomes the archive-log mount only for a database mount or an
            // unstated type; with "log", archiveMount stays empty.
            if (mountType.empty() || equalsNoCase(mountType, "db")) {
                archiveMount = pending;
                LOG_INFO("RestoreService.Oracle: getDBMP: initializeASMService archivemount = %s\n", archiveMount);
            }
        }
        LOG_INFO("RestoreService.Oracle: recovery2time=%s\n", recoverTo);

        // Runs before the switch service exists, so the cluster resource is already changed when
        // the service is built.
        moveDatabaseResource(facts.database, facts.diskgroup);

        OracleInstance instance(facts.database);
        instance.osAuthentication = true;
        // The database name stands in when the instance gives no name of its own.
        const std::string instanceName =
            instance.getInstanceName().empty() ? facts.database : instance.getInstanceName();

        // The negated test counts everything but "true" as not clustered: an absent attribute
        // passes true here, "TRUE" passes false.
        switchService_ = std::make_shared<OracleASMSwitchService>(
            facts.database, instanceName, facts.oracleHome, facts.oracleUser, gridUser, facts.diskgroup, archiveMount,
            recoverTo, !equalsNoCase(facts.clustered, "true"), std::string(), facts.racInstances);
        if (equalsNoCase(facts.databaseRole, "PHYSICAL STANDBY"))
            switchService_->setStandby(true);
    } else if (rebalanceMode) {
        std::vector<std::string> oldDevices;
        // These are the disks to be dropped, so they must be read before the rebalance adds the
        // new devices to the same diskgroup. If none are found, startASMRebalance ends with
        // kErrorMissingDevices once the power and the mount have passed.
        ASMInstance::instance()->getASMDiskNames(facts.diskgroup, oldDevices);

        std::vector<std::string> newDevices;
        std::string power = kDefaultRebalancePower;
        // New devices and the power come only from a "restore-init" request. Under any other root
        // newDevices stays empty, which startASMRebalance refuses. A list of "/dev/sdb,,/dev/sdc"
        // gives two devices.
        if (root && root->name == "restore-init") {
            for (const std::string& device : tokenize(root->getAttribute("devices"), ',', kTokenizePlain)) {
                // An empty piece names no device.
                if (device.empty())
                    continue;
                LOG_INFO("RestoreService.Oracle: devicepath=%s\n", device);
                newDevices.push_back(device);
            }
            // The text is taken unchecked; startASMRebalance turns down a bad power before it runs
            // anything.
            if (root->lookupAttribute("powerfactor", power))
                LOG_INFO("RestoreService.Oracle: powerfactor=%s\n", power);
        }
        rebalanceService_ = std::make_shared<OracleASMRebalanceService>(facts.diskgroup, facts.oracleUser, gridUser,
                                                                        newDevices, oldDevices, power);
    }
    return 0;
}
