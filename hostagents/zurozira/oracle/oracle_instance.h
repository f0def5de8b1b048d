#pragma once
// One Oracle database instance of this host, as an application of the host model: its identity (entity name, which
// is the SID unless an instance name is known, service name, Oracle home), how to connect to it (credentials, role,
// named listener, authentication type, options text) and what its queries learn. It composes the instance's SQL*Plus
// connect argument, and every query of the instance runs through it and its own script runner. Used by one job at a
// time; shared through a shared pointer; no lock of its own.
//
// Nothing the appliance sends reaches SQL*Plus unchecked: the connect parts (user, service, role) must read as
// Oracle names, times as "YYYY-MM-DD HH24:MI:SS", numbers as numbers and session words as session ids; a run with
// anything else is refused (-1, logged) before a process starts.
#include "hostagents/zurozira/model/database.h"
#include "hostagents/zurozira/model/log_seq.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Kept by the system but never filled nor read.
class OracleInstanceTZMap {
public:
    virtual ~OracleInstanceTZMap() = default;
    uint64_t value = 0;
    std::string text;
    std::map<std::string, std::string> entries;
};

class OracleInstance : public Database {
public:
    explicit OracleInstance(const std::string& name);
    OracleInstance(const std::string& name, const std::string& userName, const std::string& password);
    OracleInstance(const std::string& name, const std::string& userName, const std::string& password,
                   const std::string& userRole, const std::string& namedListener);
    ~OracleInstance() override;

    bool isProtectable() const override { return false; }
    virtual bool isVersionSupported();
    // The "application" element with the instance's attributes and an empty "LogSequences" child; 0, or 1 with
    // `out` untouched when the base element cannot be made.
    int saveAsXml(std::string& out) override;
    // Not supported for Oracle instances: -1.
    int loadFromMetadata(const std::string& text) override;
    // The log mode is exactly "ARCHIVELOG".
    bool isArchivelogMode() override;
    // The database role is "PHYSICAL STANDBY" in any letter case.
    bool isStandby() const;

    std::string getInstanceName() const { return instanceName_; }
    std::string getPrimaryName() const { return primaryName_; }
    std::string getNamedListener() const { return namedListener_; }
    std::string getServiceName() const { return serviceName; }
    void setServiceName(const std::string& value) { serviceName = value; }
    std::string getOracleHome() const { return oracleHome_; }
    std::string getUserRole() const { return userRole_; }
    std::string getDatabaseRole() const { return databaseRole_; }
    std::string getOpenMode() const { return openMode_; }
    std::string getOptions() const { return options_; }
    std::string getDbid() const { return dbid_; }
    std::string getOracleUser() const { return oracleUser_; }
    std::string getDbUniqueName() const { return dbUniqueName_; }
    std::string getDbName() const { return dbName_; }
    std::string getBctStatus() const { return bctStatus_; }
    std::string getDbTimeZone() const { return dbTimeZone_; }
    std::string getRecoveryFileDest() const { return recoveryFileDest_; }
    std::string getSpfile() const { return spfile_; }
    std::string getLastError() const { return lastError_; }
    int32_t getTablespaceCount() const { return tablespaceCount_; }
    int32_t getCellCount() const { return cellCount_; }
    int32_t getNumberOfRedo() const { return numberOfRedo_; }
    uint64_t getRedoSize() const { return redoSize_; }
    uint64_t getTempTablespaceSize() const { return tempTablespaceSize_; }
    int32_t getPowerFactor() const { return powerFactor_; }
    void setInstanceName(const std::string& value) { instanceName_ = value; }
    void setOracleHome(const std::string& value) { oracleHome_ = value; }
    void setDbTimeZone(const std::string& value) { dbTimeZone_ = value; }
    void setSpfile(std::string value) { spfile_ = std::move(value); }
    void setUserRole(const std::string& value) { userRole_ = value; }
    void setNamedListener(const std::string& value) { namedListener_ = value; }
    void setBctStatus(const std::string& value) { bctStatus_ = value; }
    void setPrimaryName(const std::string& value) { primaryName_ = value; }
    void setRecoveryFileDest(const std::string& value) { recoveryFileDest_ = value; }
    // Stores the options text (applyOracleOptions does, with the role).
    void storeOptions(const std::string& value) { options_ = value; }
    // Reads the authentication type from the options text: "DB" in any letter case, from the option list or else
    // from the XML element's "authtype" attribute, switches to database authentication.
    void setOptions();

    // The quoted connect argument: "<user>/<password>@<service>[ as <role>]|<home>|<entity>|<sid>|db|<listener>".
    std::string buildConnectArgument(bool forStandby) const;
    // The connect argument, or false (logged) when a part of it could change what SQL*Plus is told.
    bool checkedConnectArgument(bool forStandby, std::string& argument) const;
    // The catalog's script of the key, as this instance: 0 or -1 (also for an unknown key, with nothing run).
    int32_t runQuery(const std::string& key, std::string& output, bool forStandby);

    int32_t queryTablespaceCount(std::string& output);
    int32_t queryDatafileCount(std::string& output);
    int32_t queryDbid(std::string& output);
    int32_t queryDbNameParameter(std::string& output);
    int32_t queryRecoveryFileDest(std::string& output);
    int32_t querySysdate(std::string& output);

