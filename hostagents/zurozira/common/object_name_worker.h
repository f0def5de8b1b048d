#pragma once
// Asks for the names of objects on a thread of its own, so that a query that hangs (a name query can wait on the
// object's owner) costs its caller a bounded wait. A worker that does not answer in time is abandoned, never
// killed: it keeps the handle it was given, closes it once its query returns and then ends by itself. It shares
// nothing but its own state with its owner, so no lock of the owner can stay held by it.
#include "hostagents/platform/handle.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

class ObjectNameWorker {
public:
    // The object-name query (NtQueryObject with kObjectNameInformation) and the close of a handle it was given.
    using QueryFn = uint32_t (*)(platform::HANDLE, uint32_t, std::wstring&);
    using CloseFn = bool (*)(platform::HANDLE);

    // Starts the worker's thread; started() tells whether it could.
    ObjectNameWorker(QueryFn query, CloseFn close);
    // Ends a worker that is not abandoned and waits for it.
    ~ObjectNameWorker();
    ObjectNameWorker(const ObjectNameWorker&) = delete;
    ObjectNameWorker& operator=(const ObjectNameWorker&) = delete;

    // True with the name (empty when the query failed or the object has none) when the worker answers within
    // `limit` on the platform clock. False on time-out: the worker now owns `handle` and is abandoned.
    bool query(platform::HANDLE handle, std::wstring& name, std::chrono::milliseconds limit);
    bool abandoned() const { return abandoned_; }
    // False when the system gave no thread for the worker: a query then must not be made (it would never be answered).
    bool started() const { return thread_.joinable() || abandoned_; }

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    bool abandoned_ = false;
};
