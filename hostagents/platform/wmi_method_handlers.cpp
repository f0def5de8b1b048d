#include "hostagents/platform/wmi_method_handlers.h"

#include "hostagents/platform/wmi_object_path.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

struct HandlerTable {
    std::mutex mutex;
    std::map<std::wstring, WmiMethodHandler> handlers; // "class.method" in lower case
};

HandlerTable& handlerTable()
{
    static HandlerTable t;
    return t;
}

std::wstring handlerKey(const std::wstring& className, const std::wstring& methodName)
{
    return lowerAscii(className) + L"." + lowerAscii(methodName);
}

} // namespace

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
    for (const auto& super : classDef.derivation) {
        it = t.handlers.find(handlerKey(super, methodName));
        if (it != t.handlers.end())
            return it->second;
    }
    return {};
}

} // namespace platform
