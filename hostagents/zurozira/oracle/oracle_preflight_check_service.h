#pragma once
// The Oracle pre-flight checks: before a switch of ASM disk groups, a rebalance, or an application-aware mount of a
// database image, the appliance asks whether the host can take it. Each check adds a step to the report ("<label>OK,"
// or "<label>Failed,<message>;"); the first failing step's code is the answer. A step that examines nothing on this
// host either fails (the account checks) or passes saying "not checked on this host"; none claims a check it did not
// make.
#include "hostagents/zurozira/services/preflight_check_service.h"

#include <cstdint>
#include <map>
#include <string>

class OraclePreflightCheckService : public PreflightCheckService {
public:
    static constexpr int32_t kErrorNoOracleHome = 5705;
    static constexpr int32_t kErrorDatabaseRunning = 5711;
    static constexpr int32_t kErrorNoRebalanceDisks = 5713;
    static constexpr int32_t kErrorBadOptions = 5719;
    static constexpr int32_t kErrorRacConflict = 5720;

    // One application of an app-aware mount check.
    struct PrecheckEntry {
        std::string sid;
        std::string oracleHome;
        std::string user;
        std::string tnsAdmin;
        std::string diagnosticDest;
        std::string totalMemory;
        std::string sgaPercentage;
        std::string sharedPoolSize;
        std::string bufferCacheSize;
        std::string name;
        std::string pdbPrefix;
        bool standalone = false;
        bool rac = true;
        bool onAsm = false;
    };

    OraclePreflightCheckService(ServiceProvider* provider, SessionContext* session);

    int preCheck_Impl(ExecutionResult& result, int checkType, const char* options) override;

    virtual int32_t isDiskgroupInUse(const std::string& diskgroup, std::string& message);
    virtual int32_t verifyDatabaseStatus(const std::string& sid, const std::string& user, const std::string& oracleHome,
                                         bool clustered, std::string& message);
    virtual int32_t switchPrecheck(ExecutionResult& result, const std::string& options);
    virtual int32_t rebalancePrecheck(ExecutionResult& result, const std::string& options);
    virtual int32_t appawarePrecheck(ExecutionResult& result, const std::string& options);
    virtual int32_t verifyUser(const std::string& user, std::string& message);
    virtual int32_t suOk(const std::string& user, std::string& message);
    virtual int32_t ownOracleHome(const std::string& user, const std::string& sid, const std::string& oracleHome,
                                  std::string& message);
    virtual int32_t isExistsTNSNamesOra(const std::string& user, const std::string& tnsAdmin,
                                        const std::string& oracleHome, std::string& message);
    virtual int32_t ownDiagDestDir(const std::string& user, const std::string& folder, std::string& message);
    virtual int32_t verifyOracleMemory(const std::string& sgaPercentage, const std::string& totalMemory,
                                       const std::string& bufferCacheSize, const std::string& sharedPoolSize,
                                       std::string& message);
    virtual int32_t verifySystemMemory(uint64_t totalMemory, std::string& message);
    virtual int32_t checkASMRacNode(std::string& message);
    virtual int32_t isASMRunning(const std::string& dataMovementMode, std::string& message);
    virtual int32_t isCRSRunning(std::string& message);
    virtual int32_t queryASMDisks();
    virtual void appendMessage(const std::string& message, std::string& report);
    virtual uint64_t getDeviceSize(const std::string& devicePath);

    // The major versions of a "sourceversion" text ("<name>:<version>,..." or a bare version for "globalentry").
    static std::map<std::string, int64_t> parseSourceVersions(const std::string& sourceVersion);
};
