/*
 * Answers WMI calls from a repository on disk. A locator maps a namespace to a folder and hands
 * out a services object, which reads that folder again for its lookups, queries and method calls
 * and returns detached copies. Enumerations are snapshots completed before the call returns, while
 * a notification query gets a queue that postEvent fills later, possibly from another thread.
 * Locators and services share one Shared record, so poll counts and event queues are common to all
 * connections of a service. Named fault points can end a call early with an error, and explanatory
 * text for failures is kept per thread.
 */
#include "hostagents/platform/wmi_service_impl.h"

#include "hostagents/platform/com_apartment.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/sim_store_wmi.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_object_text.h"
#include "hostagents/platform/wmi_query.h"
#include "hostagents/platform/wmi_repository.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <sys/stat.h>

namespace platform {

// One open notification query. The folder and the query are set before the queue is published in
// Shared and are then read without a lock; the mutex guards only the events.
struct RepositoryWmiService::EventQueue {
    std::string folder;
    WqlQuery query;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WbemObjectPtr> events;
};

// The mutex guards both members. The queues are weak references, so releasing an enumerator ends
// its subscription without an unregister call.
struct RepositoryWmiService::Shared {
    std::mutex mutex;
    std::map<std::string, unsigned> polls; // GetObject count per instance ("<folder>|<lower-case path>")
    std::vector<std::weak_ptr<EventQueue>> queues;
};

namespace {

// Per thread, so that calls running in parallel don't overwrite each other's text. A successful
// load clears it, so text that must survive is written either before a return that skips load or
// after load.
thread_local std::string tRepositoryError;

// Null and empty become the same text, which is why a null superclass lists classes just as an
// empty one does.
std::wstring wideTextOf(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

// The list is fixed at creation, so later changes in the repository don't show, and the timeout is
// ignored because there is never anything to wait for.
class SnapshotEnumerator : public WbemEnumerator {
public:
    explicit SnapshotEnumerator(std::vector<WbemObjectPtr> objects) : objects_(std::move(objects)) {}

    HRESULT next(int32_t, WbemObjectPtr* object) override
    {
        if (!object)
            return WBEM_E_INVALID_PARAMETER;
        // A fault returns before position_ moves, so the following call still delivers the object
        // this one would have.
        if (HRESULT hr = fault("Next"))
            return hr;
        // The position stays at the end, so further calls keep answering WBEM_S_FALSE and leave
        // the caller's pointer untouched.
        if (position_ >= objects_.size())
            return WBEM_S_FALSE;
        *object = objects_[position_++];
        return WBEM_S_NO_ERROR;
    }

private:
    std::vector<WbemObjectPtr> objects_;
    size_t position_ = 0;
};

// Holds the lasting strong reference to the queue; once it is destroyed, postEvent can no longer
// lock the weak one and stops delivering.
class EventEnumerator : public WbemEnumerator {
public:
    explicit EventEnumerator(std::shared_ptr<RepositoryWmiService::EventQueue> queue) : queue_(std::move(queue)) {}

    HRESULT next(int32_t timeoutMs, WbemObjectPtr* object) override
    {
        if (!object)
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = fault("Next"))
            return hr;
        std::unique_lock<std::mutex> lock(queue_->mutex);
        // Checked before sleeping and after each wake-up, so an event queued before the call is
        // returned at once and a spurious wake-up returns nothing.
        auto ready = [this] { return !queue_->events.empty(); };
        // WBEM_INFINITE is negative and waits without limit. A timeout of 0 only looks: it returns
        // a queued event or WBEM_S_TIMEDOUT immediately.
        if (timeoutMs < 0)
            queue_->arrived.wait(lock, ready);
        else if (!queue_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return WBEM_S_TIMEDOUT;
        *object = queue_->events.front();
        // Removed under the lock that found it, so two threads reading the same enumerator can't
        // receive one event twice.
        queue_->events.pop_front();
        return WBEM_S_NO_ERROR;
    }

private:
    std::shared_ptr<RepositoryWmiService::EventQueue> queue_;
};

// Declared ahead because detachedValue and detached call each other for objects nested in objects.
WbemObjectPtr detached(const WbemClassObject& object);

// A value for a caller: an embedded object in it is copied (detached).
Variant detachedValue(const Variant& value)
{
    // Copying the Variant copies only the pointer to an embedded object, so that object needs a
    // copy of its own. A VT_UNKNOWN that holds something other than a WbemClassObject stays
    // shared.
    Variant copy = value;
    if (copy.vt == VT_UNKNOWN)
        if (auto inner = std::dynamic_pointer_cast<WbemClassObject>(copy.punkVal))
            copy.punkVal = detached(*inner);
    return copy;
}

// A copy of a repository object, its embedded objects included, for a caller: the repository's objects are shared
// with later calls and must not change under a caller's Put.
WbemObjectPtr detached(const WbemClassObject& object)
{
    // Properties to descend into are chosen by their declared type; the recursion ends at objects
    // without embedded ones.
    auto copy = std::make_shared<WbemClassObject>(object);
    for (const auto& p : object.classDef().properties)
        if ((p.type & ~CIM_FLAG_ARRAY) == CIM_OBJECT)
            if (Variant* value = copy->mutableValue(p.name))
                *value = detachedValue(*value);
    return copy;
}

// Compares a key as text and without regard to case, since a path carries its keys as text. A
// value that has no text form, such as an unset key, matches nothing.
bool keyMatches(const Variant& value, const WbemPropertyDef& p, const WbemKeyBinding& key)
{
    std::wstring actual;
    if (!valueText(value, actual))
        return false;
    // References are parsed and compared in their relative form, so differences in how the two
    // paths are written don't decide the match. A path that can't be parsed on either side is no
    // match.
    if ((p.type & ~CIM_FLAG_ARRAY) == CIM_REFERENCE) {
        WbemObjectPath a, b;
        if (!parseObjectPath(actual, a) || !parseObjectPath(key.value, b))
            return false;
        return equalsNoCase(formatRelativePath(a), formatRelativePath(b));
    }
    // An unsigned 32-bit property may be held in a signed VT_I4. The value 4294967295 is stored as
    // -1 and would read "-1", so it is converted back before it meets the path's "4294967295".
    if (p.type == CIM_UINT32 && value.vt == VT_I4)
        actual = std::to_wstring(uint32_t(value.lVal));
    return equalsNoCase(actual, key.value);
}

// Tests the class with isA, so a path that names a superclass also finds an instance of a
// subclass.
bool pathMatches(const WbemClassObject& object, const WbemObjectPath& path)
{
    const WbemClassDef& def = object.classDef();
    if (!def.isA(path.className))
        return false;
    std::vector<const WbemPropertyDef*> keys;
    for (const auto& p : def.properties)
        if (p.key)
            keys.push_back(&p);
    // The singleton form fits only a class without keys, and such a class can be reached only by
    // that form.
    if (path.singleton || keys.empty())
        return path.singleton && keys.empty();
    // With equal counts required, the checks below reject a path that leaves out a key as well as
    // one that adds an extra key.
    if (path.keys.size() != keys.size())
        return false;
    // The short form Class="value" doesn't name its key, so it is accepted only where the class
    // has exactly one.
    if (keys.size() == 1 && path.keys[0].name.empty())
        return keyMatches(*object.value(keys[0]->name), *keys[0], path.keys[0]);
    // Bindings are looked up by name, so A=1,B=2 and B=2,A=1 address the same instance.
    for (const auto* p : keys) {
        auto binding = std::find_if(path.keys.begin(), path.keys.end(),
                                    [&](const WbemKeyBinding& k) { return equalsNoCase(k.name, p->name); });
        if (binding == path.keys.end() || !keyMatches(*object.value(p->name), *p, *binding))
            return false;
    }
    return true;
}

// One connection to one namespace. It keeps only the names and the folder, not the contents, so
// edits to the repository show in the next call that loads it.
class RepositoryServices : public WbemServices {
public:
    RepositoryServices(std::shared_ptr<RepositoryWmiService::Shared> shared, std::wstring server,
                       std::wstring nameSpace, std::string folder)
        : shared_(std::move(shared)), server_(std::move(server)), nameSpace_(std::move(nameSpace)),
          folder_(std::move(folder))
    {}

    HRESULT setProxyBlanket(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        // There is no proxy to configure: the arguments are ignored and the fault point alone
        // decides the result.
        return fault("CoSetProxyBlanket");
    }

    HRESULT createClassEnum(const wchar_t* superclass, int32_t, WbemEnumeratorPtr* enumerator) override
    {
        if (!enumerator)
            return WBEM_E_INVALID_PARAMETER;
        std::shared_ptr<const WbemNamespaceContents> contents;
        if (HRESULT hr = prepare("CreateClassEnum", contents))
            return hr;
        std::wstring super = wideTextOf(superclass);
        // An unknown superclass is an error, which lets a caller tell it from a known class with
        // nothing below it.
        if (!super.empty() && !contents->findClass(super))
            return WBEM_E_INVALID_CLASS;
        std::vector<WbemObjectPtr> classes;
        // Without a superclass, system classes, whose names begin with "__", are left out. With
        // one, the class itself is left out, but system classes below it are listed.
        for (const auto& [key, def] : contents->classes) {
            bool below =
                super.empty() ? def->name.rfind(L"__", 0) != 0 : !equalsNoCase(def->name, super) && def->isA(super);
            if (below)
                classes.push_back(
                    std::make_shared<WbemClassObject>(def, WbemClassObject::Genus::Class, server_, nameSpace_));
        }
        *enumerator = std::make_shared<SnapshotEnumerator>(std::move(classes));
        return WBEM_S_NO_ERROR;
    }

    HRESULT createInstanceEnum(const wchar_t* className, int32_t, WbemEnumeratorPtr* enumerator) override
    {
        if (!enumerator)
            return WBEM_E_INVALID_PARAMETER;
        // Disks whose volumes arrive late count the volume enumerations; one whose count runs out shows its
        // volumes in this one already. A record that cannot be written keeps its volumes hidden.
        if (equalsNoCase(wideTextOf(className), L"Win32_Volume") && hasSimStoreWmiClasses(nameSpace_))
            countSimVolumeEnumeration();
        std::shared_ptr<const WbemNamespaceContents> contents;
        // The fault point comes after the volume count, so an enumeration that fails here has
        // still been counted.
        if (HRESULT hr = prepare("CreateInstanceEnum", contents))
            return hr;
        if (!contents->findClass(wideTextOf(className)))
            return WBEM_E_INVALID_CLASS;
        // Enumerating doesn't advance the poll counts; instances whose current step says they are
        // gone are left out.
        std::vector<WbemObjectPtr> result;
        for (const auto& inst : contents->instances)
            if (inst.object->classDef().isA(wideTextOf(className)))
                if (auto current = currentState(inst, false))
                    result.push_back(current);
        *enumerator = std::make_shared<SnapshotEnumerator>(std::move(result));
        return WBEM_S_NO_ERROR;
    }

    HRESULT getObject(const wchar_t* objectPath, int32_t, WbemObjectPtr* object) override
    {
        if (!object)
            return WBEM_E_INVALID_PARAMETER;
        std::shared_ptr<const WbemNamespaceContents> contents;
        if (HRESULT hr = prepare("GetObject", contents))
            return hr;
        // Some classes have a read handler that runs when an instance is fetched by its keys. When
        // it returns true the namespace is loaded again, so find works on the state the handler
        // left rather than on the contents read before it.
        const std::wstring pathText = wideTextOf(objectPath);
        WbemObjectPath path;
        if (parseObjectPath(pathText, path) && !path.keys.empty())
            if (WmiObjectReadHandler handler = findWmiObjectReadHandler(path.className))
                if (handler(nameSpace_, pathText))
                    if (HRESULT hr = load(contents))
                        return hr;
        // This is the one call that advances a poll count; enumerations, queries and method calls
        // look without counting.
        return find(*contents, pathText, true, *object);
    }

    HRESULT execQuery(const wchar_t* language, const wchar_t* query, int32_t, WbemEnumeratorPtr* enumerator) override
    {
        if (!enumerator)
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = fault("ExecQuery"))
            return hr;
        if (!equalsNoCase(wideTextOf(language), L"WQL"))
            return WBEM_E_INVALID_QUERY_TYPE;
        WqlQuery parsed;
        // Parsing comes before loading, so a bad query is reported without reading the repository,
        // and load can't clear the parser's error text.
        if (!parseWql(wideTextOf(query), parsed, tRepositoryError))
            return WBEM_E_INVALID_QUERY;
        std::shared_ptr<const WbemNamespaceContents> contents;
        if (HRESULT hr = load(contents))
            return hr;
        std::vector<WbemObjectPtr> result;
        // Kinds other than Select start from one object and follow its associations.
        HRESULT hr = parsed.kind == WqlQuery::Kind::Select ? select(*contents, parsed, result)
                                                           : associations(*contents, parsed, result);
        if (!succeeded(hr))
            return hr;
        *enumerator = std::make_shared<SnapshotEnumerator>(std::move(result));
        return WBEM_S_NO_ERROR;
    }

    HRESULT execNotificationQuery(const wchar_t* language, const wchar_t* query, int32_t,
                                  WbemEnumeratorPtr* enumerator) override
    {
        if (!enumerator)
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = fault("ExecNotificationQuery"))
            return hr;
        if (!equalsNoCase(wideTextOf(language), L"WQL"))
            return WBEM_E_INVALID_QUERY_TYPE;
        auto queue = std::make_shared<RepositoryWmiService::EventQueue>();
        // Parsed straight into the queue, because postEvent tests later events against this query.
        // Association queries are refused, as they have no event class to select from.
        if (!parseWql(wideTextOf(query), queue->query, tRepositoryError) || queue->query.kind != WqlQuery::Kind::Select)
            return WBEM_E_INVALID_QUERY;
        std::shared_ptr<const WbemNamespaceContents> contents;
        if (HRESULT hr = load(contents))
            return hr;
        auto eventClass = contents->findClass(queue->query.className);
        if (!eventClass)
            return WBEM_E_INVALID_CLASS;
        // Only classes derived from __Event, or that class itself, can be subscribed to; a query
        // on an ordinary data class fails here.
        if (!eventClass->isA(L"__Event"))
            return WBEM_E_NOT_EVENT_CLASS;
        // Must be set before the queue enters the shared list, since postEvent may compare it as
        // soon as the lock is released.
        queue->folder = folder_;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            auto& queues = shared_->queues;
            // The list grows only here, so dropping the queues of released enumerators at this
            // point keeps it from collecting dead entries.
            queues.erase(std::remove_if(queues.begin(), queues.end(), [](const auto& q) { return q.expired(); }),
                         queues.end());
            queues.push_back(queue);
        }
        *enumerator = std::make_shared<EventEnumerator>(queue);
        return WBEM_S_NO_ERROR;
    }

