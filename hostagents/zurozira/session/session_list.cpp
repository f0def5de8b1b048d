/*
 * Keeps raw session pointers in one process-wide list. Each operation takes the lock for itself,
 * so its answer may be outdated once it returns, unless the caller holds lock() around both the
 * call and the use of the answer.
 */
#include "hostagents/zurozira/session/session_list.h"

#include <algorithm>

SessionList& SessionList::instance()
{
    // Never destroyed: session threads may still end after the main thread has returned.
    static SessionList* list = new SessionList;
    return *list;
}

void SessionList::add(SessionContext* session)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Duplicates are not checked: a session added twice has two entries, and one remove() then
    // takes out both and returns 2.
    sessions_.push_back(session);
}

size_t SessionList::remove(SessionContext* session)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    size_t before = sessions_.size();
    sessions_.remove(session);
    return before - sessions_.size();
}

bool SessionList::contains(const SessionContext* session)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

size_t SessionList::size()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return sessions_.size();
}
