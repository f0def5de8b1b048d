#pragma once
// The reactor type of a session's two private reactors. The session thread waits on the handles and timers of
// both at once (waitForEither) and then lets each dispatch what is ready without waiting, so a message or a
// notification is taken up as soon as it arrives instead of at the end of the other reactor's turn.
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>
#include <ace/Time_Value.h>

#include <atomic>

class ACE_Reactor;

class SessionReactor : public ACE_Select_Reactor {
public:
    SessionReactor() = default;

    // Waits until a handle of either reactor is ready, a timer of either is due, or `max` has passed.
    static void waitForEither(SessionReactor& first, SessionReactor& second, const ACE_Time_Value& max);

    // Whether the calling thread is the one that runs the reactor's loop (a reactor of another kind counts as run by
    // the caller). Read without the reactor's token, which the loop's thread holds for a whole dispatch: a thread
    // that does not run the loop must not wait for that token where the loop's thread, inside a dispatch, may wait
    // for it (for its result, or for a lock it holds).
    static bool isRunByCallingThread(ACE_Reactor* reactor);

    int owner(ACE_thread_t newOwner, ACE_thread_t* oldOwner = nullptr) override;
    int owner(ACE_thread_t* currentOwner) override { return ACE_Select_Reactor::owner(currentOwner); }

private:
    // Adds this reactor's waits to the sets (under its token: other threads may register meanwhile) and brings
    // `wait` down to the time until its next timer; true when something is ready without a wait.
    bool collectWaits(ACE_Handle_Set& read, ACE_Handle_Set& write, ACE_Handle_Set& except, ACE_Time_Value& wait);

    // The owner as last set, beside the one the token guards; a reactor is run by the thread that made it until told.
    std::atomic<ACE_thread_t> runner_{ACE_Thread::self()};
};
