/*
 * Carries a discovery call from the caller's thread to the service thread. Either doDiscovery
 * overload packs its arguments into a request and queues it; when the request runs, it picks the
 * general or the instance form of the connector's doDiscovery_Impl. The findings stay in the
 * service, as an entity list without a lock and a discovery text with one.
 */
#include "hostagents/zurozira/services/discovery_service.h"

#include "hostagents/zurozira/services/service_method_request.h"

#include <optional>

namespace {

// Owns copies of the texts, since the caller's may be gone when the request runs. The service is
// held by plain pointer and must outlive the request.
class doDiscovery_MO : public ServiceMethodRequest {
public:
    doDiscovery_MO(DiscoveryService* service, const ACE_Future<ExecutionContext>& started, int deepDiscovery,
                   const char* options, const std::string& instanceName, const std::string& instanceType,
                   const std::string& instanceText)
        : ServiceMethodRequest(started), service_(service), deepDiscovery_(deepDiscovery), instanceName_(instanceName),
          instanceType_(instanceType), instanceText_(instanceText)
    {
        // A std::string cannot be built from a null pointer, so null leaves options_ empty and run
        // passes null on again. An empty text stays an empty text, distinct from null.
        if (options)
            options_ = options;
    }

protected:
    // Decided here, on the service thread, from the request's own texts: the third text alone names no instance.
    int run(ExecutionResult& result) override
    {
        const char* options = options_ ? options_->c_str() : nullptr;
        // Name "db1" with an empty type takes the instance form. With both empty and only the
        // third text set, the general form runs and that text is dropped.
        if (!instanceName_.empty() || !instanceType_.empty())
            return service_->doDiscovery_Impl(result, deepDiscovery_, instanceName_, instanceType_, instanceText_,
                                              options);
        return service_->doDiscovery_Impl(result, deepDiscovery_, options);
    }

private:
    DiscoveryService* service_;
    int deepDiscovery_;
    std::optional<std::string> options_;
    std::string instanceName_;
    std::string instanceType_;
    std::string instanceText_;
};

} // namespace

DiscoveryService::DiscoveryService(ServiceProvider* provider, SessionContext* session)
    : ProviderManagedService(provider, session)
{}

DiscoveryService::~DiscoveryService() = default;

std::string DiscoveryService::getServiceType() const { return "DISCOVERY"; }

int DiscoveryService::doDiscovery(const ACE_Future<ExecutionContext>& started, int deepDiscovery,
                                  const std::string& instanceName, const std::string& instanceType,
                                  const std::string& instanceText, const char* options)
{
    return queueRequest(
        new doDiscovery_MO(this, started, deepDiscovery, options, instanceName, instanceType, instanceText));
}

int DiscoveryService::doDiscovery(const ACE_Future<ExecutionContext>& started, int deepDiscovery, const char* options)
{
    // The three empty texts make run choose the general form.
    return queueRequest(new doDiscovery_MO(this, started, deepDiscovery, options, {}, {}, {}));
}

// Hands out the list itself, not a copy, so a caller that keeps the reference sees later changes
// to it.
DiscoveryService::EntityList& DiscoveryService::getApplications() { return applications_; }

std::string DiscoveryService::getDiscoveryText() const
{
    std::lock_guard<std::mutex> guard(discoveryTextLock_);
    // The copy is made while the guard is held. Returning a reference would let the caller read
    // the string while setDiscoveryText replaces it.
    return discoveryText_;
}

void DiscoveryService::setDiscoveryText(const std::string& text)
{
    std::lock_guard<std::mutex> guard(discoveryTextLock_);
    discoveryText_ = text;
}
