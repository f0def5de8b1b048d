#pragma once
// What a storage-management job offers its states: the request text it kept when it validated the request, and
// its result value.
#include <string>

class StorageRequestHolder {
public:
    virtual ~StorageRequestHolder() = default;
    // The whole request text; empty before the request was validated.
    virtual std::string getRequestText() const = 0;
    // The storage job's opcode number of the request (0 before it was validated): the "executescript" state
    // runs for its own number only.
    virtual int getResultValue() const = 0;
};
