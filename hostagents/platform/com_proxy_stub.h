#pragma once
// The RPC runtime's COM proxy/stub support, as far as a proxy/stub library of interfaces that have only IUnknown's
// three methods needs it: the interfaces between proxies, stubs, channels and their factory, the tables such a
// library describes its interfaces with, the standard proxy and stub methods those tables point at, and the
// library's class object, unloading and registration. There is no cross-process transport: a proxy reaches its stub
// through an in-process channel, which carries each IUnknown call as a request and a reply of bytes, and an
// interface pointer within the process as its address.
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/module_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT CO_E_OBJNOTCONNECTED = static_cast<HRESULT>(0x800401FD);
constexpr HRESULT RPC_E_INVALID_DATAPACKET = static_cast<HRESULT>(0x80010009);
constexpr HRESULT RPC_E_INVALIDMETHOD = static_cast<HRESULT>(0x80010030);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);

constexpr uint32_t MSHCTX_INPROC = 3;

extern const GUID IID_IPSFactoryBuffer;
extern const GUID IID_IRpcProxyBuffer;
extern const GUID IID_IRpcStubBuffer;
extern const GUID IID_IRpcChannelBuffer;

// One call on its way: the method's number and the request's bytes, replaced by the reply's bytes.
struct RPCOLEMESSAGE {
    void* Buffer = nullptr;
    uint32_t cbBuffer = 0;
    uint32_t iMethod = 0;
    uint32_t dataRepresentation = 0x10; // little-endian, ASCII, IEEE
};

class IRpcChannelBuffer : public IUnknown {
public:
    // A buffer of message->cbBuffer bytes for a request, or for the reply in place of the request's.
    virtual HRESULT GetBuffer(RPCOLEMESSAGE* message, const GUID& iid) = 0;
    // Delivers the request; on return the message holds the reply (status: the transport's own code).
    virtual HRESULT SendReceive(RPCOLEMESSAGE* message, uint32_t* status) = 0;
    virtual HRESULT FreeBuffer(RPCOLEMESSAGE* message) = 0;
    virtual HRESULT GetDestCtx(uint32_t* destinationContext, void** contextData) = 0;
    // S_OK while a stub is behind the channel, S_FALSE otherwise.
    virtual HRESULT IsConnected() = 0;
};

class IRpcProxyBuffer : public IUnknown {
public:
    virtual HRESULT Connect(IRpcChannelBuffer* channel) = 0;
    virtual void Disconnect() = 0;
};

class IRpcStubBuffer : public IUnknown {
public:
    virtual HRESULT Connect(IUnknown* server) = 0;
    virtual void Disconnect() = 0;
    virtual HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) = 0;
    // The stub itself (one reference added) when it serves iid, else null.
    virtual IRpcStubBuffer* IsIIDSupported(const GUID& iid) = 0;
    // References the stub holds on its server object.
    virtual uint32_t CountRefs() = 0;
    virtual HRESULT DebugServerQueryInterface(void** object) = 0;
    virtual void DebugServerRelease(void* object) = 0;
};

class IPSFactoryBuffer : public IUnknown {
public:
    // proxy gets the proxy's control (one reference), object the interface the caller uses; E_NOINTERFACE with
    // both null for an interface the library does not describe.
    virtual HRESULT CreateProxy(IUnknown* outer, const GUID& iid, IRpcProxyBuffer** proxy, void** object) = 0;
    // A stub (one reference), connected to server when one is given.
    virtual HRESULT CreateStub(const GUID& iid, IUnknown* server, IRpcStubBuffer** stub) = 0;
};

// The tables a proxy/stub library describes its interfaces with.
using IIDLookupRtn = int32_t (*)(const GUID* iid, int32_t* index); // TRUE (1) and the table index, or FALSE (0)

struct MIDL_STUB_DESC {
    void* (*pfnAllocate)(size_t size);
    void (*pfnFree)(void* memory);
};
struct MIDL_SERVER_INFO {
    const MIDL_STUB_DESC* pStubDesc;
};

struct CInterfaceProxyHeader {
    const void* pStublessProxyInfo;
    const GUID* piid;
};
struct IUnknownProxyMethods {
    HRESULT (*QueryInterface)(IUnknown* self, const GUID& iid, void** object);
    uint32_t (*AddRef)(IUnknown* self);
    uint32_t (*Release)(IUnknown* self);
};
struct CInterfaceProxyVtbl {
    CInterfaceProxyHeader header;
    IUnknownProxyMethods Vtbl;
};

using PRPC_STUB_FUNCTION = void (*)(IRpcStubBuffer* self, IRpcChannelBuffer* channel, RPCOLEMESSAGE* message,
                                    uint32_t* status);
struct CInterfaceStubHeader {
    const GUID* piid;
    const MIDL_SERVER_INFO* pServerInfo;
    uint32_t DispatchTableCount; // methods of the interface, IUnknown's included
    const PRPC_STUB_FUNCTION* pDispatchTable;
};
// The stub's methods in their fixed order; the stub object calls through them.
struct IRpcStubBufferMethods {
    HRESULT (*QueryInterface)(IRpcStubBuffer* self, const GUID& iid, void** object);
    uint32_t (*AddRef)(IRpcStubBuffer* self);
    uint32_t (*Release)(IRpcStubBuffer* self);
    HRESULT (*Connect)(IRpcStubBuffer* self, IUnknown* server);
    void (*Disconnect)(IRpcStubBuffer* self);
    HRESULT (*Invoke)(IRpcStubBuffer* self, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel);
    IRpcStubBuffer* (*IsIIDSupported)(IRpcStubBuffer* self, const GUID& iid);
    uint32_t (*CountRefs)(IRpcStubBuffer* self);
    HRESULT (*DebugServerQueryInterface)(IRpcStubBuffer* self, void** object);
    void (*DebugServerRelease)(IRpcStubBuffer* self, void* object);
};
struct CInterfaceStubVtbl {
    CInterfaceStubHeader header;
    IRpcStubBufferMethods Vtbl;
};