    // Finds the target and its method, then takes the first source of an answer that applies: a
    // handler in code, a scripted failure, scripted output values, or else WBEM_E_NOT_SUPPORTED.
    HRESULT execMethod(const wchar_t* objectPath, const wchar_t* methodName, int32_t, const WbemObjectPtr& in,
                       WbemObjectPtr* out) override
    {
        std::shared_ptr<const WbemNamespaceContents> contents;
        if (HRESULT hr = prepare("ExecMethod", contents))
            return hr;
        WmiMethodCall call;
        call.nameSpace = nameSpace_;
        call.methodName = wideTextOf(methodName);
        call.in = in;
        // The target is a detached copy in its current poll state, and fetching it doesn't count
        // as a poll. A plain class name yields the class object, as a static method needs.
        if (HRESULT hr = find(*contents, wideTextOf(objectPath), false, call.target); !succeeded(hr))
            return hr;
        const WbemMethodDef* method = call.target->classDef().method(call.methodName);
        if (!method)
            return WBEM_E_INVALID_METHOD;
        WbemObjectPtr inSignature, outSignature;
        // A method that declares no outputs has no out signature, so call.out stays null for it.
        call.target->getMethod(method->name.c_str(), &inSignature, &outSignature);
        if (outSignature)
            outSignature->spawnInstance(&call.out);
        HRESULT hr;
        // A handler wins over a scripted answer stored for the same method.
        if (WmiMethodHandler handler = findWmiMethodHandler(call.target->classDef(), call.methodName)) {
            hr = handler(call);
        } else if (method->answerFailure != 0) {
            hr = method->answerFailure;
        } else if (!method->answer.empty() && call.out) {
            hr = WBEM_S_NO_ERROR;
            // Names the out signature doesn't declare are skipped. The values are detached because
            // the method definition belongs to the loaded contents.
            for (const auto& [name, value] : method->answer)
                if (Variant* slot = call.out->mutableValue(name))
                    *slot = detachedValue(value);
        } else {
            hr = WBEM_E_NOT_SUPPORTED;
        }
        // On failure the caller's pointer is left as it was; a caller that wants no outputs may
        // pass null.
        if (succeeded(hr) && out)
            *out = call.out;
        return hr;
    }

private:
    // The call's fault point, then the namespace read afresh.
    HRESULT prepare(const char* call, std::shared_ptr<const WbemNamespaceContents>& contents)
    {
        if (HRESULT hr = fault(call))
            return hr;
        return load(contents);
    }

