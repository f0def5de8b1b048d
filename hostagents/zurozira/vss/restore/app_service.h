#pragma once
// The service of one kind of VSS application: what the agent knows of preparing, copying, mounting, restoring and
// describing the applications of one writer (SQL Server, Exchange, Hyper-V, SharePoint, file systems, the system
// state, any other writer). The subclasses answer for their applications; the base gives the neutral answers. A
// service keeps the requestor it was made with for its own later questions.
#include "hostagents/zurozira/model/vss_application.h"

#include <memory>
#include <string>

class Application;
class VssRequestor;

class AppService {
public:
    using Details = VssApplication::VssApplicationDetails;

    explicit AppService(VssRequestor* requestor) : requestor_(requestor) {}
    virtual ~AppService() = default;
    AppService(const AppService&) = delete;
    AppService& operator=(const AppService&) = delete;

    // The service of a writer's applications, by the writer's name (exact), holding the requestor (not owned).
    // The services of the single writers come with their own subsystems; until then every writer has the base.
    static std::shared_ptr<AppService> create(const std::string& writerName, VssRequestor* requestor);

    // The application's version, log mode and log sequences, asked with the given account; the base knows none
    // and answers an empty pointer.
    virtual std::shared_ptr<Details> getApplicationDetails(const std::shared_ptr<Application>& application,
                                                           const std::string& userName, const std::string& password);

    VssRequestor* getRequestor() const { return requestor_; }

private:
    VssRequestor* requestor_;
};
