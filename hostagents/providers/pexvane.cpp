// Proxy/stub library of ITalVssProvider, the agent's VSS provider interface: the tables that describe the interface
// to the RPC runtime's proxy/stub support and the five entry points COM calls. It shares no code or data with the
// agent; the interface's id is repeated here for that reason.
#include "hostagents/platform/com_proxy_stub.h"

#include <cstring>

using namespace platform;

namespace {

const GUID kIidITalVssProvider = {0xc91c3343, 0xd641, 0x4f00, {0xa6, 0x2d, 0x60, 0xde, 0xf5, 0x68, 0x36, 0xf4}};

// Kept at load, as DllMain's process attach keeps it; registration needs it.
HMODULE loadedModule = nullptr;

CStdPSFactoryBuffer proxyStubFactory;

int32_t lookupTalVssProvider(const GUID* iid, int32_t* index)
{
    if (!iid || std::memcmp(iid, &kIidITalVssProvider, sizeof(GUID)) != 0)
        return 0;
    *index = 0;
    return 1;
}

uint32_t releaseTalVssProviderStub(IRpcStubBuffer* self) { return NdrCStdStubBuffer_Release(self, &proxyStubFactory); }

const MIDL_STUB_DESC stubDescriptor = {NdrOleAllocate, NdrOleFree};
const MIDL_SERVER_INFO serverInfo = {&stubDescriptor};

const CInterfaceProxyVtbl proxyTable = {
    {nullptr, &kIidITalVssProvider},
    {IUnknown_QueryInterface_Proxy, IUnknown_AddRef_Proxy, IUnknown_Release_Proxy},
};

const CInterfaceStubVtbl stubTable = {
    {&kIidITalVssProvider, &serverInfo, 3, nullptr},
    {CStdStubBuffer_QueryInterface, CStdStubBuffer_AddRef, releaseTalVssProviderStub, CStdStubBuffer_Connect,
     CStdStubBuffer_Disconnect, CStdStubBuffer_Invoke, CStdStubBuffer_IsIIDSupported, CStdStubBuffer_CountRefs,
     CStdStubBuffer_DebugServerQueryInterface, CStdStubBuffer_DebugServerRelease},
};

const CInterfaceProxyVtbl* const proxyTables[] = {&proxyTable, nullptr};
const CInterfaceStubVtbl* const stubTables[] = {&stubTable, nullptr};
const char* const interfaceNames[] = {"ITalVssProvider", nullptr};

const ExtendedProxyFileInfo proxyFile = {
    proxyTables, stubTables, interfaceNames, nullptr, lookupTalVssProvider, 1, 2, nullptr,
};
const ProxyFileInfo* const proxyFileList[] = {&proxyFile, nullptr};

// The factory's class id is the IID of the first interface.
const GUID* factoryClassId() { return proxyFileList[0] ? proxyFileList[0]->pStubVtblList[0]->header.piid : nullptr; }

// DllMain's process attach. Threads are never announced to a shared object here, so nothing stands for
// DisableThreadLibraryCalls.
__attribute__((constructor)) void attachPexvane()
{
    loadedModule = moduleContaining(reinterpret_cast<const void*>(&attachPexvane));
}

} // namespace

extern "C" {

HRESULT DllCanUnloadNow() { return NdrDllCanUnloadNow(&proxyStubFactory); }

HRESULT DllGetClassObject(const GUID& classId, const GUID& iid, void** object)
{
    return NdrDllGetClassObject(classId, iid, object, proxyFileList, factoryClassId(), &proxyStubFactory);
}

HRESULT DllRegisterServer() { return NdrDllRegisterProxy(loadedModule, proxyFileList, factoryClassId()); }

HRESULT DllUnregisterServer() { return NdrDllUnregisterProxy(loadedModule, proxyFileList, factoryClassId()); }

void GetProxyDllInfo(const ProxyFileInfo* const** files, const GUID** classId)
{
    if (files)
        *files = proxyFileList;
    if (classId)
        *classId = factoryClassId();
}

} // extern "C"
