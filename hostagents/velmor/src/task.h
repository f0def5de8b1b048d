#pragma once
// One unit of parallel work: run once on some thread, its result (or the exception it threw) collected once by
// get. A failure never escapes run; it waits in the task for whoever collects it.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace detail {

template <typename T>
class Task {
public:
    explicit Task(std::function<T()> function) : function_(std::move(function)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void run()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Refused from the moment the first run starts, so two threads can never run the function twice.
            if (started_)
                throw std::logic_error("Task has already been run");
            started_ = true;
        }
        std::exception_ptr error;
        std::optional<Stored> result;
        try {
            if constexpr (std::is_void_v<T>) {
                function_();
                result.emplace(true);
            } else {
                result.emplace(function_());
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(mutex_);
        error_ = std::move(error);
        result_ = std::move(result);
        done_ = true;
        doneCondition_.notify_all();
    }

    // Waits for the end of run; hands the result over (moved out) or rethrows the stored exception.
    T get()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (taken_)
            throw std::logic_error("Task result was already returned");
        doneCondition_.wait(hold, [this] { return done_; });
        taken_ = true;
        if (error_)
            std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) {
            T value = std::move(*result_);
            result_.reset();
            return value;
        }
    }

    bool isDone() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return done_;
    }

private:
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

    std::function<T()> function_;
    std::exception_ptr error_;
    std::optional<Stored> result_;
    mutable std::mutex mutex_;
    std::condition_variable doneCondition_;
    bool started_ = false;
    bool done_ = false;
    bool taken_ = false;
};

} // namespace detail
