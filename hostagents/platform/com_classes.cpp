/*
 * Keeps a process-wide table from cookie to class object and creates objects through it.
 * Registering adds a reference and files the object under a new cookie; revoking takes the entry
 * out and gives that reference back. Creation takes a reference of its own while the table is
 * locked, so a revoke on another thread cannot free the class object in the middle of its use. The
 * two VSS classes are answered before the table is searched, so a registration under their ids is
 * not consulted.
 */
#include "hostagents/platform/com_classes.h"

#include "hostagents/platform/com_apartment.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_snapshot_mgmt.h"

#include <map>
#include <mutex>

namespace platform {

const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct Registration {
    GUID classId;
    IUnknown* classObject;
};

std::mutex classTableMutex;
std::map<uint32_t, Registration> classTable; // by cookie: the latest registration of a class has the highest
uint32_t lastCookie = 0;

// The class object of the latest registration of classId, with a reference for the caller; null when none.
IUnknown* registeredClassObject(const GUID& classId)
{
    std::lock_guard<std::mutex> hold(classTableMutex);
    // Goes from the highest cookie down: with one class under cookies 3 and 7, 7 answers until it
    // is revoked, and then 3 does again.
    for (auto it = classTable.rbegin(); it != classTable.rend(); ++it) {
        if (it->second.classId == classId) {
            it->second.classObject->AddRef();
            return it->second.classObject;
        }
    }
    return nullptr;
}

} // namespace

HRESULT coRegisterClassObject(const GUID& classId, IUnknown* classObject, uint32_t /*context*/, uint32_t /*flags*/,
                              uint32_t& cookie)
{
    cookie = 0;
    if (!comUsableOnThread())
        return CO_E_NOTINITIALIZED;
    if (!classObject)
        return E_INVALIDARG;
    if (auto code = injectedFault("CoRegisterClassObject"))
        return static_cast<HRESULT>(*code);
    std::lock_guard<std::mutex> hold(classTableMutex);
    // Skips 0 when the counter wraps, so the 0 that a failed call leaves in cookie cannot name a
    // registration.
    if (++lastCookie == 0)
        ++lastCookie;
    classObject->AddRef();
    classTable[lastCookie] = Registration{classId, classObject};
    cookie = lastCookie;
    return S_OK;
}

HRESULT coRevokeClassObject(uint32_t cookie)
{
    if (!comUsableOnThread())
        return CO_E_NOTINITIALIZED;
    IUnknown* classObject = nullptr;
    {
        std::lock_guard<std::mutex> hold(classTableMutex);
        auto it = classTable.find(cookie);
        if (it == classTable.end())
            return CO_E_OBJNOTREG;
        classObject = it->second.classObject;
        classTable.erase(it);
    }
    classObject->Release(); // outside the table's lock: a factory's destructor may reach COM again
    return S_OK;
}

HRESULT coCreateInstance(const GUID& classId, IUnknown* outer, uint32_t /*context*/, const GUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!comUsableOnThread())
        return CO_E_NOTINITIALIZED;
    if (auto code = injectedFault("CoCreateInstance"))
        return static_cast<HRESULT>(*code);
    if (classId == CLSID_VSSCoordinator)
        return createVssCoordinator(outer, iid, object);
    if (classId == CLSID_VssSnapshotMgmt)
        return createVssSnapshotMgmt(outer, iid, object);
    IUnknown* classObject = registeredClassObject(classId);
    if (!classObject)
        return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    HRESULT hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // The lookup's reference goes back whether or not the query succeeded; from here on the
    // factory pointer has its own.
    classObject->Release();
    if (!succeeded(hr))
        return hr;
    // The table is not locked here, so a factory may itself register, revoke or create classes.
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

} // namespace platform
