/*
 * Keeps the process-wide registry of code that stands behind WMI methods and object reads, and
 * supplies the fallback answer from a class definition. Both maps share one mutex, which is held
 * only for the lookup or change itself. Finders return a copy of the handler, so it runs after the
 * lock is released and may itself register or remove handlers.
 */
#include "hostagents/platform/wmi_method_handlers.h"

#include "hostagents/platform/wmi_object_path.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

struct HandlerTable {
    std::mutex mutex;
    std::map<std::wstring, WmiMethodHandler> handlers;         // "class.method" in lower case
    std::map<std::wstring, WmiObjectReadHandler> readHandlers; // by lower-case class name
};

HandlerTable& handlerTable()
{
    // Built on first use, so handlers can be registered from static initialisers in other
    // translation units.
    static HandlerTable t;
    return t;
}

// For example "Win32_Process" and "Create" give "win32_process.create".
std::wstring handlerKey(const std::wstring& className, const std::wstring& methodName)
{
    return lowerAscii(className) + L"." + lowerAscii(methodName);
}

} // namespace

// Needs a non-null call.target. A declared failure wins over an answer, and a method that has
// answers but no output object counts as not supported.
HRESULT classFileMethodAnswer(WmiMethodCall& call)
{
    const WbemMethodDef* method = call.target->classDef().method(call.methodName);
    if (!method)
        return WBEM_E_INVALID_METHOD;
    if (method->answerFailure != 0)
        return method->answerFailure;
    if (method->answer.empty() || !call.out)
        return WBEM_E_NOT_SUPPORTED;
    // Values go into the slots unconverted, and answer names that the output object does not
    // define are skipped.
    for (const auto& [name, value] : method->answer)
        if (Variant* slot = call.out->mutableValue(name))
            variantCopy(slot, &value);
    return WBEM_S_NO_ERROR;
}

void registerWmiMethodHandler(const std::wstring& className, const std::wstring& methodName, WmiMethodHandler handler)
{
    HandlerTable& t = handlerTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (handler)
        t.handlers[handlerKey(className, methodName)] = std::move(handler);
    else
        t.handlers.erase(handlerKey(className, methodName));
}

WmiMethodHandler findWmiMethodHandler(const WbemClassDef& classDef, const std::wstring& methodName)
{
    HandlerTable& t = handlerTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handlers.find(handlerKey(classDef.name, methodName));
    if (it != t.handlers.end())
        return it->second;
    // The derivation runs from the nearest superclass upwards, so the closest override wins.
    for (const auto& super : classDef.derivation) {
        it = t.handlers.find(handlerKey(super, methodName));
        if (it != t.handlers.end())
            return it->second;
    }
    return {};
}

void registerWmiObjectReadHandler(const std::wstring& className, WmiObjectReadHandler handler)
{
    HandlerTable& t = handlerTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (handler)
        t.readHandlers[lowerAscii(className)] = std::move(handler);
    else
        t.readHandlers.erase(lowerAscii(className));
}

WmiObjectReadHandler findWmiObjectReadHandler(const std::wstring& className)
{
    HandlerTable& t = handlerTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.readHandlers.find(lowerAscii(className));
    return it == t.readHandlers.end() ? WmiObjectReadHandler() : it->second;
}

} // namespace platform
