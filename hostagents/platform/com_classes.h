#pragma once
// COM class objects inside this process: what CoRegisterClassObject, CoRevokeClassObject and CoCreateInstance do for
// the agent's own classes, and the classes of the platform's own stand-ins (the VSS coordinator). Interfaces are
// abstract classes with COM's reference counting, so an object handed to a stand-in lives as long as COM would keep
// it. Every call needs COM on the calling thread (CO_E_NOTINITIALIZED otherwise).
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid.h"

#include <cstdint>

namespace platform {

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FB);

constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_ALL = 0x17;
constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

extern const GUID IID_IUnknown;
extern const GUID IID_IClassFactory;

class IUnknown {
public:
    // S_OK with one added reference, or E_NOINTERFACE with *object null.
    virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
    // The new count.
    virtual uint32_t AddRef() = 0;
    // The count left; the object deletes itself at zero.
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// Makes classObject (an IClassFactory, held with one reference) the source of classId's objects in this process;
// cookie gets a number that is never 0. Fault point "CoRegisterClassObject".
HRESULT coRegisterClassObject(const GUID& classId, IUnknown* classObject, uint32_t context, uint32_t flags,
                              uint32_t& cookie);
// Drops the registration and its reference; CO_E_OBJNOTREG for a cookie that names none.
HRESULT coRevokeClassObject(uint32_t cookie);
// An object of classId through its registered class object (the latest registration), or of a stand-in's class;
// REGDB_E_CLASSNOTREG for a class nobody serves. Fault point "CoCreateInstance".
HRESULT coCreateInstance(const GUID& classId, IUnknown* outer, uint32_t context, const GUID& iid, void** object);

} // namespace platform