    // Returns S_OK, which is zero, because callers test the raw result as a condition and would
    // take a nonzero success code for a failure. When nothing could be loaded, the reason is in
    // tRepositoryError.
    HRESULT load(std::shared_ptr<const WbemNamespaceContents>& contents)
    {
        contents = loadWmiNamespace(folder_, server_, nameSpace_, tRepositoryError);
        if (!contents)
            return WBEM_E_FAILED;
        tRepositoryError.clear();
        return S_OK;
    }

    // Uses the instance's own path rather than the caller's, so Class="x" and Class.Name="x" share
    // one count. The folder keeps equal paths in different namespaces apart.
    std::string pollKey(const WbemClassObject& object) const
    {
        return folder_ + "|" + toUtf8(lowerAscii(object.relPath()));
    }

    // The instance as its poll lines make it now; advance counts this fetch. Null when it is gone.
    WbemObjectPtr currentState(const WbemRepositoryInstance& inst, bool advance)
    {
        // Without poll lines the instance never changes, so no count is kept for it.
        if (inst.polls.empty())
            return detached(*inst.object);
        unsigned count;
        {
            // The count is copied out so that the lock isn't held while the object is copied.
            std::lock_guard<std::mutex> lock(shared_->mutex);
            unsigned& n = shared_->polls[pollKey(*inst.object)];
            if (advance)
                ++n;
            count = n;
        }
        // Before the first counted fetch, enumerations and queries show the instance as it is
        // stored.
        if (count == 0)
            return detached(*inst.object);
        // The first fetch uses the first step and the last step then repeats: with three steps,
        // counts 1, 2 and 3 pick indexes 0, 1 and 2, and count 4 picks 2 again.
        const WbemPollStep& step = inst.polls[std::min<size_t>(count, inst.polls.size()) - 1];
        // Fetches go on being counted while the instance is gone, so a later step can bring it
        // back.
        if (step.gone)
            return nullptr;
        WbemObjectPtr copy = detached(*inst.object);
        // Values are laid over a copy of the stored instance, not over the preceding step's
        // result. Each name must be a property of the class, since the slot is used without a
        // check.
        for (const auto& [name, value] : step.values)
            *copy->mutableValue(name) = detachedValue(value);
        return copy;
    }

