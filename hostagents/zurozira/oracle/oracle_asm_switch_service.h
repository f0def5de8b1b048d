#pragma once
// Switches a database that runs on ASM onto the diskgroup built from a mounted image: writes the RAC node list
// for the ASM restore script, then runs the script with the database's environment. The scripts are not the
// agent's: they lie in /tal/tal_scripts/asmrestore/ of the database host.
//
// The script runs as an argument vector with the variables in the child's environment alone, never through a
// shell: every text that reaches it comes from a request, so each is checked (an absolute home without shell
// characters, account names, Oracle and ASM names) and a failed check runs nothing.
#include "hostagents/zurozira/oracle/oracle_restore_records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class OracleASMSwitchService {
public:
    using RACInstanceList = std::vector<std::shared_ptr<RACInstance>>;

    OracleASMSwitchService(const std::string& databaseName, const std::string& instanceName,
                           const std::string& oracleHome, const std::string& oracleUser, const std::string& gridUser,
                           const std::string& diskgroup, const std::string& archiveMount,
                           const std::string& recoveryTime, bool standalone, const std::string& errorOutput,
                           RACInstanceList racInstances);
    virtual ~OracleASMSwitchService() = default;

    // 0 when the switch script succeeded; else its failure code (the switch lock handed to
    // ASMInstance::deleteSwitchLock, the database's registration stopped and removed, the output in errorOutput),
    // or -1 (WARN) when a text fails its check and nothing ran.
    int asmSwitch();
    // Appends the shell assignments of the switch's environment, each ending with ";": C-shell "setenv" lines
    // for a user whose login shell is a C shell, else Bourne-shell assignments and exports.
    void buildEnvPrefix(const std::string& oracleHome, const std::string& sid, const std::string& osUser,
                        std::string& command) const;
    // As above for a shell of the kind given.
    void buildEnvPrefix(const std::string& oracleHome, const std::string& sid, bool cShell, std::string& command) const;

    std::string getDatabaseName() const { return databaseName_; }
    std::string getInstanceName() const { return instanceName_; }
    std::string getOracleHome() const { return oracleHome_; }
    std::string getOracleUser() const { return oracleUser_; }
    std::string getGridUser() const { return gridUser_; }
    std::string getDiskgroup() const { return diskgroup_; }
    std::string getArchiveMount() const { return archiveMount_; }
    std::string getRecoveryTime() const { return recoveryTime_; }
    bool isStandalone() const { return standalone_; }
    std::string getErrorOutput() const { return errorOutput_; }
    const RACInstanceList& getRACInstances() const { return racInstances_; }
    bool isStandby() const { return standby_; }
    void setStandby(bool value) { standby_ = value; }
    int32_t getImageLogOffset() const { return imageLogOffset_; }
    void setImageLogOffset(int32_t value) { imageLogOffset_ = value; }

    // The node file's text: the instances by number (ascending, stable), "ASM_NODE<i>:<hostname>" lines joined by
    // "\n" without a final one. An instance whose host name is no host name gets no line (WARN).
    std::string nodeConfigText() const;

private:
    // The variables the script's environment gets, as the prefix names them, PATH with the agent's own behind
    // the home's bin.
    std::map<std::string, std::string> scriptEnvironment(bool cShell) const;
    // The script and its arguments as the command line names them: the archive-log mount and the recovery time
    // (empty or not) only with a mount.
    std::vector<std::string> scriptWords() const;
    // False (WARN) when a text would not reach the script as one plain word of its kind.
    bool checkedSwitchTexts() const;
    void writeNodeConfigFile() const;

    std::string databaseName_;
    std::string instanceName_;
    std::string oracleHome_;
    std::string oracleUser_;
    std::string gridUser_;
    std::string diskgroup_;
    std::string archiveMount_;
    std::string recoveryTime_;
    bool standalone_;
    std::string errorOutput_;
    RACInstanceList racInstances_;
    bool standby_ = false;
    int32_t imageLogOffset_ = 0;
};
