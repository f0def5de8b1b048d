#pragma once
// Windows Management Instrumentation: the locator that connects to a namespace (IWbemLocator), the namespace's
// services (IWbemServices), enumerations of objects (IEnumWbemClassObject) and the object text source
// (IWbemObjectTextSrc). Callers hold the interfaces through shared pointers, which stand for their references.
// Text arguments are BSTRs, as on Windows; results are HRESULTs with WMI's codes.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/wmi_object.h"

#include <memory>

namespace platform {

class WbemEnumerator {
public:
    virtual ~WbemEnumerator() = default;
    // One object: WBEM_S_NO_ERROR with it, WBEM_S_FALSE at the end, WBEM_S_TIMEDOUT when none came within
    // timeoutMs (WBEM_INFINITE waits without limit), or an error.
    virtual HRESULT next(int32_t timeoutMs, WbemObjectPtr* object) = 0;
};

using WbemEnumeratorPtr = std::shared_ptr<WbemEnumerator>;

class WbemServices {
public:
    virtual ~WbemServices() = default;

    // CoSetProxyBlanket on the services reference.
    virtual HRESULT setProxyBlanket(uint32_t authenticationService, uint32_t authorizationService,
                                    uint32_t authenticationLevel, uint32_t impersonationLevel,
                                    uint32_t capabilities) = 0;
    // Classes below the superclass (all of them, at any depth; every class for an empty name).
    virtual HRESULT createClassEnum(const wchar_t* superclass, int32_t flags, WbemEnumeratorPtr* enumerator) = 0;
    // Instances of the class and of its subclasses.
    virtual HRESULT createInstanceEnum(const wchar_t* className, int32_t flags, WbemEnumeratorPtr* enumerator) = 0;
    // A class by its name or an instance by its path.
    virtual HRESULT getObject(const wchar_t* objectPath, int32_t flags, WbemObjectPtr* object) = 0;
    virtual HRESULT execQuery(const wchar_t* language, const wchar_t* query, int32_t flags,
                              WbemEnumeratorPtr* enumerator) = 0;
    virtual HRESULT execNotificationQuery(const wchar_t* language, const wchar_t* query, int32_t flags,
                                          WbemEnumeratorPtr* enumerator) = 0;
    // Calls a method on the object of the path (a class name for a static method); `in` may be null; `out`
    // receives the output parameters.
    virtual HRESULT execMethod(const wchar_t* objectPath, const wchar_t* methodName, int32_t flags,
                               const WbemObjectPtr& in, WbemObjectPtr* out) = 0;
};

using WbemServicesPtr = std::shared_ptr<WbemServices>;

class WbemLocator {
public:
    virtual ~WbemLocator() = default;
    // user and password may be null; locale and authority are not used by the agent and must be null.
    virtual HRESULT connectServer(const wchar_t* nameSpace, const wchar_t* user, const wchar_t* password,
                                  const wchar_t* locale, int32_t flags, const wchar_t* authority,
                                  WbemServicesPtr* services) = 0;
};

class WbemObjectTextSource {
public:
    virtual ~WbemObjectTextSource() = default;
    // The object's text in one of the WMI_OBJ_TEXT_* formats (an XML document); the caller frees the BSTR.
    virtual HRESULT getText(int32_t flags, const WbemClassObject& object, uint32_t format, BSTR* text) = 0;
};

// The facility: where the locator and the text source come from (CoCreateInstance of WbemLocator and
// WbemObjectTextSrc).
class WmiService {
public:
    virtual ~WmiService() = default;
    virtual HRESULT createLocator(std::shared_ptr<WbemLocator>* locator) = 0;
    virtual HRESULT createObjectTextSource(std::shared_ptr<WbemObjectTextSource>* source) = 0;
};

// The process-wide service: the repository under <platform root>/wmi/ unless a test installed another.
WmiService& wmiService();
// Installs a service (nullptr restores the repository). The caller keeps ownership.
void setWmiService(WmiService* replacement);

} // namespace platform
