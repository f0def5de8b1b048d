#pragma once
// The pre-flight family: a connector checks, before a job, that the host can run it. Besides its error and warning
// texts a check leaves a result message (what the appliance shows of a check that passed, or the whole explanation of
// one that failed with the host-specific code) and, for a rebalance, the disks it found usable; the job reads both
// once the check has finished.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ManagedEntity;

class PreflightCheckService : public ProviderManagedService {
public:
    PreflightCheckService(ServiceProvider* provider, SessionContext* session);
    ~PreflightCheckService() override;

    std::string getServiceType() const override;

    // Entry operation: queues the check (type 0 to 3) and gives 0, or 5042 when the queue refuses it. The options
    // may be null; the request keeps its own copy, so the caller may free its text at once.
    virtual int preflightCheck(const ACE_Future<ExecutionContext>& started, int checkType, const char* options);

    // The connector's check, run on the service thread: 0 or an error code.
    virtual int preCheck_Impl(ExecutionResult& result, int checkType, const char* options) = 0;

    using DiskRecords = std::vector<std::shared_ptr<ManagedEntity>>;
    virtual std::string getResultMessage() const;
    virtual void setResultMessage(const std::string& text);
    virtual DiskRecords getDiskRecords() const;
    virtual void addDiskRecord(std::shared_ptr<ManagedEntity> record);

private:
    mutable std::mutex resultLock_;
    std::string resultMessage_;
    DiskRecords diskRecords_;
};
