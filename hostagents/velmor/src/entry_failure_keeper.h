#pragma once
// How the file-system walk treats a failure on one entry of a directory: the other entries are still processed,
// so that one bad file does not leave the rest of its folder uncopied, and the first failure is raised once they
// are done. Later failures are dropped (each was reported where it happened).
#include <exception>
#include <functional>

class EntryFailureKeeper {
public:
    // Runs the work of one entry; an exception it throws is caught and kept when it is the first.
    void run(const std::function<void()>& processEntry);
    // Throws the kept exception, if any.
    void rethrowKept();

    bool hasFailure() const { return static_cast<bool>(kept_); }

private:
    std::exception_ptr kept_;
};
