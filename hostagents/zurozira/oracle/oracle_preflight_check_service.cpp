/*
 * Answers the pre-flight request that comes before an Oracle job, as a text of steps, a status and
 * a code. preCheck_Impl accepts only a preflight element and hands the same text to the switch,
 * rebalance or application-aware check, which parses it again. The switch and application-aware
 * checks run their probes one after another into a PrecheckReport without stopping at a failure,
 * so the caller sees all problems at once; the rebalance check instead collects disk records. The
 * probes at the end answer 0 or an error code and explain themselves through a message argument,
 * largely by asking ASMInstance.
 */
#include "hostagents/zurozira/oracle/oracle_preflight_check_service.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/session/execution_result.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

namespace {

constexpr const char* kNotChecked = "not checked on this host";
// Names the entry built from the request's common options and also the key for a version given
// without a database name, so the lookup of the version by entry name meets the right one.
constexpr const char* kGlobalEntry = "globalentry";

// The report of one pre-check and its answer.
struct PrecheckReport {
    std::string text;
    int32_t code = 0;
    bool failed = false;

    // Adds a step; a failure sets the answer while it is still 0.
    void step(OraclePreflightCheckService& service, const std::string& label, int32_t stepCode,
              const std::string& message)
    {
        // The label brings its own trailing comma and appendMessage adds the semicolon. A failed
        // ASM step reads "verify ASM status,Failed,the ASM instance is not running;" and a passed
        // one without a message "verify ASM status,OK,;".
        service.appendMessage(label + (stepCode == 0 ? "OK," : "Failed,") + message, text);
        if (stepCode != 0) {
            failed = true;
            if (code == 0)
                code = stepCode;
        }
    }
    int32_t finish(PreflightCheckService& service, ExecutionResult& result) const
    {
        // The status follows the failed flag and not the code, because callers may also assign
        // code directly.
        result.setStatus(failed ? ExecutionResult::kStatusFailed : ExecutionResult::kStatusSuccess);
        service.setResultMessage(text);
        return code;
    }
};

// Reads leading digits and ignores the rest: "2048M" gives 2048, "abc" gives 0. A number too large
// for 64 bits is held at the limit and does not wrap.
int64_t decimalOrZero(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The attribute of the last restore-option child (empty when that child has none); with keepEarlier, the last child
// that has it.
std::string restoreOption(XmlCommand& root, const std::string& attribute, bool keepEarlier)
{
    std::string value;
    for (XmlCommand* child = root.findChild("restore-option"); child; child = root.findNextChild()) {
        std::string own;
        // With children osuser="a" and then oraclehome="/u01", asking for osuser gives "a" when
        // keepEarlier is true. When it is false the second child resets the value to empty.
        if (child->lookupAttribute(attribute, own) || !keepEarlier)
            value = own;
    }
    return value;
}

// A disk a rebalance may take, as the pre-flight reply lists it.
class RebalanceDiskRecord : public ManagedEntity {
public:
    RebalanceDiskRecord(const std::string& path, const std::string& headerStatus, uint64_t size)
        : path_(path), headerStatus_(headerStatus), size_(size)
    {}
    int toXml(std::string& out) override
    {
        XmlCommand disk("disk");
        disk.setAttribute("path", path_);
        disk.setAttribute("header_status", headerStatus_);
        disk.setUInt64Attribute("size", size_);
        out = disk.toXml(true);
        // An empty serialization is reported as -1, so the caller can tell it from a written
        // record.
        return out.empty() ? -1 : 0;
    }

private:
    std::string path_;
    std::string headerStatus_;
    uint64_t size_;
};

void logCheck(const char* name, int32_t answer, const std::string& message)
{
    LOG_INFO("%s, retval=%d, errMsg=%s", name, answer, message);
}

} // namespace

OraclePreflightCheckService::OraclePreflightCheckService(ServiceProvider* provider, SessionContext* session)
    : PreflightCheckService(provider, session)
{}

int OraclePreflightCheckService::preCheck_Impl(ExecutionResult& result, int checkType, const char* options)
{
    LOG_INFO("OraclePreflightCheckService: preCheck_Impl");
    // Types 0, 1 and 2 are switch, rebalance and application-aware. Another type is not an error:
    // it returns 0 and leaves the result as it was.
    if (checkType < 0 || checkType > 2)
        return 0;
    const std::string text = options ? options : "";
    // The job passes any request root that has an op: only a preflight element is checked.
    std::unique_ptr<XmlCommand> root(XmlCommand::create(text));
    if (!root || root->name != "preflight") {
        PrecheckReport report;
        // Rejected with a one-step report, so the job gets a failed status and a readable text.
        // The same test inside the checks below would only return 0 without setting a status.
        report.step(*this, "read preflight request,", kErrorBadOptions, "not a preflight request");
        return report.finish(*this, result);
    }
    if (checkType == 0)
        return switchPrecheck(result, text);
    if (checkType == 1)
        return rebalancePrecheck(result, text);
    return appawarePrecheck(result, text);
}

// Checks whether a database can be switched: the account on node 1, then ASM, cluster services,
// diskgroup and database on whichever node runs this. The code returned is that of the first
// failed step.
int32_t OraclePreflightCheckService::switchPrecheck(ExecutionResult& result, const std::string& options)
{
    LOG_INFO("OraclePreflightCheckService: switchPrecheck");
    std::unique_ptr<XmlCommand> root(XmlCommand::create(options));
    if (!root || root->name != "preflight")
        return 0;
    const std::string sid = root->getAttribute("name");
    const std::string type = root->getAttribute("type");
    const int64_t node = root->getLongAttribute("number");
    const bool clustered = root->getBoolAttribute("isclustered");
    const std::string diskgroup = restoreOption(*root, "preferred-diskgroup", false);
    const std::string user = restoreOption(*root, "osuser", false);
    const std::string home = restoreOption(*root, "oraclehome", false);
    LOG_INFO("OraclePreflightCheckService: switchPrecheck for sid=%s, type=%s, user=%s, oraclehome=%s, dg=%s, "
             "nodenumber=%d, isRAC=%s",
             sid, type, user, home, diskgroup, node, clustered ? "true" : "false");
    PrecheckReport report;
    std::string message;
    // The probe is an argument, so it has run and filled message before this body reads it.
    // Clearing afterwards keeps one step's text out of the next step, whose probe may leave
    // message alone.
    auto run = [&](const std::string& label, int32_t code) {
        report.step(*this, label, code, message);
        message.clear();
    };
    // The account steps are done on the first node only; the others start with the ASM step.
    if (node == 1) {
        run("verify user " + user + ",", verifyUser(user, message));
        run("verify execution rights to user " + user + ",", suOk(user, message));
        run("verify ORACLE_HOME ownership for " + user + ",", ownOracleHome(user, sid, home, message));
    }
    run("verify ASM status,", isASMRunning(std::string(), message));
    if (clustered)
        run("verify CRS status,", isCRSRunning(message));
    // Runs even without a preferred diskgroup, and then fails with "no disk group given". The
    // application-aware check skips the step in that case.
    run("verify diskgroup " + diskgroup + ",", isDiskgroupInUse(diskgroup, message));
    run("verify database " + sid + " status,", verifyDatabaseStatus(sid, user, home, clustered, message));
    return report.finish(*this, result);
}

// Succeeds when ASM offers at least one disk a rebalance may take. The request's attributes serve
// only the log line; the outcome rests on the disk query, whose records are the actual reply.
int32_t OraclePreflightCheckService::rebalancePrecheck(ExecutionResult& result, const std::string& options)
{
    const char* self = "OraclePreflightCheckService::rebalancePrecheck";
    LOG_INFO("%s", self);
    std::unique_ptr<XmlCommand> root(XmlCommand::create(options));
    std::string sid, type, node, clustered, diskgroup, user;
    if (root && root->name == "preflight") {
        sid = root->getAttribute("name");
        type = root->getAttribute("type");
        node = root->getAttribute("number");
        clustered = root->getAttribute("isclustered");
        diskgroup = restoreOption(*root, "preferred-diskgroup", true);
        user = restoreOption(*root, "osuser", true);
    }
    LOG_INFO("%s for sid=%s, type=%s, user=%s, dg=%s,  nodenumber=%s, isRAC=%s", self, sid, type, user, diskgroup, node,
             clustered);
    const int32_t code = queryASMDisks();
    // A failed query and a query that finds nothing give the same answer, so the caller cannot
    // tell them apart by code; both leave no disk to rebalance with.
    if (code != 0 || getDiskRecords().empty()) {
        result.setStatus(ExecutionResult::kStatusFailed);
        setResultMessage("query ASM Disks,Failed,Found 0 usable ASM disks with status of CANDIDATE, PROVISIONED or "
                         "FORMER for Rebalance");
        return kErrorNoRebalanceDisks;
    }
    result.setStatus(ExecutionResult::kStatusSuccess);
    return code;
}

std::map<std::string, int64_t> OraclePreflightCheckService::parseSourceVersions(const std::string& sourceVersion)
{
    const char* self = "OraclePreflightCheckService::appawarePrecheck";
    std::map<std::string, int64_t> majors;
    // Needs four dotted numbers, so "19.3" matches nothing and its database gets no entry. Static,
    // so the expression is compiled once.
    static const std::regex release(R"(\d+\.\d+\.\d+\.\d+)");
    std::vector<std::string> fields;
    for (size_t begin = 0;;) {
        const size_t comma = sourceVersion.find(',', begin);
        // The last field has no comma after it and runs to the end. An empty field is kept but
        // matches no version later.
        fields.push_back(sourceVersion.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    for (const std::string& field : fields) {
        const size_t colon = field.find(':');
        // A second colon makes it unclear where the name ends, so this field is dropped and the
        // others are still read.
        if (colon != std::string::npos && field.find(':', colon + 1) != std::string::npos) {
            LOG_INFO("%s - Failed in parsing the oracle version string with the delimiter", self);
            continue;
        }
        const std::string name = colon == std::string::npos ? kGlobalEntry : field.substr(0, colon);
        const std::string version = colon == std::string::npos ? field : field.substr(colon + 1);
        LOG_INFO("%s - DB name: %s,version string: %s", self, name, version);
        for (std::sregex_iterator match(version.begin(), version.end(), release), end; match != end; ++match) {
            const std::string found = match->str();
            const std::string major = found.substr(0, found.find('.'));
            LOG_INFO("%s - Oracle version: %s, major version: %s", self, found, major);
            // emplace does not overwrite: if a name occurs twice, or a field holds several
            // versions, the first one found stays.
            majors.emplace(name, decimalOrZero(major));
        }
    }
    return majors;
}

// Builds one entry per database to be created, runs the account, memory and name checks for each,
// then the host-wide memory and ASM checks once. Failures add up in one report and do not end the
// loop.
int32_t OraclePreflightCheckService::appawarePrecheck(ExecutionResult& result, const std::string& options)
{
    LOG_INFO("OraclePreflightCheckService: appawarePrecheck");
    std::unique_ptr<XmlCommand> root(XmlCommand::create(options));
    if (!root || root->name != "preflight")
        return 0;
    const std::string type = root->getAttribute("type");
    const int64_t node = root->getLongAttribute("number");
    const std::string dataMovementMode = root->getAttribute("datamovementmode");
    const std::string sourceVersion = root->getAttribute("sourceversion");
    const std::string volumeGroup = restoreOption(*root, "volgroupname", false);

    PrecheckEntry global;
    global.name = kGlobalEntry;
    std::map<std::string, PrecheckEntry> entries;
    bool consistencyGroup = false;
    if (XmlCommand* provisioning = root->findChild("provisioning-options")) {
        // Reads one set of options, taking whatever is absent from defaults. If the common options
        // say username "oracle" and an object has none, its entry gets "oracle"; an object's own
        // value wins.
        auto fill = [](const NameValueCollection& values, const PrecheckEntry& defaults) {
            PrecheckEntry entry = defaults;
            entry.sid = values.getValue("databasesid", defaults.sid);
            entry.oracleHome = values.getValue("orahome", defaults.oracleHome);
            entry.user = values.getValue("username", defaults.user);
            entry.tnsAdmin = values.getValue("tnsadmindir", defaults.tnsAdmin);
            entry.diagnosticDest = values.getValue("diagnostic_dest", defaults.diagnosticDest);
            entry.totalMemory = values.getValue("totalmemory", defaults.totalMemory);
            entry.sgaPercentage = values.getValue("sgapct", defaults.sgaPercentage);
            entry.sharedPoolSize = values.getValue("shared_pool_size", defaults.sharedPoolSize);
            entry.bufferCacheSize = values.getValue("db_cache_size", defaults.bufferCacheSize);
            entry.pdbPrefix = values.getValue("pdbprefix", defaults.pdbPrefix);
            // Only the exact text "true" means standalone; rac is set as its opposite, so the two
            // cannot disagree.
            entry.standalone = values.getValue("standalone", defaults.standalone ? "true" : "false") == "true";
            entry.rac = !entry.standalone;
            return entry;
        };
        global = fill(NameValueCollection(provisioning), PrecheckEntry{});
        global.name = kGlobalEntry;
        global.onAsm = root->getAttribute("isasm") == "true";
        consistencyGroup = provisioning->findChild("ConsistencyGroupName") != nullptr;
        // Single objects are read only for a consistency group. Without one, the common options
        // stand for the one database.
        if (consistencyGroup) {
            for (XmlCommand* object = provisioning->findChild("restorableobject"); object;
                 object = provisioning->findNextChild()) {
                PrecheckEntry entry = fill(NameValueCollection(object), global);
                entry.name = object->getAttribute("name");
                // When two objects share a name, the first is kept and the second is not checked.
                entries.emplace(entry.name, entry);
            }
        }
    }
    // Guarantees at least one pass through the loop, also for a request without provisioning
    // options or a group without objects.
    if (entries.empty())
        entries.emplace(global.name, global);
    const std::map<std::string, int64_t> majors =
        sourceVersion.empty() ? std::map<std::string, int64_t>() : parseSourceVersions(sourceVersion);

    PrecheckReport report;
    std::string message;
    bool conflict = false;
    uint64_t memorySum = 0;
    const PrecheckEntry* previous = nullptr;
    // The map walks the entries in name order, not in request order. That order decides which
    // neighbours are compared and which failure comes first.
    for (const auto& [name, entry] : entries) {
        const std::string prefix = consistencyGroup ? name + " DB: " : std::string();
        auto run = [&](const std::string& label, int32_t code) {
            // In a group, a failure carries the database name on both label and message, as in
            // "DB1 DB: verify user u,Failed,DB1 DB: ..."; a success carries it on the label only.
            report.step(*this, prefix + label, code, code == 0 ? message : prefix + message);
            message.clear();
        };
        LOG_INFO("OraclePreflightCheckService: appawarePrecheck for sid=%s, type=%s, user=%s, dg=%s, nodenumber=%d",
                 entry.sid, type, entry.user, volumeGroup, node);
        // Comparing neighbours is enough: if a group mixes both settings, at least one adjacent
        // pair differs. The conflict flag keeps it to one step in the report. It stands before the
        // node test, so each node checks it.
        if (global.onAsm && previous && !conflict && previous->standalone != entry.standalone) {
            conflict = true;
            report.step(*this, "Verify Standalone/RAC settings ,", kErrorRacConflict,
                        "Standalone/RAC settings should be same for all applications in a consistency group");
            // Assigned directly, since step would keep the code of an earlier failure.
            report.code = kErrorRacConflict;
        }
        previous = &entry;
        // Everything below is for the first node only, the memory sum included, so on other nodes
        // that sum stays 0.
        if (node != 1)
            continue;
        const int32_t userCode = verifyUser(entry.user, message);
        run("verify user " + entry.user + ",", userCode);
        // Also overrides an earlier code: a bad account outranks even the standalone/RAC conflict,
        // and with several bad accounts the last one's code is returned.
        if (userCode != 0)
            report.code = userCode;
        run("verify execution rights to user " + entry.user + ",", suOk(entry.user, message));
        run("verify ORACLE_HOME ownership for " + entry.user + ",",
            ownOracleHome(entry.user, std::string(), entry.oracleHome, message));
        run("verify tnsdir " + entry.tnsAdmin + ",",
            isExistsTNSNamesOra(entry.user, entry.tnsAdmin, entry.oracleHome, message));
        // One given memory setting is enough to ask for the step; with none, the report does not
        // mention it.
        if (!entry.sgaPercentage.empty() || !entry.totalMemory.empty() || !entry.bufferCacheSize.empty() ||
            !entry.sharedPoolSize.empty())
            run("verify oracle memory paramters,",
                verifyOracleMemory(entry.sgaPercentage, entry.totalMemory, entry.bufferCacheSize, entry.sharedPoolSize,
                                   message));
        if (!sourceVersion.empty()) {
            const auto major = majors.find(name);
            // A group member is looked up by its own name, so a version listed without a name does
            // not apply to it. It is logged and the length and prefix checks are left out, without
            // a failure.
            if (major == majors.end()) {
                LOG_INFO("OraclePreflightCheckService: appawarePrecheck oracle major version not found for %s", name);
            } else {
                const size_t limit = major->second < 12 ? 8 : 30;
                int32_t sidCode = 0;
                if (entry.sid.size() > limit) {
                    message = major->second < 12 ? "sid length > 8 is not supported for below 12c versions"
                                                 : "sid length > 30 is not supported";
                    sidCode = kErrorBadOptions;
                }
                run("verify oracle sid length " + entry.sid + ",", sidCode);
                // The prefix is looked at only from version 12 on; only its first character is
                // tested.
                if (!entry.pdbPrefix.empty() && major->second >= 12) {
                    int32_t pdbCode = 0;
                    // The cast is needed because isalnum is undefined for negative values, which a
                    // plain char above 127 can have.
                    if (!std::isalnum(static_cast<unsigned char>(entry.pdbPrefix[0]))) {
                        message = "pdbprefix is not started with alpha numeric";
                        pdbCode = kErrorBadOptions;
                    }
                    run("verify pdb prefix " + entry.pdbPrefix + ",", pdbCode);
                }
            }
        }
        const int64_t memory = decimalOrZero(entry.totalMemory);
        // Negative sizes count as 0; cast to unsigned they would become huge and spoil the sum.
        memorySum += memory > 0 ? static_cast<uint64_t>(memory) : 0;
    }
    // Like run, but without a database name, as these steps concern the whole host.
    auto close = [&](const std::string& label, int32_t code) {
        report.step(*this, label, code, message);
        message.clear();
    };
    close("verify system memory paramters,", verifySystemMemory(memorySum, message));
    if (global.onAsm) {
        // A standalone setting, either common or on the last entry in name order, makes the RAC
        // node list irrelevant, so the step is reported as OK without asking.
        const bool standalone = global.standalone || (previous && previous->standalone);
        close("verify standalone and asmracnodelist,", standalone ? 0 : checkASMRacNode(message));
        close("verify ASM status,", isASMRunning(dataMovementMode, message));
        if (!volumeGroup.empty())
            close("verify diskgroup " + volumeGroup + ",", isDiskgroupInUse(volumeGroup, message));
    }
    return report.finish(*this, result);
}

// Passes only when an Oracle home is known and the instance is down: a running database is the
// failure here. The home from the request is preferred, and the host's own record is read when
// that is empty.
int32_t OraclePreflightCheckService::verifyDatabaseStatus(const std::string& sid, const std::string& user,
                                                          const std::string& oracleHome, bool clustered,
                                                          std::string& message)
{
    std::string home = oracleHome;
    // Cleared on failure, so that a partly filled value is not taken for a home.
    if (home.empty() && readOracleHomeFile(sid, home) != 0)
        home.clear();
    if (home.empty()) {
        message = "Failed to get ORACLE_HOME for " + sid + " from oratab";
        return kErrorNoOracleHome;
    }
    if (OracleUtil::isInstanceRunning(sid, std::string(), user, clustered)) {
        message = "Database " + sid + " is running";
        return kErrorDatabaseRunning;
    }
    return 0;
}

// The account checks need the host's users and Oracle's file ownership rules, which this host does not model:
// they fail rather than pass unexamined.
int32_t OraclePreflightCheckService::verifyUser(const std::string&, std::string& message)
{
    logCheck("OraclePreflightCheckService::verifyUser", -1, message);
    return -1;
}

int32_t OraclePreflightCheckService::suOk(const std::string&, std::string& message)
{
    logCheck("OraclePreflightCheckService::suOk", -1, message);
    return -1;
}

int32_t OraclePreflightCheckService::ownOracleHome(const std::string&, const std::string&, const std::string&,
                                                   std::string& message)
{
    logCheck("OraclePreflightCheckService::ownOracleHome", -1, message);
    return -1;
}

int32_t OraclePreflightCheckService::isExistsTNSNamesOra(const std::string&, const std::string&, const std::string&,
                                                         std::string& message)
{
    logCheck("OraclePreflightCheckService::isExistsTNSNamesOra", -1, message);
    return -1;
}

int32_t OraclePreflightCheckService::ownDiagDestDir(const std::string&, const std::string&, std::string& message)
{
    logCheck("OraclePreflightCheckService::ownDiagDestDir", -1, message);
    return -1;
}

int32_t OraclePreflightCheckService::isCRSRunning(std::string& message)
{
    std::string output;
    const int32_t status = ASMInstance::instance()->executeASMCmd({"crsctl", "check", "crs"}, output);
    // Both are required: the command must exit with 0 and its output must contain the online
    // phrase.
    const int32_t answer = status == 0 && output.find("Cluster Ready Services is online") != std::string::npos ? 0 : -1;
    if (answer != 0)
        message =
            output.empty() ? "crsctl could not be run as the ASM account" : "Cluster Ready Services are not online";
    logCheck("OraclePreflightCheckService::isCRSRunning", answer, message);
    return answer;
}

int32_t OraclePreflightCheckService::checkASMRacNode(std::string& message)
{
    // Passes but says so: the step reads "OK,not checked on this host" in the report, so a reader
    // can tell it from a real check.
    message = kNotChecked;
    logCheck("OraclePreflightCheckService::checkASMRacNode", 0, message);
    return 0;
}

int32_t OraclePreflightCheckService::isASMRunning(const std::string&, std::string& message)
{
    std::string owner;
    // ASM counts as running when a grid user can be found; the name itself is not used.
    const int32_t answer = findGridUser(owner) ? 0 : -1;
    if (answer != 0)
        message = "the ASM instance is not running";
    logCheck("OraclePreflightCheckService::isASMRunning", answer, message);
    return answer;
}

int32_t OraclePreflightCheckService::isDiskgroupInUse(const std::string& diskgroup, std::string& message)
{
    // Starts as a failure and turns to 0 only when ASM has answered and named no database. A
    // diskgroup whose clients cannot be read is thus treated like one in use.
    int32_t answer = -1;
    std::vector<std::string> databases;
    if (diskgroup.empty()) {
        message = "no disk group given";
    } else if (ASMInstance::instance()->getDiskgroupClients(diskgroup, databases) != 0) {
        message = "unable to ask ASM which databases use " + diskgroup;
    } else if (!databases.empty()) {
        std::string names;
        for (const std::string& database : databases)
            names += (names.empty() ? "" : ", ") + database;
        message = "diskgroup " + diskgroup + " is in use by " + names;
    } else {
        answer = 0;
    }
    logCheck("OraclePreflightCheckService::isDiskgroupInUse", answer, message);
    return answer;
}

int32_t OraclePreflightCheckService::verifyOracleMemory(const std::string&, const std::string&, const std::string&,
                                                        const std::string&, std::string& message)
{
    message = kNotChecked;
    return 0;
}

int32_t OraclePreflightCheckService::verifySystemMemory(uint64_t, std::string& message)
{
    message = kNotChecked;
    return 0;
}

// Adds one record per candidate disk to the service and returns 0 even when there are none, so the
// caller must also look at the records.
int32_t OraclePreflightCheckService::queryASMDisks()
{
    std::vector<ASMInstance::DiskCandidate> disks;
    if (ASMInstance::instance()->getRebalanceCandidates(disks) != 0)
        return -1;
    for (const ASMInstance::DiskCandidate& disk : disks) {
        LOG_INFO("OraclePreflightCheckService::queryASMDisks: %s %s", disk.path, disk.headerStatus);
        addDiskRecord(std::make_shared<RebalanceDiskRecord>(disk.path, disk.headerStatus, getDeviceSize(disk.path)));
    }
    return 0;
}

void OraclePreflightCheckService::appendMessage(const std::string& message, std::string& report)
{
    report += message + ";";
}

uint64_t OraclePreflightCheckService::getDeviceSize(const std::string& devicePath)
{
    // Megabytes to bytes: 1024 MB shifted by 20 gives 1073741824.
    return ASMInstance::instance()->getDeviceOSSizeMB(devicePath) << 20;
}
