#pragma once
// What the job dispatcher runs for a request root, filled in by the subsystems that own the jobs: a controller
// factory for the roots that start a job ("discover", "backup-start", ...) and a handler for the two roots that
// are answered at once by another subsystem ("remote-call-start", "catalog-file-scan"). A root that the table
// knows but for which nothing is registered is answered as an unsupported command.
//
// Register during start-up, before the listeners open; look-ups are safe from any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class BaseController;
class MevEngineMessenger;
class SessionContext;

class DispatchRegistry {
public:
    using ControllerFactory = std::function<std::unique_ptr<BaseController>(SessionContext& session)>;
    // The request text and the session's messenger; the handler replies itself. Its result is not used.
    using RequestHandler = std::function<int(const std::string& request, MevEngineMessenger* messenger)>;
    // Logs the disk manager's view of the process after a disk-heavy job's controller was made.
    using StatisticsHook = std::function<void()>;

    static DispatchRegistry& instance();

    void registerController(const std::string& root, ControllerFactory factory);
    void registerHandler(const std::string& root, RequestHandler handler);
    void setStatisticsHook(StatisticsHook hook);
    // Forgets everything (tests).
    void clear();

    // Empty functions when nothing is registered.
    ControllerFactory controllerFactory(const std::string& root) const;
    RequestHandler handler(const std::string& root) const;
    StatisticsHook statisticsHook() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, ControllerFactory> controllers_;
    std::map<std::string, RequestHandler> handlers_;
    StatisticsHook statisticsHook_;
};