    // A class by name or an instance by path; advance counts the fetch of a scripted instance.
    HRESULT find(const WbemNamespaceContents& contents, const std::wstring& pathText, bool advance,
                 WbemObjectPtr& object)
    {
        WbemObjectPath path;
        if (!parseObjectPath(pathText, path))
            return WBEM_E_INVALID_OBJECT_PATH;
        // A path may carry a namespace, but only the connected one; other namespaces can't be
        // reached through this connection.
        if (!path.nameSpace.empty() && !equalsNoCase(path.nameSpace, nameSpace_))
            return WBEM_E_INVALID_OBJECT_PATH;
        auto def = contents.findClass(path.className);
        if (!def)
            return WBEM_E_INVALID_CLASS;
        // A path with neither keys nor the singleton mark, such as Win32_Process, means the class
        // itself.
        if (path.keys.empty() && !path.singleton) {
            object = std::make_shared<WbemClassObject>(def, WbemClassObject::Genus::Class, server_, nameSpace_);
            return WBEM_S_NO_ERROR;
        }
        // Paths are compared with the stored instance, so a poll step that changes values doesn't
        // change how the instance is addressed. The first match decides: if it is gone, the search
        // ends with WBEM_E_NOT_FOUND.
        for (const auto& inst : contents.instances) {
            if (!pathMatches(*inst.object, path))
                continue;
            object = currentState(inst, advance);
            return object ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
        }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT select(const WbemNamespaceContents& contents, const WqlQuery& query, std::vector<WbemObjectPtr>& result)
    {
        auto def = contents.findClass(query.className);
        if (!def)
            return WBEM_E_INVALID_CLASS;
        // Properties used in the condition are checked along with the selected ones, so a
        // misspelled name gives an error instead of an empty result. Names starting with "__"
        // pass, because system properties aren't in the class definition.
        std::vector<std::wstring> named = query.properties;
        for (const auto& n : wqlConditionProperties(query))
            named.push_back(n);
        for (const auto& n : named) {
            if (def->propertyIndex(n) < 0 && n.rfind(L"__", 0) != 0) {
                tRepositoryError = "class " + toUtf8(def->name) + " has no property " + toUtf8(n);
                return WBEM_E_INVALID_QUERY;
            }
        }
        for (const auto& inst : contents.instances) {
            if (!inst.object->classDef().isA(query.className))
                continue;
            // The condition is tested on the current poll state, and a match is returned with its
            // other properties too, not only the selected ones.
            auto current = currentState(inst, false);
            if (current && wqlMatches(query, *current))
                result.push_back(current);
        }
        return WBEM_S_NO_ERROR;
    }

    // Scans association instances for a reference to the source. References returns the
    // association itself; Associators follows its other references to the objects at their ends.
    HRESULT associations(const WbemNamespaceContents& contents, const WqlQuery& query,
                         std::vector<WbemObjectPtr>& result)
    {
        WbemObjectPtr source;
        if (HRESULT hr = find(contents, query.objectPath, false, source); !succeeded(hr))
            return hr;
        WbemObjectPath sourcePath;
        parseObjectPath(source->relPath(), sourcePath);
        bool associators = query.kind == WqlQuery::Kind::Associators;
        // Several associations can lead to the same object, so results are kept unique by
        // lower-case path. When only class definitions are asked for, ten instances of one class
        // collapse into a single class object.
        std::set<std::wstring> seen;
        auto add = [&](const WbemObjectPtr& object) {
            WbemObjectPtr item = object;
            if (query.classDefsOnly)
                item = std::make_shared<WbemClassObject>(object->classDefPtr(), WbemClassObject::Genus::Class, server_,
                                                         nameSpace_);
            if (seen.insert(lowerAscii(item->relPath())).second)
                result.push_back(item);
        };
        for (const auto& inst : contents.instances) {
            const WbemClassDef& assoc = inst.object->classDef();
            if (!assoc.association)
                continue;
            // The association class filter applies to Associators only; for References the result
            // class filter below does that job.
            if (associators && !query.assocClass.empty() && !assoc.isA(query.assocClass))
                continue;
            if (!query.requiredAssocQualifier.empty() && !assoc.hasQualifier(query.requiredAssocQualifier))
                continue;
            for (const auto& from : assoc.properties) {
                // Any reference property may be the source's side of the association unless the
                // role names one.
                if (from.type != CIM_REFERENCE || (!query.role.empty() && !equalsNoCase(from.name, query.role)))
                    continue;
                WbemObjectPath fromPath;
                std::wstring fromText;
                // An empty or unreadable reference is passed over, so one bad association doesn't
                // fail the query.
                if (!valueText(*inst.object->value(from.name), fromText) || !parseObjectPath(fromText, fromPath) ||
                    !pathMatches(*source, fromPath))
                    continue;
                if (!associators) {
                    if ((query.resultClass.empty() || assoc.isA(query.resultClass)) &&
                        (query.requiredQualifier.empty() || assoc.hasQualifier(query.requiredQualifier)))
                        add(detached(*inst.object));
                    continue;
                }
                for (const auto& to : assoc.properties) {
                    // Skips the source's side by property, not by the object it refers to. An
                    // association whose two ends both name the source therefore still returns the
                    // source.
                    if (&to == &from || to.type != CIM_REFERENCE ||
                        (!query.resultRole.empty() && !equalsNoCase(to.name, query.resultRole)))
                        continue;
                    std::wstring toText;
                    WbemObjectPtr end;
                    // A reference to an object that is missing, gone or in another namespace is
                    // left out without an error.
                    if (!valueText(*inst.object->value(to.name), toText) ||
                        !succeeded(find(contents, toText, false, end)))
                        continue;
                    if (!query.resultClass.empty() && !end->classDef().isA(query.resultClass))
                        continue;
                    if (!query.requiredQualifier.empty() && !end->classDef().hasQualifier(query.requiredQualifier))
                        continue;
                    add(end);
                }
            }
        }
        return WBEM_S_NO_ERROR;
    }

    std::shared_ptr<RepositoryWmiService::Shared> shared_;
    std::wstring server_;
    std::wstring nameSpace_;
    std::string folder_;
};

class RepositoryLocator : public WbemLocator {
public:
    explicit RepositoryLocator(std::shared_ptr<RepositoryWmiService::Shared> shared) : shared_(std::move(shared)) {}

