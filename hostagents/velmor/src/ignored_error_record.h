#pragma once
// One failed file as the ignored-error log takes it: the file, a second path when the failed call had two, the code
// the failure stands for and a description of the failed call.
#include <cstdint>
#include <string>

class SystemError;
class VL_Exc;

struct IgnoredErrorRecord {
    std::string path;
    std::string path2;
    int32_t code = 0;
    std::string description;
    // The system error of the failed call; 0 for a failure that had none (an unknown file type ...).
    int32_t error = 0;
};

// From an engine exception: its objects, its error code and "<call>:<error text>".
void captureExceptionDetails(IgnoredErrorRecord& record, const VL_Exc& exception);
// For a failure found without an exception: "<call>:<system error text>", as an engine exception gives it.
IgnoredErrorRecord makeIgnoredErrorRecord(const std::wstring& path, int32_t code, const std::string& call,
                                          const SystemError& error);
