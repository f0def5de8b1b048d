#pragma once
// One binding of the change tracker to the activity-monitor service, opened for one operation and closed before
// it returns. Opening follows the runtime's steps and logs the one that fails; a binding whose peer check fails
// (the server's user, or the server's verdict on this client) is not used.
#include "hostagents/platform/activity_monitor_client.h"

#include <string>

class ActivityMonitorBinding {
public:
    ActivityMonitorBinding() = default;
    ~ActivityMonitorBinding() { close(); }
    ActivityMonitorBinding(const ActivityMonitorBinding&) = delete;
    ActivityMonitorBinding& operator=(const ActivityMonitorBinding&) = delete;

    // True when the service answered a Ping on an authenticated binding.
    bool open();
    void close();
    bool isOpen() const { return client_.bound(); }
    platform::ActivityMonitorClient& client() { return client_; }

private:
    std::wstring stringBinding_;
    platform::ActivityMonitorClient client_;
};
