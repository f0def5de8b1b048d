#pragma once
// The host's ASM instance as the jobs of this agent know it: the account that reaches it, its version, the
// allocation-unit size of its disk groups, and the operations on its disk groups, disks, rebalances and switch
// locks. One per process; a backup- or restore-start request fills the account, the Oracle services call it.
//
// Every statement goes to the instance through SQL*Plus (the installation's wrapper, "/ AS SYSASM" with ORACLE_SID
// +ASM) and every asmcmd command as an argument vector, both started as the ASM account: the user and password
// that a request gave, else the owner of the running ASM instance. Without either, or with an account this host
// cannot start, nothing runs and the executor answers -1.
//
// Names that reach SQL or a command come from requests: disk-group names must be ASM names (isAsmName) and disk
// paths go in as SQL literals; an operation refuses anything else before it runs.
#include "hostagents/zurozira/oracle/asm_rebalance_status.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ASMInstance {
public:
    // Error codes of the operations.
    static constexpr int32_t kErrorGetDisks = 5143;
    static constexpr int32_t kErrorMount = 5146;
    static constexpr int32_t kErrorDismount = 5147;
    static constexpr int32_t kErrorDrop = 5148;
    static constexpr int32_t kErrorRebalanceStatus = 5151;
    static constexpr int32_t kErrorMakeDirectory = 5152;
    static constexpr int32_t kErrorRemoveDirectory = 5157;
    static constexpr int32_t kErrorRebalanceUndropped = 5722;
    static constexpr int32_t kErrorRebalanceGuarded = 5723;
    static constexpr int32_t kErrorCreateQuery = 5800;
    static constexpr int32_t kErrorStartRebalance = 5801;

    static ASMInstance* instance();

    void setUser(const std::string& user);
    std::string getUser() const;
    // The plain password; never logged.
    void setPassword(const std::string& password);
    std::string getPassword() const;
    // The grid account a request names: user and plain password stored, and the user recorded in the grid-keeper
    // file (OracleUtil::keepGridUser, whose code is returned).
    int32_t setGridInfo(const std::string& user, const std::string& password);
    void setAllocationUnitSize(int32_t size);
    int32_t getAllocationUnitSize() const;

    // --- Executors ---
    // Runs a SQL script on the instance: a bare name is a script of the installation's script folder, anything else
    // a file of its own path. A non-empty argument is the script's &1. 0 or -1, with SQL*Plus's output.
    int32_t executeASMSql(const std::string& scriptFile, const std::string& argument, std::string& output);
    // Runs a command (its words, the program first) with ORACLE_SID +ASM. 0 or -1, with its output.
    int32_t executeASMCmd(const std::vector<std::string>& command, std::string& output);
    // Writes a statement between the settings the ASM statements run with and "exit;", readable by the agent only.
    static bool writeSqlFile(const std::string& path, const std::string& statement);

    // --- Versions ---
    // Asks the instance for the versions still unknown.
    void processVersion();
    // Forgets the versions, so that the next use asks the instance again (after the ASM software changed).
    void clearVersions();
    std::string getSoftwareVersion() const;
    int32_t getMajorVersion() const;
    bool is12cOrHigher();
    // "asmcmd", with "--nocp" from 12c on.
    std::string getAsmcmd();
    // The largest rebalance power the version allows: 11, or 1024 from 11.2.0.2 on.
    int32_t getPowerFactor();

    // --- Disk groups and disks ---
    bool isDiskgroupMounted(const std::string& diskgroup, const std::string& devicePath);
    int32_t mountDiskgroup(const std::string& diskgroup);
    // 0 at once while the group's switch lock exists.
    int32_t dismountDiskgroup(const std::string& diskgroup, bool force);
    // 0 at once while the group's switch lock exists.
    int32_t dropDiskgroup(const std::string& diskgroup);
    // Takes the group out of the instance parameter asm_diskgroups.
    int32_t cleanupDiskgroup(const std::string& diskgroup);
    // Appends the group's disk paths (mounting the group for the question when it is not, and dismounting it after).
    int32_t getASMDisks(const std::string& diskgroup, std::vector<std::string>& disks, const std::string& devicePath);
    int32_t getASMDiskNames(const std::string& diskgroup, std::vector<std::string>& names);
    uint64_t getDeviceOSSizeMB(const std::string& devicePath);
    int32_t makeDirectory(const std::string& base, const std::string& directory, const std::string& subDirectory);
    int32_t removeDirectory(const std::string& base, const std::string& directory);
    // The entries of an ASM folder; 0 when it cannot be listed.
    int32_t getFileCount(const std::string& directory);

    // --- Rebalance and switch locks ---
    // Adds the new disks and drops the old ones with a rebalance of that power, without waiting for it.
    int32_t rebalanceDiskgroup(const std::string& diskgroup, const std::string& power,
                               const std::vector<std::string>& newDisks, const std::vector<std::string>& oldDisks);
    // Sets the number of rebalance operations still running on the group.
    int32_t checkRebalanceStatus(const std::shared_ptr<ASMRebalanceStatus>& status, const std::string& diskgroup);
    // The dropped disks' state: 0 when every one listed ("'<path>','<path>'") left the group, 5722 when one is still
    // being dropped, 5723 when one is still a member. The regenerate flag is taken for what it always is now: the
    // query is written afresh for the disks given.
    int32_t checkStatusOfASMDisks(const std::string& diskgroup, const std::string& diskList, bool regenerate);
    int32_t undropWithRebalanceDiskgroup(const std::string& diskgroup, const std::string& power);
    // Whether the group's switch lock exists, and whether it allows unmapping (UNMAP or TAL_MANAGED_SWITCH yes).
    static int32_t readSwitchLock(const std::string& diskgroup, bool& exists, bool& unmapOrManaged);
    // Rewrites an existing switch lock to allow the devices' removal.
    static int32_t unsetUnmapFlag(const std::string& diskgroup);
    // Deletes the switch lock when it says DB_REBALANCE=NO.
    static void deleteSwitchLock(const std::string& diskgroup);
    // /tal/touch\.<group in lower case>_switch.conf
    static std::string switchLockPath(const std::string& diskgroup);

    // --- Cluster resources (asm_cluster_resources.cpp) ---
    // Through crsctl and srvctl as the ASM account. A disk group is the resource ora.<GROUP>.dg, a database
    // ora.<name>.db; names are checked before a command runs (isAsmName, isCrsName).
    static constexpr int32_t kErrorCrsDependencies = 5160;
    static constexpr int32_t kErrorCrsModify = 5161;
    // Whether the SQL*Plus client is of release 10 (asked on every call).
    bool is10g();
    // The lines of the output that begin with the key (without case), except _TEMPLATE and _RTE_INTERNAL ones, each
    // followed by a line feed. 0 when one was selected, else -1.
    static int32_t selectLines(const std::string& output, const std::string& key, std::string& selected);
    // Takes the group out of the dependencies of every database resource; 0 or the last failing removal's code.
    int32_t listCRSDatabases(const std::string& diskgroup);
    // Takes the group out of the database resource's start (stop) dependencies, leaving no empty clause; 0 when
    // there was nothing to take, 5160 when the resource cannot be read, 5161 when it cannot be changed.
    int32_t removeCRSStartDependency(const std::string& diskgroup, const std::string& database);
    int32_t removeCRSStopDependency(const std::string& diskgroup, const std::string& database);
    // Deletes the group's resource unless its switch lock exists. Always 0 (a failure is logged).
    int32_t clearCRSResource(const std::string& diskgroup);
    // "<attribute>=<value>" of ora.<name>.db (lower case tried first), references to the agent's own TAL<NAME>
    // groups taken out; empty when it cannot be read.
    std::string getCRSDependency(const std::string& database, const std::string& attribute);
    std::string getStartDependencies(const std::string& database);
    std::string getStopDependencies(const std::string& database);
    // Inserts the groups the database's start dependencies name. 0.
    int32_t getDiskgroupDependencies(const std::string& database, std::set<std::string>& diskgroups);
    // Writes back a text of getStartDependencies or getStopDependencies. 1 for a text without "=", -1 for a name
    // that is not a database's, else the modify command's status.
    int32_t setCRSDependency(const std::string& database, const std::string& dependency);
    // Moves the resource's SPFILE into the group, keeping its path within the group. 0 when an argument is empty.
    int32_t updateCRSSpfileLoc(const std::string& database, const std::string& diskgroup);
    // The group on a node, or anywhere with an empty node.
    bool isDiskgroupRunning(const std::string& diskgroup, const std::string& node);
    // 0 when the group is (now) not running there, else srvctl's status.
    int32_t stopDiskgroup(const std::string& diskgroup, const std::string& node);
    int32_t startDiskgroup(const std::string& diskgroup, const std::string& node);
    // --- What a pre-flight check asks (asm_preflight_queries.cpp) ---
    struct DiskCandidate {
        std::string path;
        std::string headerStatus;
        uint64_t osMb = 0;
    };
    // The databases ASM lists as clients of the group. 0, or -1 (logged) when ASM cannot be asked.
    int32_t getDiskgroupClients(const std::string& diskgroup, std::vector<std::string>& databases);
    // The disks a rebalance may take: header status CANDIDATE, PROVISIONED or FORMER. 0, or -1 (logged).
    int32_t getRebalanceCandidates(std::vector<DiskCandidate>& disks);

    // A CRS resource or database name: a letter, then letters, digits, "_", "$", "#", "." or "-".
    static bool isCrsName(const std::string& name);

    // What ASM takes as a disk-group name: a letter, then letters, digits or "_", at most 30 characters.
    static bool isAsmName(const std::string& name);

