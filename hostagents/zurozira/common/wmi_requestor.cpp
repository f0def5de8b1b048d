/*
 * Talks to one WMI namespace: it connects, enumerates, queries, follows associations and calls
 * methods, waiting for the jobs that methods start. connect() must succeed first, because the
 * other calls work through the services pointer it sets. Results come back wrapped as
 * WmiEnumerator or WmiInstance, with an empty pointer for failure and the reason in the shared
 * lastResult, which the next call overwrites. A method call usually runs from
 * getMethodInParameters() through invokeMethod() and execMethod() to checkMethodResult(), which
 * polls a started job until it ends, is cancelled or exceeds the wait limit.
 */
#include "hostagents/zurozira/common/wmi_requestor.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/job_hooks.h"

#include <cctype>

using namespace platform;

namespace {

// With immediate return WMI hands out the enumerator before the results are ready, so an error in
// a query may show up only in the enumerator's next(). Forward-only lets WMI drop objects already
// delivered. Notification queries require both flags.
constexpr int32_t kEnumerationFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;
constexpr int64_t kRetryPauseMs = 3000;
// Retries come on top of the first attempt, so up to six attempts are made.
constexpr int kClassEnumerationRetries = 5;
constexpr int64_t kJobPollMs = 500;
// Long enough for the slowest job the agent starts (merging or copying large virtual disks).
constexpr int64_t kDefaultJobWaitLimitMs = 24LL * 3600 * 1000;

// With this return value a method says that its work goes on in a job, whose path is in the output
// property "Job".
constexpr int32_t kReturnValueJobStarted = 4096;
// Starting and running keep checkMethodResult() waiting and completed means success; any other
// state, including the 0 of an unreadable JobState, is treated as a failed job.
constexpr int32_t kJobStateStarting = 3;
constexpr int32_t kJobStateRunning = 4;
constexpr int32_t kJobStateCompleted = 7;

// Every "\n\n" replaced by "\n", left to right without overlap.
std::string singleLineFeeds(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skipping the second feed keeps it from starting a new pair: two feeds become one, three
        // become two and four become two.
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

// A code of -1 is used where no return value or job result could be obtained; otherwise code is
// the method's own return value. The error texts stay empty.
WmiMethodResult failedCall(int32_t code, uint32_t status)
{
    WmiMethodResult result;
    result.code = code;
    result.status = status;
    return result;
}

} // namespace

WmiRequestor::WmiRequestor(const std::string& namespacePath, const std::string& user, const std::string& password)
    : namespacePath(namespacePath), user(user), password(password), jobWaitLimitMs_(kDefaultJobWaitLimitMs)
{}

WmiRequestor::~WmiRequestor() = default;

std::string wqlLiteral(const std::string& value)
{
    std::string out;
    for (char c : value) {
        // The backslash must be escaped along with the quote, or a value ending in one would
        // escape the closing quote of the literal. O'Neil becomes O\'Neil and C:\a becomes C:\\a.
        // The caller adds the surrounding single quotes.
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

bool WmiRequestor::connect()
{
    lastResult = wmiService().createLocator(&locator);
    if (!succeeded(lastResult) || !locator) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "CoCreateInstance failed: %s\n", SystemError(lastResult));
        locator.reset();
        return false;
    }
    BstrText bstrNamespace(namespacePath);
    // An empty user or password goes in as a null pointer, with which ConnectServer uses the
    // caller's current login instead of an account with an empty name.
    BstrText bstrUser(user.empty() ? nullptr : user.c_str());
    BstrText bstrPassword(password.empty() ? nullptr : password.c_str());
    WbemServicesPtr connection;
    lastResult = locator->connectServer(bstrNamespace.get(), bstrUser.get(), bstrPassword.get(), nullptr, 0, nullptr,
                                        &connection);
    if (!succeeded(lastResult) || !connection) {
        // A namespace that does not exist is left out of the log; the caller can still see it in
        // lastResult.
        if (lastResult != WBEM_E_INVALID_NAMESPACE)
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Failed to connect to namespace %s: %s\n", namespacePath,
                    wbemErrorName(lastResult));
        return false;
    }
    // NTLM authentication, call-level integrity, impersonation, the calling thread's own identity.
    lastResult = connection->setProxyBlanket(10, 0, 3, 3, 0);
    if (!succeeded(lastResult)) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "CoSetProxyBlanket failed: %s\n", SystemError(lastResult));
        return false;
    }
    // Stored only after the security settings are in place, so no other method can use a
    // half-prepared connection. After a failed connect() the pointer keeps whatever it held
    // before.
    services = connection;
    return true;
}

