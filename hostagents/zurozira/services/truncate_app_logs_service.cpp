/*
 * Runs a log truncation as a queued request: truncateAppLogs() wraps the service and the caller's
 * future in a request, and run() later calls the connector's truncateAppLogs_Impl(). The options
 * and the truncated flag are plain members, kept here for the connector to read and set.
 */
#include "hostagents/zurozira/services/truncate_app_logs_service.h"

#include "hostagents/zurozira/services/service_method_request.h"

namespace {

class TruncateAppLogs_MO : public ServiceMethodRequest {
public:
    TruncateAppLogs_MO(TruncateAppLogsService* service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    int run(ExecutionResult& result) override { return service_->truncateAppLogs_Impl(result); }

private:
    // Not owned; the service must live until the queued request has run.
    TruncateAppLogsService* service_;
};

} // namespace

TruncateAppLogsService::TruncateAppLogsService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

TruncateAppLogsService::~TruncateAppLogsService() = default;

std::string TruncateAppLogsService::getServiceType() const { return "TRUNCATE_APPLOGS"; }

int TruncateAppLogsService::truncateAppLogs(const ACE_Future<ExecutionContext>& started)
{
    return queueRequest(new TruncateAppLogs_MO(this, started));
}

void TruncateAppLogsService::setOptions(const std::string& options) { options_ = options; }

std::string TruncateAppLogsService::getOptions() const { return options_; }

// Nothing here resets the flag; it keeps its last value until set again.
void TruncateAppLogsService::setLogTruncated(int truncated) { logTruncated_ = truncated; }

int TruncateAppLogsService::isLogTruncated() const { return logTruncated_; }
