#pragma once
// The activity monitor's side of its interface (the RPC runtime's server): it listens on activity_monitor/rpc.sock
// under the platform root, in that folder made mode 0700 and owned by this process's user, and answers each
// connection's calls through the procedures it was given (activity_monitor_procedures.h; by default the folder
// state of activity_monitor.h). A call in progress runs to its end before stop() returns. A client that
// runs as neither root nor this process's user is told ERROR_ACCESS_DENIED and dropped before any call. Each
// connection keeps its own ListFiles and ListBitmaps cursors, freed when it closes. Tests run it in-process; the
// program zur-activity-monitor runs it for whole-program tests.
#include "hostagents/platform/activity_monitor_procedures.h"

#include <atomic>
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

    explicit ActivityMonitorServer(ActivityMonitorProcedures& procedures = folderStateProcedures());
    ~ActivityMonitorServer();
    ActivityMonitorServer(const ActivityMonitorServer&) = delete;
    ActivityMonitorServer& operator=(const ActivityMonitorServer&) = delete;

    // Listens. 0, or a Win32 code: ERROR_ACCESS_DENIED when the folder belongs to another user, the socket's errors.
    uint32_t start();
    // start() in its two steps: the socket made (clients queue on it), then calls accepted.
    uint32_t bind();
    uint32_t listen();
    // Stops listening, ends every connection and waits for their threads; the socket file is removed.
    void stop();
    // Enumeration cursors held by all connections together.
    size_t openCursors() const { return openCursors_.load(); }

private:
    struct Connection;

    void acceptLoop();
    void serve(Connection& connection);
    void reapFinished();

    ActivityMonitorProcedures& procedures_;
    std::atomic<size_t> openCursors_{0};
    int listener_ = -1;
    int wake_[2] = {-1, -1}; // written once by stop(): every loop polls its read end
    std::thread acceptor_;
    std::mutex lock_;
    std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace platform
