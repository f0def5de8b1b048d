#pragma once
// The activity monitor's side of its interface (a stand-in of the service until it serves the socket itself): it
// listens on activity_monitor/rpc.sock under the platform root, in that folder made mode 0700 and owned by this
// process's user, and answers each connection's calls from the folder's state (activity_monitor.h). A client that
// runs as neither root nor this process's user is told ERROR_ACCESS_DENIED and dropped before any call. Each
// connection keeps its own ListFiles and ListBitmaps cursors, freed when it closes. Tests run it in-process; the
// program zur-activity-monitor runs it for whole-program tests.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class ActivityMonitorServer {
public:
    // Connections served at once; one more is told RPC_S_SERVER_TOO_BUSY and dropped.
    static constexpr size_t kMaxConnections = 64;

    ActivityMonitorServer();
    ~ActivityMonitorServer();
    ActivityMonitorServer(const ActivityMonitorServer&) = delete;
    ActivityMonitorServer& operator=(const ActivityMonitorServer&) = delete;

    // Listens. 0, or a Win32 code: ERROR_ACCESS_DENIED when the folder belongs to another user, the socket's errors.
    uint32_t start();
    // Stops listening, ends every connection and waits for their threads; the socket file is removed.
    void stop();

private:
    struct Connection;

    void acceptLoop();
    void serve(Connection& connection);
    void reapFinished();

    int listener_ = -1;
    int wake_[2] = {-1, -1}; // written once by stop(): every loop polls its read end
    std::thread acceptor_;
    std::mutex lock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace platform