    HRESULT connectServer(const wchar_t* nameSpace, const wchar_t* user, const wchar_t*, const wchar_t* locale, int32_t,
                          const wchar_t* authority, WbemServicesPtr* services) override
    {
        // Locale and authority are refused rather than ignored, so a caller can't believe they
        // took effect.
        if (!services || !nameSpace || locale || authority)
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = fault("ConnectServer"))
            return hr;
        // A path without a server part means the local machine; objects from such a connection
        // carry the server name localhost.
        std::wstring path = nameSpace;
        std::wstring server = L".";
        if (path.rfind(L"\\\\", 0) == 0 || path.rfind(L"//", 0) == 0) {
            // For \\localhost\root\cimv2 the search starts behind the two leading separators and
            // finds index 11, which gives the nine-character server "localhost" and the path
            // "root\cimv2". A server without a namespace behind it is invalid.
            size_t slash = path.find_first_of(L"\\/", 2);
            if (slash == std::wstring::npos)
                return WBEM_E_INVALID_NAMESPACE;
            server = path.substr(2, slash - 2);
            path = path.substr(slash + 1);
            // Only the local machine is served; another name answers like a host that can't be
            // reached.
            if (server != L"." && !equalsNoCase(server, L"localhost"))
                return RPC_E_SERVER_UNAVAILABLE;
        }
        // Both separators are accepted, but one form is kept, because find compares this text with
        // the namespace in object paths.
        std::replace(path.begin(), path.end(), L'/', L'\\');
        std::string folder = wmiNamespaceFolder(path);
        struct stat st {};
        // A namespace exists when it has a directory or when the simulated store supplies classes
        // for it, in which case no directory is needed.
        if (folder.empty() ||
            ((::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) && !hasSimStoreWmiClasses(path)))
            return WBEM_E_INVALID_NAMESPACE;
        // WMI refuses explicit credentials on local connections, and so does this. The namespace
        // is checked first, so a wrong one is reported even when a user is given.
        if (user && *user)
            return WBEM_E_LOCAL_CREDENTIALS;
        *services = std::make_shared<RepositoryServices>(shared_, server == L"." ? L"localhost" : server, path, folder);
        return WBEM_S_NO_ERROR;
    }

private:
    std::shared_ptr<RepositoryWmiService::Shared> shared_;
};