bool WmiRequestor::connected()
{
    if (services)
        return true;
    // This replaces the code a failed connect() left behind, so the reason for that failure must
    // be read before another call is tried.
    lastResult = E_INVALIDARG;
    return false;
}

std::string WmiRequestor::getLastErrorText() const { return wbemErrorName(lastResult); }

std::shared_ptr<WmiEnumerator> WmiRequestor::enumerateClasses(const std::string& superclass)
{
    if (!connected())
        return nullptr;
    BstrText bstrSuperclass(superclass);
    for (int i = 0;; ++i) {
        WbemEnumeratorPtr enumerator;
        lastResult = services->createClassEnum(bstrSuperclass.get(), kEnumerationFlags, &enumerator);
        if (succeeded(lastResult) && enumerator)
            return std::make_shared<WmiEnumerator>(enumerator, superclass);
        TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG, "enumerateClasses for %s failed: %s, retry %d\n", superclass,
                getLastErrorText(), i);
        sleepMs(kRetryPauseMs);
        // i counts the retries already made: attempts run with i from 0 to 5, and the failure at 5
        // ends the loop.
        if (i >= kClassEnumerationRetries)
            return nullptr;
    }
}

std::shared_ptr<WmiEnumerator> WmiRequestor::enumerateInstances(const std::string& className, int retries)
{
    if (!connected())
        return nullptr;
    BstrText bstrClass(className);
    for (int i = 0;; ++i) {
        WbemEnumeratorPtr enumerator;
        // Neither flag limits the listing to the class itself, so WMI also returns instances of
        // its subclasses. With retries at 0 there is a single attempt.
        lastResult = services->createInstanceEnum(bstrClass.get(), kEnumerationFlags, &enumerator);
        if (succeeded(lastResult) && enumerator)
            return std::make_shared<WmiEnumerator>(enumerator, className);
        TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG, "enumerateInstances for class %s failed: %s, retry %d\n",
                className, getLastErrorText(), i);
        sleepMs(kRetryPauseMs);
        if (i >= retries)
            return nullptr;
    }
}

std::shared_ptr<WmiInstance> WmiRequestor::getFirstInstance(const std::string& className)
{
    auto enumerator = enumerateInstances(className, 0);
    // The wait has no limit, so this blocks until WMI delivers an object or ends the enumeration.
    // The outcome of next() stays in the enumerator and is not copied to lastResult, which then
    // still describes the enumeration call.
    return enumerator ? enumerator->next(WBEM_INFINITE) : nullptr;
}

std::shared_ptr<WmiInstance> WmiRequestor::getInstance(const std::string& objectPath, int retries)
{
    if (!connected())
        return nullptr;
    BstrText bstrPath(objectPath);
    for (int i = 0; i <= retries; ++i) {
        // The pause comes before a retry and not after a failure, so a call with retries at 0
        // returns at once. The job polling depends on that.
        if (i > 0)
            sleepMs(kRetryPauseMs);
        WbemObjectPtr object;
        lastResult = services->getObject(bstrPath.get(), 0, &object);
        if (succeeded(lastResult) && object)
            return std::make_shared<WmiInstance>(object);
        TAL_LOG(LogChannel::GENERIC, LogLevel::DEBUG, "GetInstance for %s\\%s failed: %s, attempt %d\n", namespacePath,
                objectPath, getLastErrorText(), i);
    }
    return nullptr;
}

std::shared_ptr<WmiEnumerator> WmiRequestor::execQuery(const std::string& query)
{
    if (!connected())
        return nullptr;
    BstrText language("WQL");
    BstrText text(query);
    WbemEnumeratorPtr enumerator;
    lastResult = services->execQuery(language.get(), text.get(), kEnumerationFlags, &enumerator);
    // Nothing is logged here; callers find the reason in lastResult.
    if (!succeeded(lastResult) || !enumerator)
        return nullptr;
    return std::make_shared<WmiEnumerator>(enumerator, query);
}

