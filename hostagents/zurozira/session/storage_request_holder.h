#pragma once
// What a storage-management job offers its states: the request text it kept when it validated the request, and
// its result value.
#include <string>

class StorageRequestHolder {
public:
    virtual ~StorageRequestHolder() = default;
    // The whole request text; empty before the request was validated.
    virtual std::string getRequestText() const = 0;
    // 0 once a request is validated, later the result of its steps.
    virtual int getResultValue() const = 0;
};
