#pragma once
// The WMI stand-in over the CIM repository under <platform root>/wmi/ (the file format is in wmi_repository.h).
// Every call reads the namespace afresh, so a test can change the fixture between calls. A namespace whose files
// cannot be read fails every call with WBEM_E_FAILED; wmiRepositoryError() then tells the file, line and reason.
//
// Like CoCreateInstance, creating the locator or the text source fails with CO_E_NOTINITIALIZED on a thread that
// has not initialised COM. Only the local computer is served: "\\.\", "\\localhost\" or no server part; user credentials are refused for
// it as WMI refuses them (WBEM_E_LOCAL_CREDENTIALS). Methods run the handlers of wmi_method_handlers.h. Jobs and
// other changing objects are scripted with "poll" lines: each GetObject of the instance takes the next line's
// values. Events are posted by tests (postEvent) or by the stand-ins' own changes (postRepositoryEvent) and reach
// the event queries made before.
//
// Fault points: "CoCreateInstance(WbemLocator)", "CoCreateInstance(WbemObjectTextSrc)", "ConnectServer",
// "CoSetProxyBlanket", "CreateClassEnum", "CreateInstanceEnum", "GetObject", "ExecQuery",
// "ExecNotificationQuery", "ExecMethod", "Next", "GetObjectText", and on objects "Get", "Put", "GetMethod",
// "SpawnInstance", "Clone".
#include "hostagents/platform/wmi_service.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The reason for the calling thread's last WBEM_E_FAILED from an unreadable repository (as GetErrorInfo would
// describe it), or a query's syntax error; empty after a call that succeeded.
std::string wmiRepositoryError();

class RepositoryWmiService : public WmiService {
public:
    RepositoryWmiService();
    ~RepositoryWmiService() override;

    HRESULT createLocator(std::shared_ptr<WbemLocator>* locator) override;
    HRESULT createObjectTextSource(std::shared_ptr<WbemObjectTextSource>* source) override;

    // Hands an event object to every event query of the namespace that was made before and whose FROM class and
    // WHERE condition it satisfies.
    void postEvent(const std::wstring& nameSpace, const WbemObjectPtr& event);
    size_t eventQueries(const std::wstring& nameSpace) const;

    struct EventQueue;
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Posts an event of the namespace's event class, with the values given (text values, converted to the properties'
// types), to the repository's event queries made before, as a stand-in's own change would raise it; false when the
// namespace cannot be read, has no such event class or a value does not fit.
bool postRepositoryEvent(const std::wstring& nameSpace, const std::wstring& className,
                         const std::vector<std::pair<std::wstring, std::wstring>>& values);

// The event queries of the namespace still open: an event posted before its watcher's query is made reaches no
// one, so a test waits for the query before it posts.
size_t repositoryEventQueries(const std::wstring& nameSpace);

} // namespace platform