std::shared_ptr<WmiInstance> WmiRequestor::queryFirstInstance(const std::string& query)
{
    auto enumerator = execQuery(query);
    return enumerator ? enumerator->next(WBEM_INFINITE) : nullptr;
}

std::shared_ptr<WmiEnumerator> WmiRequestor::execNotificationQuery(const std::string& query)
{
    if (!connected())
        return nullptr;
    BstrText language("WQL");
    BstrText text(query);
    WbemEnumeratorPtr enumerator;
    // The enumeration delivers events as they happen and does not end by itself, so a caller that
    // must stay responsive gives next() a finite timeout.
    lastResult = services->execNotificationQuery(language.get(), text.get(), kEnumerationFlags, &enumerator);
    if (!succeeded(lastResult)) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "ExecNotificationQuery(%s) failed: %s\n", query,
                getLastErrorText());
        return nullptr;
    }
    if (!enumerator)
        return nullptr;
    return std::make_shared<WmiEnumerator>(enumerator, query);
}

// The path goes between braces as it is: a "}" outside a quoted key value would end it early and let the rest of
// the text become clauses of the statement.
bool WmiRequestor::refuseUnsafePath(const std::string& objectPath)
{
    char quote = 0;
    bool unsafe = false;
    for (size_t i = 0; i < objectPath.size() && !unsafe; ++i) {
        char c = objectPath[i];
        if (quote) {
            // An escaped character is skipped whole, so the \" inside a quoted key value does not
            // count as its end.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '}' || c == '{') {
            unsafe = true;
        }
    }
    // X.Id="a}b" passes because its brace is quoted, while X.Id="a"} WHERE is refused. An unclosed
    // quote is refused as well, since it would swallow the closing brace that associationQuery()
    // adds.
    if (!unsafe && quote == 0)
        return false;
    lastResult = E_INVALIDARG;
    TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
            "Refusing a WMI association query: the object path %s would change it\n", objectPath);
    return true;
}

// Clause values are inserted without quotes, so a blank, a quote or "=" would add clauses of the caller's text.
bool WmiRequestor::refuseUnsafeClause(const std::string& value)
{
    for (char c : value) {
        // The cast is needed because isspace is undefined for negative char values, which bytes
        // above 127 can be. An empty value passes and is left out of the query later.
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '=') {
            lastResult = E_INVALIDARG;
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                    "Refusing a WMI association query: the clause value %s would change it\n", value);
            return true;
        }
    }
    return false;
}

std::shared_ptr<WmiEnumerator> WmiRequestor::associationQuery(const std::string& head, const std::string& objectPath,
                                                              const std::vector<AssociationClause>& clauses)
{
    // Path and values are all checked before any text is put together, and a refusal leaves
    // E_INVALIDARG in lastResult. The clauses only point at the caller's strings, which must be
    // non-null and live until this returns.
    if (refuseUnsafePath(objectPath))
        return nullptr;
    for (const auto& [label, value] : clauses)
        if (refuseUnsafeClause(*value))
            return nullptr;
    std::string query = head + " {" + objectPath + "}";
    bool where = false;
    for (const auto& [label, value] : clauses) {
        if (value->empty())
            continue;
        // WHERE is added with the first non-empty value, as WQL does not accept it without a
        // clause. Path P with only a result class C gives "ASSOCIATORS OF {P} WHERE ResultClass =
        // C". Further clauses follow after a blank, without AND, as this statement form demands.
        if (!where)
            query += " WHERE";
        where = true;
        query += label + *value;
    }
    return execQuery(query);
}

std::shared_ptr<WmiEnumerator> WmiRequestor::associatorsOf(const std::string& objectPath, const std::string& assocClass,
                                                           const std::string& requiredAssocQualifier,
                                                           const std::string& requiredQualifier,
                                                           const std::string& resultClass,
                                                           const std::string& resultRole, const std::string& role)
{
    return associationQuery("ASSOCIATORS OF", objectPath,
                            {{" AssocClass = ", &assocClass},
                             {" RequiredAssocQualifier = ", &requiredAssocQualifier},
                             {" RequiredQualifier = ", &requiredQualifier},
                             {" ResultClass = ", &resultClass},
                             {" ResultRole = ", &resultRole},
                             {" Role = ", &role}});
}

