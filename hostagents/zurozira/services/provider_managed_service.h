#pragma once
// A job service created by a connector: the service thread's request loop, and the connector that made it. The
// service families (discovery, backup, restore ...) derive from it and add their entry operations.
#include "hostagents/zurozira/services/base_service.h"

class ServiceProvider;

class ProviderManagedService : public BaseService {
public:
    ProviderManagedService(ServiceProvider* provider, SessionContext* session);
    ~ProviderManagedService() override;

    // The service thread: takes the next request (waiting at most 2 s at a time) and runs it, until stopped. The
    // thread works for the service's session, so its log lines carry the session's job name.
    int svc() override;
    // The thread has ended.
    int close(u_long flags) override;

    virtual ServiceProvider* getProvider() const;
    // An object of the owning controller's, kept here for it (not owned).
    virtual void* getAssociatedObject() const;
    virtual void setAssociatedObject(void* object);

private:
    ServiceProvider* provider_;
    void* associatedObject_ = nullptr;
};
