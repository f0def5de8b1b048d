/*
 * Keeps the process-wide tables from request root to factory or handler, and one hook, behind a
 * single mutex. Look-ups hand out copies, so a caller runs the function after the lock is
 * released, and that function may use the registry itself without a deadlock.
 */
#include "hostagents/zurozira/session/dispatch_registry.h"

DispatchRegistry& DispatchRegistry::instance()
{
    static DispatchRegistry* registry = new DispatchRegistry; // session threads may outlive static destruction
    return *registry;
}

void DispatchRegistry::registerController(const std::string& root, ControllerFactory factory)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second registration for the same root replaces the first.
    controllers_[root] = std::move(factory);
}

void DispatchRegistry::registerHandler(const std::string& root, RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[root] = std::move(handler);
}

void DispatchRegistry::setStatisticsHook(StatisticsHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    statisticsHook_ = std::move(hook);
}

void DispatchRegistry::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    controllers_.clear();
    handlers_.clear();
    statisticsHook_ = nullptr;
}

DispatchRegistry::ControllerFactory DispatchRegistry::controllerFactory(const std::string& root) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = controllers_.find(root);
    // Callers have to test the result before using it: calling an empty std::function throws
    // std::bad_function_call.
    return it == controllers_.end() ? ControllerFactory() : it->second;
}

DispatchRegistry::RequestHandler DispatchRegistry::handler(const std::string& root) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(root);
    return it == handlers_.end() ? RequestHandler() : it->second;
}

DispatchRegistry::StatisticsHook DispatchRegistry::statisticsHook() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return statisticsHook_;
}
