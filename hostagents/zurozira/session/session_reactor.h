#pragma once
// The reactor type of a session's two private reactors. The session thread waits on the handles and timers of
// both at once (waitForEither) and then lets each dispatch what is ready without waiting, so a message or a
// notification is taken up as soon as it arrives instead of at the end of the other reactor's turn.
#include <ace/Select_Reactor.h>
#include <ace/Time_Value.h>

class SessionReactor : public ACE_Select_Reactor {
public:
    SessionReactor() = default;

    // Waits until a handle of either reactor is ready, a timer of either is due, or `max` has passed.
    static void waitForEither(SessionReactor& first, SessionReactor& second, const ACE_Time_Value& max);

private:
    // Adds this reactor's waits to the sets (under its token: other threads may register meanwhile) and brings
    // `wait` down to the time until its next timer; true when something is ready without a wait.
    bool collectWaits(ACE_Handle_Set& read, ACE_Handle_Set& write, ACE_Handle_Set& except, ACE_Time_Value& wait);
};
