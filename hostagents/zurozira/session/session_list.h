#pragma once
// The sessions that run a job with an application name, in the order they registered. The list refers to sessions
// and owns none: a session's dispatcher removes its entry before the session is freed, and every reader walks the
// list under lock(), so an entry is never followed after its session is gone.
#include <list>
#include <mutex>

class SessionContext;

class SessionList {
public:
    static SessionList& instance();

    // Recursive: a reader may call add/remove/contains while it holds it.
    std::recursive_mutex& lock() { return lock_; }

    void add(SessionContext* session);
    // Removes every entry that is this session; how many were removed.
    size_t remove(SessionContext* session);
    bool contains(const SessionContext* session);
    size_t size();
    // The entries themselves; only while holding lock().
    const std::list<SessionContext*>& entries() const { return sessions_; }

private:
    std::recursive_mutex lock_;
    std::list<SessionContext*> sessions_;
};
