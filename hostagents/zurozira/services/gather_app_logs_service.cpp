/*
 * Queues a log gathering request, which calls the connector's gatherAppLogs_Impl on the service
 * thread, and holds the paths of the gathered files. The caller waits for the future before it
 * reads the paths, because no lock guards them.
 */
#include "hostagents/zurozira/services/gather_app_logs_service.h"

#include "hostagents/zurozira/services/service_method_request.h"

namespace {

class GatherAppLogs_MO : public ServiceMethodRequest {
public:
    GatherAppLogs_MO(GatherAppLogsService* service, const ACE_Future<ExecutionContext>& started)
        : ServiceMethodRequest(started), service_(service)
    {}

protected:
    int run(ExecutionResult& result) override { return service_->gatherAppLogs_Impl(result); }

private:
    // Not owned: the service must stay alive until the request has run.
    GatherAppLogsService* service_;
};

} // namespace

GatherAppLogsService::GatherAppLogsService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

GatherAppLogsService::~GatherAppLogsService() = default;

std::string GatherAppLogsService::getServiceType() const { return "GATHER_APPLOGS"; }

int GatherAppLogsService::gatherAppLogs(const ACE_Future<ExecutionContext>& started)
{
    return queueRequest(new GatherAppLogs_MO(this, started));
}

// Assigns the whole list, so an empty vector clears the paths of an earlier gathering.
void GatherAppLogsService::setLogFiles(const std::vector<std::string>& files) { logFiles_ = files; }

std::vector<std::string> GatherAppLogsService::getLogFiles() const { return logFiles_; }