class RepositoryTextSource : public WbemObjectTextSource {
public:
    HRESULT getText(int32_t, const WbemClassObject& object, uint32_t format, BSTR* textOut) override
    {
        if (!textOut)
            return WBEM_E_INVALID_PARAMETER;
        if (HRESULT hr = fault("GetObjectText"))
            return hr;
        // Empty text means the object couldn't be written in the requested format and is reported
        // as a bad parameter.
        std::wstring xml = wmiObjectXml(object, format);
        if (xml.empty())
            return WBEM_E_INVALID_PARAMETER;
        *textOut = sysAllocStringLen(xml.c_str(), uint32_t(xml.size()));
        return *textOut ? WBEM_S_NO_ERROR : E_OUTOFMEMORY;
    }
};

// Built on first use, so a process that installs its own service before asking for one never
// creates it.
RepositoryWmiService& repositoryService()
{
    static RepositoryWmiService service;
    return service;
}

// Not owned and read without a lock, so it should be switched only while no other thread is asking
// for the service.
WmiService* gWmiReplacement = nullptr;

} // namespace

std::string wmiRepositoryError() { return tRepositoryError; }

// Locators and services hold Shared as well, so connections stay usable after the service object
// is gone.
RepositoryWmiService::RepositoryWmiService() : shared_(std::make_shared<Shared>()) {}