// One proxy file: parallel lists of TableSize entries (proxy tables, stub tables, interface names).
struct ProxyFileInfo {
    const CInterfaceProxyVtbl* const* pProxyVtblList;
    const CInterfaceStubVtbl* const* pStubVtblList;
    const char* const* pNamesArray;
    const GUID* const* pDelegatedIIDs;
    IIDLookupRtn pIIDLookupRtn;
    uint16_t TableSize;
    uint16_t TableVersion;
    const GUID* const* pAsyncIIDLookup;
};
using ExtendedProxyFileInfo = ProxyFileInfo;

// The library's proxy/stub factory: one object for the life of the library, counted by its own references and by
// every proxy and stub it made, so that the library can tell when it may be unloaded.
class CStdPSFactoryBuffer final : public IPSFactoryBuffer {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateProxy(IUnknown* outer, const GUID& iid, IRpcProxyBuffer** proxy, void** object) override;
    HRESULT CreateStub(const GUID& iid, IUnknown* server, IRpcStubBuffer** stub) override;

    uint32_t references() const { return references_; }
    // The proxy files the factory serves, set by the first NdrDllGetClassObject.
    void serve(const ProxyFileInfo* const* files) { files_ = files; }

private:
    std::atomic<uint32_t> references_{0};
    std::atomic<const ProxyFileInfo* const*> files_{nullptr};
};

// The runtime's standard stub methods, for the stub tables. A library's own Release calls NdrCStdStubBuffer_Release
// with its factory: the last release disconnects the stub, frees it and releases the factory.
HRESULT CStdStubBuffer_QueryInterface(IRpcStubBuffer* self, const GUID& iid, void** object);
uint32_t CStdStubBuffer_AddRef(IRpcStubBuffer* self);
uint32_t NdrCStdStubBuffer_Release(IRpcStubBuffer* self, IPSFactoryBuffer* factory);
// Holds the server's interface of the stub's IID (released again by Disconnect or by a later Connect).
HRESULT CStdStubBuffer_Connect(IRpcStubBuffer* self, IUnknown* server);
void CStdStubBuffer_Disconnect(IRpcStubBuffer* self);
// Serves methods 0 to 2 (IUnknown's) on the server: CO_E_OBJNOTCONNECTED without one, RPC_E_INVALIDMETHOD for
// another method, RPC_E_INVALID_DATAPACKET for a request of the wrong size.
HRESULT CStdStubBuffer_Invoke(IRpcStubBuffer* self, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel);
IRpcStubBuffer* CStdStubBuffer_IsIIDSupported(IRpcStubBuffer* self, const GUID& iid);
uint32_t CStdStubBuffer_CountRefs(IRpcStubBuffer* self);
// The server's interface without a reference of its own (E_UNEXPECTED and null without a server).
HRESULT CStdStubBuffer_DebugServerQueryInterface(IRpcStubBuffer* self, void** object);
void CStdStubBuffer_DebugServerRelease(IRpcStubBuffer* self, void* object);

// The runtime's standard proxy methods: each call goes to the stub through the proxy's channel
// (CO_E_OBJNOTCONNECTED, or a count of 0, without one). The pointer a proxy's CreateProxy gave holds no reference
// of its own: AddRef and Release through it count the server object's references.
HRESULT IUnknown_QueryInterface_Proxy(IUnknown* self, const GUID& iid, void** object);
uint32_t IUnknown_AddRef_Proxy(IUnknown* self);
uint32_t IUnknown_Release_Proxy(IUnknown* self);

// Memory of stubs and of messages (CoTaskMemAlloc's heap); null when memory runs out (fault point
// "NdrOleAllocate").
void* NdrOleAllocate(size_t size);
void NdrOleFree(void* memory);

// The class object of classId == *factoryClassId is the factory (for IUnknown or IPSFactoryBuffer, E_NOINTERFACE
// for another interface); any other class is CLASS_E_CLASSNOTAVAILABLE. *object is null on every failure.
HRESULT NdrDllGetClassObject(const GUID& classId, const GUID& iid, void** object, const ProxyFileInfo* const* files,
                             const GUID* factoryClassId, CStdPSFactoryBuffer* factory);
// S_OK when nothing holds the factory or anything it made, S_FALSE otherwise.
HRESULT NdrDllCanUnloadNow(CStdPSFactoryBuffer* factory);
// Writes, for every interface of the files, HKCR\Interface\{IID} (its name, and the subkeys NumMethods and
// ProxyStubClsid32, each with its default value) and
// HKCR\CLSID\{factory class} (PSFactoryBuffer, InprocServer32 the module's file, ThreadingModel Both). Needs the
// handle of the loaded module (moduleContaining): E_HANDLE without one; a registry failure as its HRESULT.
HRESULT NdrDllRegisterProxy(HMODULE module, const ProxyFileInfo* const* files, const GUID* factoryClassId);
// Removes those keys (keys already gone are no failure); E_HANDLE without a module handle.
HRESULT NdrDllUnregisterProxy(HMODULE module, const ProxyFileInfo* const* files, const GUID* factoryClassId);

// A channel to a stub in this process (one reference; it holds one on the stub).
IRpcChannelBuffer* createInProcessChannel(IRpcStubBuffer* stub);

// The handle of the loaded shared object that holds address (what DllMain receives), null when none does.
HMODULE moduleContaining(const void* address);

} // namespace platform
