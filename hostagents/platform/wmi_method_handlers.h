#pragma once
// The code behind WMI methods of the stand-in, registered per class and method. A call on an object looks for a
// handler of the object's class, then of each superclass in turn. Without one, the method's "answer" or "fail"
// line in the repository decides; a method with neither is not supported (WBEM_E_NOT_SUPPORTED), so nothing
// pretends to have been done.
#include "hostagents/platform/wmi_object.h"

#include <functional>
#include <string>

namespace platform {

struct WmiMethodCall {
    std::wstring nameSpace;
    std::wstring methodName;
    WbemObjectPtr target; // the instance, or the class object for a static call
    WbemObjectPtr in;     // may be null
    WbemObjectPtr out;    // a fresh instance of the output parameters (null when the method has none)
};

// The handler fills call.out and returns WBEM_S_NO_ERROR, or returns the failure of ExecMethod.
using WmiMethodHandler = std::function<HRESULT(WmiMethodCall& call)>;

// The method's "fail" or "answer" line of the class file, for a handler whose own state does not hold the target
// (WBEM_E_NOT_SUPPORTED for a method with neither).
HRESULT classFileMethodAnswer(WmiMethodCall& call);

// Registers (or, with an empty handler, removes) the handler of a class's method; names compare without case.
void registerWmiMethodHandler(const std::wstring& className, const std::wstring& methodName, WmiMethodHandler handler);
// The handler for a call on an object of the class, looking through its superclasses; empty when there is none.
WmiMethodHandler findWmiMethodHandler(const WbemClassDef& classDef, const std::wstring& methodName);

// The code run when GetObject reads an instance by its path, before the instance is looked up: a stand-in whose
// objects change as they are read again (a state that settles after some re-reads) moves them on here. It gets the
// namespace and the path as given and returns whether it changed what the namespace holds.
using WmiObjectReadHandler = std::function<bool(const std::wstring& nameSpace, const std::wstring& objectPath)>;

// Registers (or, with an empty handler, removes) the read handler of a class named in paths; names compare without
// case.
void registerWmiObjectReadHandler(const std::wstring& className, WmiObjectReadHandler handler);
WmiObjectReadHandler findWmiObjectReadHandler(const std::wstring& className);

} // namespace platform