RepositoryWmiService::~RepositoryWmiService() = default;

HRESULT RepositoryWmiService::createLocator(std::shared_ptr<WbemLocator>* locator)
{
    if (!locator)
        return E_POINTER;
    // COM must be ready on the calling thread, as for a real CoCreateInstance; this is checked
    // before the fault point.
    if (!comUsableOnThread())
        return CO_E_NOTINITIALIZED;
    if (HRESULT hr = fault("CoCreateInstance(WbemLocator)"))
        return hr;
    *locator = std::make_shared<RepositoryLocator>(shared_);
    return S_OK;
}

HRESULT RepositoryWmiService::createObjectTextSource(std::shared_ptr<WbemObjectTextSource>* source)
{
    if (!source)
        return E_POINTER;
    if (!comUsableOnThread())
        return CO_E_NOTINITIALIZED;
    if (HRESULT hr = fault("CoCreateInstance(WbemObjectTextSrc)"))
        return hr;
    *source = std::make_shared<RepositoryTextSource>();
    return S_OK;
}

void RepositoryWmiService::postEvent(const std::wstring& nameSpace, const WbemObjectPtr& event)
{
    std::string folder = wmiNamespaceFolder(nameSpace);
    // Strong references are gathered under the shared lock and served after it is released.
    // Matching then doesn't block other connections, and a queue stays alive even if its
    // enumerator is released meanwhile.
    std::vector<std::shared_ptr<EventQueue>> targets;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const auto& weak : shared_->queues)
            if (auto queue = weak.lock())
                if (queue->folder == folder)
                    targets.push_back(queue);
    }
    for (const auto& queue : targets) {
        // A query on a superclass also receives events of its subclasses. An event that matches no
        // open query is dropped, not kept for later ones.
        if (!event->classDef().isA(queue->query.className) || !wqlMatches(queue->query, *event))
            continue;
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->events.push_back(event);
        // Woken threads check the queue again, so with one event one of them takes it and the
        // others go on waiting.
        queue->arrived.notify_all();
    }
}