std::shared_ptr<WmiEnumerator> WmiRequestor::associatorsOf(const std::string& objectPath,
                                                           const std::string& resultClass)
{
    return associatorsOf(objectPath, "", "", "", resultClass, "", "");
}

std::shared_ptr<WmiEnumerator> WmiRequestor::associatorsOf(const std::shared_ptr<WmiInstance>& instance,
                                                           const std::string& resultClass)
{
    // The relative path has no namespace in it, so the instance must come from the namespace this
    // requestor is connected to. It must not be null.
    return associatorsOf(instance->getRelPath(), resultClass);
}

std::shared_ptr<WmiEnumerator> WmiRequestor::referencesOf(const std::string& objectPath,
                                                          const std::string& requiredQualifier,
                                                          const std::string& resultClass, const std::string& role)
{
    return associationQuery(
        "REFERENCES OF", objectPath,
        {{" RequiredQualifier = ", &requiredQualifier}, {" ResultClass = ", &resultClass}, {" Role = ", &role}});
}

std::shared_ptr<WmiInstance> WmiRequestor::getMethodInParameters(const std::string& className,
                                                                 const std::string& methodName)
{
    // A bare class name is a valid object path and yields the class definition. That is what is
    // needed here, because GetMethod does not work on instances.
    auto classObject = getInstance(className, 0);
    if (!classObject) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Unable to find an object named %s: %s", className,
                getLastErrorText());
        return nullptr;
    }
    BstrText bstrMethod(methodName);
    WbemObjectPtr signature;
    lastResult = classObject->getObject()->getMethod(bstrMethod.get(), &signature, nullptr);
    if (!succeeded(lastResult)) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Unable to find a method named %s.%s: %s", className, methodName,
                getLastErrorText());
        return nullptr;
    }
    // A method without input parameters has no signature to spawn from: reported like a missing definition.
    WbemObjectPtr instance;
    lastResult = signature ? signature->spawnInstance(&instance) : WBEM_E_NOT_FOUND;
    if (!succeeded(lastResult) || !instance) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Unable to get input parameter definitions of %s.%s: %s",
                className, methodName, getLastErrorText());
        return nullptr;
    }
    // The caller gets a blank parameter object of its own to fill in and pass to invokeMethod() or
    // execMethod().
    return std::make_shared<WmiInstance>(instance);
}

HRESULT WmiRequestor::execMethod(const std::string& objectPath, const std::string& methodName,
                                 const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out)
{
    if (!connected())
        return lastResult;
    BstrText bstrPath(objectPath);
    BstrText bstrMethod(methodName);
    WbemObjectPtr outObject;
    lastResult = services->execMethod(bstrPath.get(), bstrMethod.get(), 0, in ? in->getObject() : nullptr, &outObject);
    // A success code says only that WMI ran the method; whether the method itself succeeded is in
    // the ReturnValue of out. out can be empty even then. Without a connection the function has
    // already returned and out is unchanged.
    out = succeeded(lastResult) && outObject ? std::make_shared<WmiInstance>(outObject) : nullptr;
    return lastResult;
}

WmiMethodResult WmiRequestor::invokeMethod(const std::string& className, const std::string& methodName,
                                           const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out,
                                           uint32_t flags)
{
    // The method runs on whichever instance WMI delivers first, so this overload suits classes
    // with a single instance.
    auto target = getFirstInstance(className);
    if (!target) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                "WmiRequestor: Unable to find an instance of %s to call function %s: %s", className, methodName,
                getLastErrorText());
        return failedCall(-1, static_cast<uint32_t>(lastResult));
    }
    return invokeMethod(target, methodName, in, out, flags);
}

WmiMethodResult WmiRequestor::invokeMethod(const std::shared_ptr<WmiInstance>& target, const std::string& methodName,
                                           const std::shared_ptr<WmiInstance>& in, std::shared_ptr<WmiInstance>& out,
                                           uint32_t flags)
{
    std::string path = target->getRelPath();
    HRESULT hr = execMethod(path, methodName, in, out);
    if (!succeeded(hr)) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WmiRequestor: Could not execute method %s.%s: %s",
                target->getStringProperty("__CLASS"), methodName, getLastErrorText());
        return failedCall(-1, static_cast<uint32_t>(lastResult));
    }
    // A method that gives no output parameters has no return value to read: reported as a failed call.
    if (!out) {
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WmiRequestor: Could not execute method %s.%s: %s",
                target->getStringProperty("__CLASS"), methodName, "no output parameters");
        return failedCall(-1, static_cast<uint32_t>(E_FAIL));
    }
    return checkMethodResult(out, flags, methodName);
}

