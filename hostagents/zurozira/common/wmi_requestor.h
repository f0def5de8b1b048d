#pragma once
// The program's one way into WMI: a requestor bound to one namespace, connected once, then used by the thread that
// connected it for enumerations, object fetches, WQL queries, event queries and method calls (with the wait for
// the job a method may start). Requestors share nothing; each user makes its own on the namespace it needs.
// Failures come back as empty results, false, HRESULTs or a WmiMethodResult, with the WMI result of the last call
// in getLastError().
#include "hostagents/platform/com.h"
#include "hostagents/platform/wmi_service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class WmiEnumerator;
class WmiInstance;

// The outcome of a method call.
struct WmiMethodResult {
    // 0 on success; the method's other return value, the failed job's ErrorCode, or -1 when the call failed, its
    // job could not be found or the wait for the job was given up.
    int32_t code = 0;
    // The requestor's last result when the call itself failed, the failed job's JobCompletionStatusCode, else
    // E_FAIL (0x80004005), success included.
    uint32_t status = 0x80004005;
    std::string errorDescription;
    std::string errorSummary;
};

// Method-call flags.
constexpr uint32_t kWmiReportJobProgress = 1; // log a running job's percentage when it changes
constexpr uint32_t kWmiLogMethodFailure = 2;  // log a non-zero return value or a failed job with its texts

// Logs a method that did not complete: its name and code, then the error summary and description when given.
void logMethodFailure(const std::string& methodName, const WmiMethodResult& result);

// A text for a WQL literal in single quotes: every backslash doubled and single quotes escaped, so that no value
// can end the literal or change the statement.
std::string wqlLiteral(const std::string& value);

class WmiRequestor {
public:
    WmiRequestor(const std::string& namespacePath, const std::string& user, const std::string& password);
    ~WmiRequestor();
    WmiRequestor(const WmiRequestor&) = delete;
    WmiRequestor& operator=(const WmiRequestor&) = delete;

    bool connect();

    // Failed enumerations are retried after 3-second pauses (5 times for classes, `retries` times for instances).
    std::shared_ptr<WmiEnumerator> enumerateClasses(const std::string& superclass);
    std::shared_ptr<WmiEnumerator> enumerateInstances(const std::string& className, int retries);
    std::shared_ptr<WmiInstance> getFirstInstance(const std::string& className);
    // retries + 1 attempts with 3-second pauses between them; none for a negative count.
    std::shared_ptr<WmiInstance> getInstance(const std::string& objectPath, int retries);
    std::shared_ptr<WmiEnumerator> execQuery(const std::string& query);
    std::shared_ptr<WmiInstance> queryFirstInstance(const std::string& query);
    std::shared_ptr<WmiEnumerator> execNotificationQuery(const std::string& query);

    // "ASSOCIATORS OF {path} WHERE ..." with the clauses that are not empty. A path or clause value that would
    // change the statement (a "}" outside a quoted key value, an unbalanced quote; a blank, quote or "=" in a
    // value) is refused with E_INVALIDARG and nothing is run.
    std::shared_ptr<WmiEnumerator> associatorsOf(const std::string& objectPath, const std::string& assocClass,
                                                 const std::string& requiredAssocQualifier,
                                                 const std::string& requiredQualifier, const std::string& resultClass,
                                                 const std::string& resultRole, const std::string& role);
    std::shared_ptr<WmiEnumerator> associatorsOf(const std::string& objectPath, const std::string& resultClass);
    std::shared_ptr<WmiEnumerator> associatorsOf(const std::shared_ptr<WmiInstance>& instance,
                                                 const std::string& resultClass);
    std::shared_ptr<WmiEnumerator> referencesOf(const std::string& objectPath, const std::string& requiredQualifier,
                                                const std::string& resultClass, const std::string& role);

    // A fresh instance of the method's input parameters, for the caller to fill.
    std::shared_ptr<WmiInstance> getMethodInParameters(const std::string& className, const std::string& methodName);
    platform::HRESULT execMethod(const std::string& objectPath, const std::string& methodName,
                                 const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out);
    // On the first instance of the class.
    WmiMethodResult invokeMethod(const std::string& className, const std::string& methodName,
                                 const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out,
                                 uint32_t flags);
    WmiMethodResult invokeMethod(const std::shared_ptr<WmiInstance>& target, const std::string& methodName,
                                 const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out,
                                 uint32_t flags);
    // Reads the return value and, for 4096, waits for the job: polls every 500 ms while it is Starting or Running,
    // until it ends, disappears, the calling thread's session is cancelled or the job wait limit has passed.
    WmiMethodResult checkMethodResult(const std::shared_ptr<WmiInstance>& out, uint32_t flags,
                                      const std::string& methodName);

    platform::HRESULT getLastError() const { return lastResult; }
    std::string getLastErrorText() const;

    // How long a job may keep running before the wait gives up (default 24 hours).
    void setJobWaitLimitMs(int64_t limitMs) { jobWaitLimitMs_ = limitMs; }

private:
    // A clause's text before its value (" ResultClass = ") and the value.
    using AssociationClause = std::pair<const char*, const std::string*>;

    bool connected();
    // head {path} WHERE and the clauses whose values are not empty, run through execQuery after the checks.
    std::shared_ptr<WmiEnumerator> associationQuery(const std::string& head, const std::string& objectPath,
                                                    const std::vector<AssociationClause>& clauses);
    bool refuseUnsafePath(const std::string& objectPath);
    bool refuseUnsafeClause(const std::string& value);

    std::string namespacePath;
    std::string user;
    std::string password;
    platform::HRESULT lastResult = 0;
    std::shared_ptr<platform::WbemLocator> locator;
    platform::WbemServicesPtr services;
    int64_t jobWaitLimitMs_;
};
