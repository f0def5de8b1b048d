#pragma once
// The service shell: registers the agent as a system service, starts and stops it, and runs its body under the
// service control manager. The start and stop callbacks connect it to the agent object.
#include <string>

class ProcessDaemonizer {
public:
    using Callback = int (*)(void* context);

    virtual ~ProcessDaemonizer() = default;

    // Each returns 0 or -1.
    virtual int install() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int remove() = 0;

    virtual void setNames(const std::string& name, const std::string& displayName, const std::string& description)
    {
        name_ = name;
        displayName_ = displayName;
        description_ = description;
    }
    virtual void getNames(std::string& name, std::string& displayName, std::string& description) const
    {
        name = name_;
        displayName = displayName_;
        description = description_;
    }
    virtual void setStartCallback(Callback callback, void* context)
    {
        startCallback_ = callback;
        startContext_ = context;
    }
    virtual void setStopCallback(Callback callback, void* context)
    {
        stopCallback_ = callback;
        stopContext_ = context;
    }

    virtual void reportStopped() = 0;
    // The service's running phase: calls the start callback; its result.
    virtual int runService() = 0;
    // 0 when the service is registered and can be opened with full access, else -1.
    virtual int checkAccess() = 0;

protected:
    std::string name_;
    std::string displayName_;
    std::string description_;
    Callback startCallback_ = nullptr;
    Callback stopCallback_ = nullptr;
    void* startContext_ = nullptr;
    void* stopContext_ = nullptr;
};