size_t RepositoryWmiService::eventQueries(const std::wstring& nameSpace) const
{
    const std::string folder = wmiNamespaceFolder(nameSpace);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    size_t open = 0;
    // Queues of released enumerators may remain in the list until the next notification query, but
    // they can't be locked and so aren't counted.
    for (const auto& weak : shared_->queues)
        if (auto queue = weak.lock())
            open += queue->folder == folder;
    return open;
}

bool postRepositoryEvent(const std::wstring& nameSpace, const std::wstring& className,
                         const std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    std::string error;
    // The error goes to a local string, so posting an event leaves the thread's repository error
    // text as it was.
    auto contents = loadWmiNamespace(wmiNamespaceFolder(nameSpace), L".", nameSpace, error);
    auto eventClass = contents ? contents->findClass(className) : nullptr;
    if (!eventClass || !eventClass->isA(L"__Event"))
        return false;
    auto event = std::make_shared<WbemClassObject>(eventClass, WbemClassObject::Genus::Instance, L".", nameSpace);
    // Values arrive as text whatever the property's type. If put refuses one, nothing is posted,
    // so no query sees a half-filled event.
    for (const auto& [name, text] : values) {
        Variant value;
        value.vt = VT_BSTR;
        value.bstrVal = sysAllocString(text.c_str());
        if (!succeeded(event->put(name.c_str(), &value, 0)))
            return false;
    }
    // The repository a test installed has event queries of its own.
    auto* service = dynamic_cast<RepositoryWmiService*>(&wmiService());
    // A replacement of another type has no event queues to post to. A true result means the event
    // was posted, not that a query received it.
    if (!service)
        return false;
    service->postEvent(nameSpace, event);
    return true;
}

// Lets a caller wait until a query is open before posting, since earlier events are lost. It
// returns 0 when the installed service isn't a repository.
size_t repositoryEventQueries(const std::wstring& nameSpace)
{
    auto* service = dynamic_cast<RepositoryWmiService*>(&wmiService());
    return service ? service->eventQueries(nameSpace) : 0;
}

// Looked up on each call, so a switch affects new locators, while connections already handed out
// stay with the service that made them.
WmiService& wmiService() { return gWmiReplacement ? *gWmiReplacement : repositoryService(); }

void setWmiService(WmiService* replacement) { gWmiReplacement = replacement; }

} // namespace platform