    // ---- What the instance is ----
    // 0 when the credentials validated (every step then ran), 1 when they did not (lastError holds the output).
    int32_t processAll();
    int32_t processBasics();
    void processEnv();
    // "shutdown immediate" with the instance's administrative log-on, then asks the instance whether it is down:
    // true only when it answers that it is not available. One still open or mounted, or that could not be asked,
    // is false (logged).
    bool shutdownImmediate();
    bool validateCredentials(std::string& output);
    // Appends the pre-check's report ("<check>: <value>;" ...); true when every check passed.
    bool protectionPreCheck(std::string& report);
    // Always false: this agent cannot tell which node of a cluster runs the instance.
    bool isCurrentBackupNode();
    int32_t processLogMode();
    int32_t queryProductProperties();
    void processOpenMode();
    int32_t processASM();
    int32_t processBctStatus();
    int32_t processControlfiles();
    int32_t processSpfiles(std::string& spfileOut);
    int32_t processIncarnation();
    // Starts from 0 on each run.
    int32_t processArchivelogDailyAverage();
    void processDiskgroups();
    int32_t processDatabaseSize();
    int32_t processOMF();
    int32_t processDevices();

    // ---- What the backup asks while it runs ----
    uint64_t queryArchiveHistoryDays();
    uint64_t queryArchiveSize(const std::string& startTime);
    uint64_t queryArchiveSizeForRetention(uint64_t days);
    std::vector<std::string> queryBlockCorruption();
    int32_t queryReadonlyDatafiles(std::string& output);
    int32_t queryDgAppliedLogMaxTime(std::string& output);
    int32_t getRunningRmanSessions(std::vector<std::string>& sessions);
    int32_t getRunningRmanSessionPids(std::vector<std::string>& pids);
    int32_t cancelRmanJobs();
    int32_t getAsmDatabaseCompatibility(std::string& compatibility);
    int32_t queryLastArchivelogBackupInputbytes(const std::string& startTime, const std::string& endTime,
                                                uint64_t& bytes);

    // Public data: set and read by the backup, restore and discovery sides.
    std::string serviceName;
    bool isAsmInstance = false;
    int32_t incarnation = -1;
    bool isClustered = false;
    bool useOmf = false;
    bool osAuthentication = true;
    int32_t lastBackupIncarnation = 0;
    uint64_t lastArchiveCompletionTime = 0;
    std::set<std::string> diskgroupNames;
    bool usesSpfile = true;
    bool childBackup = false;
    int32_t datafileCount = 0;
    uint64_t reservedSize = 0;
    uint64_t allocatedSize = 0;
    uint64_t freeSize = 0;
    uint64_t archivelogDailyAverage = 0;
    // The log sequences of the latest archive-log backup, copied from its image's metadata.
    std::vector<std::shared_ptr<LogSeq>> logSequences;
    // Set by the backup manager: the TNS service of the archive-log backups, the primary node's service name and
    // the final size of the staging disk in bytes.
    std::string archiveTnsService;
    std::string primaryNodeServiceName;
    uint64_t stagingDiskSize = 0;
    // The volumes holding the database's files, as processDevices found them.
    std::vector<std::string>& getAffectedVolumeUuids() { return getChildNames(); }

private:
    // The SID: the instance name, else the entity name.
    std::string sid() const;
    int32_t runScript(const std::string& file, std::string& output, const std::string& extra) const;
    int32_t runKey(const char* key, std::string& output, const std::string& extra = std::string());
    int32_t runStatement(const char* statement, std::string& output) const;
    bool listenerRuns() const;

    std::unique_ptr<OracleScriptRunner> scriptRunner_;
    std::string bctStatus_;
    std::string instanceName_;
    std::string primaryName_;
    std::string oracleHome_;
    std::string userRole_;
    std::string namedListener_;
    std::string databaseRole_;
    std::string openMode_;
    std::string spfile_;
    std::string options_;
    std::string lastError_;
    std::string dbid_;
    int32_t tablespaceCount_ = 0;
    int32_t cellCount_ = 0;
    uint64_t tempTablespaceSize_ = 0;
    uint64_t redoSize_ = 0;
    int32_t numberOfRedo_ = 0;
    std::string oracleUser_;
    int32_t powerFactor_ = 11;
    std::string recoveryFileDest_;
    std::string dbTimeZone_;
    OracleInstanceTZMap timeZoneMap_;
    std::string dbUniqueName_;
    std::string dbName_;
};

// Stores the options text, takes the user role from it (empty when it names none) and reads the authentication
// type.
void applyOracleOptions(OracleInstance& instance, const std::string& options);

// "YYYY-MM-DD HH24:MI:SS" with a real date and time.
bool isOracleTimeText(const std::string& text);
// A session word as the session listing prints it: "<sid>,<serial#>" or "<sid>" in decimal digits.
bool isOracleSessionWord(const std::string& text);
// A connect identifier: a SID, a service name or host:port/service, nothing that could end a CONNECT line.
bool isOracleConnectIdentifier(const std::string& text);
// A user name as the tools read it unquoted: an Oracle name or a "C##" common user; empty for OS log-on.
bool isOracleUserName(const std::string& user);