WmiMethodResult WmiRequestor::checkMethodResult(const std::shared_ptr<WmiInstance>& out, uint32_t flags,
                                                const std::string& methodName)
{
    int32_t returnValue = out->getReturnValue();
    if (returnValue == 0)
        return WmiMethodResult();
    if (returnValue != kReturnValueJobStarted) {
        if (flags & kWmiLogMethodFailure)
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Method %s failed with a return value of %d", methodName,
                    returnValue);
        // The WMI call itself succeeded and left no error code, so a general E_FAIL goes with the
        // method's own return value.
        return failedCall(returnValue, static_cast<uint32_t>(E_FAIL));
    }
    std::string jobPath = out->getStringProperty("Job");
    auto job = getInstance(jobPath, 0);
    // Progress is logged only when it changes, and starting from 0 means that an initial 0% gives
    // no line.
    int32_t lastPercent = 0;
    // A steady clock keeps the wait limit correct when the system time is changed.
    int64_t started = steadyMs();
    for (;;) {
        // Covers the first lookup and each later poll: a single failed lookup ends the wait, with
        // the job's outcome unknown.
        if (!job) {
            TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Unable to find a job instance for %s: %s", jobPath,
                    getLastErrorText());
            return failedCall(-1, static_cast<uint32_t>(E_FAIL));
        }
        int32_t state = job->getIntProperty("JobState");
        if (state == kJobStateStarting || state == kJobStateRunning) {
            if (flags & kWmiReportJobProgress) {
                int32_t percent = job->getIntProperty("PercentComplete");
                if (percent != lastPercent) {
                    TAL_LOG(LogChannel::GENERIC, LogLevel::INFO, "   %s %d%%", job->getStringProperty("Name"), percent);
                    lastPercent = percent;
                }
            }
            // The job runs on without us; the caller learns that its result is unknown.
            if (job_hooks::currentJobCancelled()) {
                TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                        "Stopped waiting for job %s of method %s: the session was cancelled", jobPath, methodName);
                return failedCall(-1, static_cast<uint32_t>(E_FAIL));
            }
            // Checked after the state, so a job found finished is reported with its result even
            // when the limit has passed. The default limit is 86,400,000 ms.
            if (steadyMs() - started >= jobWaitLimitMs_) {
                TAL_LOG(LogChannel::GENERIC, LogLevel::WARN,
                        "Stopped waiting for job %s of method %s: still running after %d seconds", jobPath, methodName,
                        static_cast<int64_t>((steadyMs() - started) / 1000));
                return failedCall(-1, static_cast<uint32_t>(E_FAIL));
            }
            sleepMs(kJobPollMs);
            // A WmiInstance is a snapshot, so the job must be fetched again to see a new state or
            // percentage.
            job = getInstance(jobPath, 0);
            continue;
        }
        if (state == kJobStateCompleted)
            return WmiMethodResult();
        WmiMethodResult result;
        result.code = job->getIntProperty("ErrorCode");
        result.errorDescription = singleLineFeeds(job->getStringProperty("ErrorDescription"));
        result.errorSummary = singleLineFeeds(job->getStringProperty("ErrorSummaryDescription"));
        // Status codes such as 0x80070005 arrive as negative numbers, here -2147024891; the
        // unsigned getter keeps their bits, while getUInt16Property() would give 0.
        result.status = job->getUInt32Property("JobCompletionStatusCode");
        // Without the flag the details are only returned, and the caller can still pass the result
        // to logMethodFailure() itself.
        if (flags & kWmiLogMethodFailure)
            logMethodFailure(methodName, result);
        return result;
    }
}

void logMethodFailure(const std::string& methodName, const WmiMethodResult& result)
{
    TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "Method %s did not complete successfully: %d", methodName,
            result.code);
    // Results made by failedCall() carry no texts, so for them only the line with the code is
    // written.
    if (!result.errorSummary.empty())
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WMI Error Summary Description:\n%s", result.errorSummary);
    if (!result.errorDescription.empty())
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, "WMI Error Description:\n%s", result.errorDescription);
}
