#pragma once
// A local user without rights who tries to read what the agent writes: a forked child running as `nobody` that,
// from start to stop, keeps opening each of the given Linux paths for reading and holds every file it gets open.
// At stop it reads each held file to its end and hands back what it read. A file that was open to others for an
// instant, even one made private a moment later, shows here with what was written into it afterwards.
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::testing {

class ForeignReader {
public:
    // Why no such reader can run here (not root, no `nobody` user); empty when one can.
    static std::string unavailableReason();

    // Returns once the child has tried each path once (so a file that exists now and is open to others is held).
    explicit ForeignReader(const std::vector<std::string>& paths);
    ~ForeignReader();
    ForeignReader(const ForeignReader&) = delete;
    ForeignReader& operator=(const ForeignReader&) = delete;

    // Ends the reader: everything the held files gave (at most 64 KiB), empty when it held none or they were empty.
    std::string stop();
    // Whether the child runs as `nobody` and made its first pass: a reader that never ran reads nothing either.
    bool ready() const { return ready_; }
    // How many times a path opened, known after stop.
    int opened() const { return opened_; }

private:
    pid_t child_ = -1;
    int stopWrite_ = -1;
    int resultRead_ = -1;
    int opened_ = 0;
    bool ready_ = false;
};

} // namespace platform::testing
