/*
 * Two reactors are slept on as one: their handle sets and nearest timer deadlines are merged into
 * a single select call. Each reactor is copied under its own token, one after the other, and
 * neither token is held while the select sleeps. What the select reports is discarded, since its
 * return alone is the wake-up. The atomic runner_ mirrors the owner so that other threads can ask
 * who runs the loop.
 */
#include "hostagents/zurozira/session/session_reactor.h"

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_select.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include <algorithm>

namespace {

void addAll(ACE_Handle_Set& into, const ACE_Handle_Set& from)
{
    ACE_Handle_Set_Iterator handles(from);
    for (ACE_HANDLE handle = handles(); handle != ACE_INVALID_HANDLE; handle = handles())
        into.set_bit(handle);
}

} // namespace

bool SessionReactor::collectWaits(ACE_Handle_Set& read, ACE_Handle_Set& write, ACE_Handle_Set& except,
                                  ACE_Time_Value& wait)
{
    // When the token cannot be taken, the macro returns true, which the caller reads as ready and
    // so does not sleep.
    ACE_GUARD_RETURN(ACE_Select_Reactor_Token, guard, this->token_, true);
    addAll(read, this->wait_set_.rd_mask_);
    addAll(write, this->wait_set_.wr_mask_);
    addAll(except, this->wait_set_.ex_mask_);
    if (this->timer_queue_ != nullptr) {
        ACE_Time_Value* due = this->timer_queue_->calculate_timeout(&wait);
        // The wait only ever shrinks: with a maximum of 5 s and timers due in 2 s and 3 s, it ends
        // at 2 s.
        if (due != nullptr)
            wait = std::min(wait, *due);
    }
    return this->ready_set_.rd_mask_.num_set() > 0 || this->ready_set_.wr_mask_.num_set() > 0 ||
           this->ready_set_.ex_mask_.num_set() > 0;
}

void SessionReactor::waitForEither(SessionReactor& first, SessionReactor& second, const ACE_Time_Value& max)
{
    ACE_Handle_Set read, write, except;
    ACE_Time_Value wait = max;
    bool ready = first.collectWaits(read, write, except, wait);
    ready = second.collectWaits(read, write, except, wait) || ready;
    if (ready || wait <= ACE_Time_Value::zero)
        return;
    // select wants the highest handle plus one, so a highest handle of 7 gives 8.
    int width = static_cast<int>(std::max({read.max_set(), write.max_set(), except.max_set()})) + 1;
    // Interrupted or failed waits simply end the wait: the reactors then look for themselves.
    ACE_OS::select(width, read.fdset(), write.fdset(), except.fdset(), &wait);
}

int SessionReactor::owner(ACE_thread_t newOwner, ACE_thread_t* oldOwner)
{
    const int result = ACE_Select_Reactor::owner(newOwner, oldOwner);
    // Stored only after the base accepted the change, so a refused owner leaves runner_ as it was.
    if (result == 0)
        runner_.store(newOwner);
    return result;
}

bool SessionReactor::isRunByCallingThread(ACE_Reactor* reactor)
{
    auto* session = reactor != nullptr ? dynamic_cast<SessionReactor*>(reactor->implementation()) : nullptr;
    return session == nullptr || ACE_OS::thr_equal(session->runner_.load(), ACE_Thread::self());
}
