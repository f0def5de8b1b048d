/*
 * Queues a pre-flight check as a request object that later calls the connector's preCheck_Impl on
 * the service thread, and keeps what the check leaves behind. The result message and the disk
 * records share one mutex, because the check writes them on its thread while the job may read them
 * from another.
 */
#include "hostagents/zurozira/services/preflight_check_service.h"

#include "hostagents/zurozira/services/service_method_request.h"

#include <optional>

namespace {

class PreflightCheck_MO : public ServiceMethodRequest {
public:
    PreflightCheck_MO(const ACE_Future<ExecutionContext>& started, PreflightCheckService* service, int checkType,
                      const char* options)
        : ServiceMethodRequest(started), service_(service), checkType_(checkType)
    {
        // Null and empty options stay distinct: null leaves the optional unset and reaches the
        // check as null again, while "" arrives as an empty string.
        if (options)
            options_ = options;
    }

protected:
    int run(ExecutionResult& result) override
    {
        // The pointer refers to the request's own copy, so a check must not keep it beyond the
        // request's life.
        return service_->preCheck_Impl(result, checkType_, options_ ? options_->c_str() : nullptr);
    }

private:
    // Not owned; the service has to outlive its queued requests.
    PreflightCheckService* service_;
    int checkType_;
    std::optional<std::string> options_;
};

} // namespace

PreflightCheckService::PreflightCheckService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

PreflightCheckService::~PreflightCheckService() = default;

std::string PreflightCheckService::getServiceType() const { return "PREFLIGHT"; }

int PreflightCheckService::preflightCheck(const ACE_Future<ExecutionContext>& started, int checkType,
                                          const char* options)
{
    return queueRequest(new PreflightCheck_MO(started, this, checkType, options));
}

std::string PreflightCheckService::getResultMessage() const
{
    std::lock_guard<std::mutex> guard(resultLock_);
    return resultMessage_;
}

void PreflightCheckService::setResultMessage(const std::string& text)
{
    std::lock_guard<std::mutex> guard(resultLock_);
    resultMessage_ = text;
}

PreflightCheckService::DiskRecords PreflightCheckService::getDiskRecords() const
{
    // The list is copied under the lock, so the caller can walk it while records are still being
    // added; the records themselves are shared, not copied.
    std::lock_guard<std::mutex> guard(resultLock_);
    return diskRecords_;
}

void PreflightCheckService::addDiskRecord(std::shared_ptr<ManagedEntity> record)
{
    if (!record)
        return;
    std::lock_guard<std::mutex> guard(resultLock_);
    diskRecords_.push_back(std::move(record));
}
