#pragma once
// Whether one more connection may become a session without running the process out of descriptors. A session's
// socket is open once accepted; setting it up takes two socket pairs more (the notification pipes of its two
// reactors), and sessions accepted a moment ago may not have taken theirs yet. Beyond what those need, a share of
// the limit stays free for what runs already: jobs, their tools and copy engines, the log and the settings. A
// connection turned away here costs nothing more: it never gets as far as finding no descriptor for its reactors,
// nor does it leave a running job without one.
#include <string>

class DescriptorBudget {
public:
    // The socket pairs of a session's two reactors.
    static constexpr unsigned kDescriptorsPerSetUp = 4;
    static constexpr unsigned kMinimumKeptFree = 32;

    // Whether a just-accepted connection (counted in `open`) may be set up while `settingUp` other sessions have not
    // taken their reactors yet; `limit` is the most the process may hold.
    static bool admits(unsigned open, unsigned limit, unsigned settingUp);
    // The descriptors kept free for everything but new sessions: an eighth of the limit, at least kMinimumKeptFree.
    static unsigned keptFree(unsigned limit);

    // admits() on the process's own figures; when it does not, `why` says what was counted.
    static bool admitsNow(unsigned settingUp, std::string& why);
};