private:
    ASMInstance() = default;

    // The account to run as, found by the lookup when no request gave one; false (logged) when there is none.
    bool runAccount(const char* method, const std::string& what, std::string& user, std::string& password);
    int32_t runScriptOfKey(const char* key, const std::vector<std::string>& arguments, std::string& output,
                           bool& found);
    // `beforeRun` makes ready what the run reads, once the account has logged on (oracle_script_runner.h).
    int32_t runSqlWords(const std::string& scriptFile, const std::vector<std::string>& arguments, std::string& output,
                        const BeforeRun& beforeRun = BeforeRun());
    // Writes the statement to a file of its own in the agent's folder, which the grid account can read (it may
    // be another user of the host) and no other account can, runs it and removes it. False (logged) when the file
    // could not be written or handed over; status -1 when the account could not log on (nothing was written).
    bool runStatementFile(const char* method, const std::string& name, const std::string& statement, int32_t& status,
                          std::string& output);
    // The disks (paths or names, by the script of the key) of a group, mounted for the question when it is not.
    int32_t listGroupDisks(const char* method, const char* key, bool forceDismount, const std::string& diskgroup,
                           std::vector<std::string>& disks, const std::string& devicePath);
    int32_t runAsmcmd(const std::string& verb, const std::string& path, std::string& output);
    int32_t removeCRSDependency(const char* method, const char* attribute, const std::string& reference,
                                const std::string& diskgroup, const std::string& database);
    // The lines of the resource's full listing that hold the attribute as a word; false when it cannot be listed
    // or holds none.
    bool crsAttributeLines(const std::string& resource, const std::string& attribute, std::string& lines);

    mutable std::mutex mutex_;
    std::string user_;
    std::string password_;
    std::string softwareVersion_;
    int32_t majorVersion_ = 0;
    int32_t allocationUnitSize_ = 0;
};
