#pragma once
// One WMI enumeration (of classes, instances, query results or events), handing out its objects one at a time.
// Forward-only: each object comes out once; after the end every further call gives nothing.
#include "hostagents/platform/wmi_service.h"

#include <cstdint>
#include <memory>
#include <string>

class WmiInstance;

class WmiEnumerator {
public:
    // queryText: the superclass, class or query that produced the enumeration, shown in its log line.
    WmiEnumerator(platform::WbemEnumeratorPtr enumerator, std::string queryText);
    ~WmiEnumerator();
    WmiEnumerator(const WmiEnumerator&) = delete;
    WmiEnumerator& operator=(const WmiEnumerator&) = delete;

    // The next object; empty at the end, when none came within timeoutMs (-1 waits without limit) or on failure.
    std::shared_ptr<WmiInstance> next(int32_t timeoutMs);
    // The result of the last next(); E_FAIL before the first.
    platform::HRESULT lastResult() const { return lastResult_; }
    const std::string& queryText() const { return queryText_; }

private:
    platform::WbemEnumeratorPtr enumerator;
    platform::HRESULT lastResult_;
    std::string queryText_;
};
