/*
 * Carries IUnknown's three calls from a proxy to a server object in the same process as byte
 * messages. The factory finds an interface in the library's tables and makes a proxy or a stub for
 * it, and both forward their calls to the function tables found there. The standard proxy
 * functions take the proxy's channel, fill a buffer and send it; the in-process channel invokes
 * its stub on the same thread, and the stub puts the reply in place of the request. Each proxy and
 * stub holds one reference on the factory, which is how the library knows it is still in use.
 */
#include "hostagents/platform/com_proxy_stub.h"

#include "hostagents/platform/com_object.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace platform {

const GUID IID_IPSFactoryBuffer = {0xD5F569D0, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
const GUID IID_IRpcProxyBuffer = {0xD5F56A34, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
const GUID IID_IRpcStubBuffer = {0xD5F56AFC, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
const GUID IID_IRpcChannelBuffer = {0xD5F56B60, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};

namespace {

// IUnknown's methods by their numbers on the wire.
constexpr uint32_t kQueryInterfaceMethod = 0;
constexpr uint32_t kAddRefMethod = 1;
constexpr uint32_t kReleaseMethod = 2;
constexpr uint32_t kUnknownMethodCount = 3;

// QueryInterface of an object that answers for IUnknown and one interface of its own.
template <typename Interface>
HRESULT answerFor(Interface* self, const GUID& iid, const GUID& own, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == own) {
        // Goes through the object's own AddRef, so for a stub the library's table entry does the
        // counting.
        self->AddRef();
        *object = self;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// A QueryInterface reply: the result, then the interface's address (in-process marshalling).
constexpr uint32_t kInterfaceReplySize = sizeof(int32_t) + sizeof(uint64_t);

// The stub the standard stub methods work on. Every virtual method goes through the library's stub table, so that
// the library's own entries (its Release with its factory) take part as they would on Windows.
class StandardStub final : public IRpcStubBuffer {
public:
    StandardStub(const CInterfaceStubVtbl* table, const MIDL_STUB_DESC* memory) : table_(table), memory_(memory) {}
    ~StandardStub() override = default;

    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return table_->Vtbl.QueryInterface(this, iid, object);
    }
    uint32_t AddRef() override { return table_->Vtbl.AddRef(this); }
    uint32_t Release() override { return table_->Vtbl.Release(this); }
    HRESULT Connect(IUnknown* server) override { return table_->Vtbl.Connect(this, server); }
    void Disconnect() override { table_->Vtbl.Disconnect(this); }
    HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) override
    {
        return table_->Vtbl.Invoke(this, message, channel);
    }
    IRpcStubBuffer* IsIIDSupported(const GUID& iid) override { return table_->Vtbl.IsIIDSupported(this, iid); }
    uint32_t CountRefs() override { return table_->Vtbl.CountRefs(this); }
    HRESULT DebugServerQueryInterface(void** object) override
    {
        return table_->Vtbl.DebugServerQueryInterface(this, object);
    }
    void DebugServerRelease(void* object) override { table_->Vtbl.DebugServerRelease(this, object); }

    const CInterfaceStubVtbl* table_;
    // The routines this stub's memory came from; the last release must free it with the same set.
    const MIDL_STUB_DESC* memory_;
    // Starts with the one reference that CreateStub hands to its caller.
    std::atomic<uint32_t> references_{1};
    // Guards server_. Invoke holds it for the whole call and the mutex is not recursive, so a
    // server method reached from Invoke must not call Connect, Disconnect or CountRefs on the same
    // stub.
    std::mutex serverLock_;
    IUnknown* server_ = nullptr; // the server's interface of the stub's IID, one reference
};

// The cast is unchecked: the standard stub functions may only be given a StandardStub.
StandardStub* stubOf(IRpcStubBuffer* self) { return static_cast<StandardStub*>(self); }

class StandardProxy;

// The interface a proxy's user calls: IUnknown-shaped, its methods those of the library's proxy table.
class InterfaceProxy final : public IUnknown {
public:
    // Lives inside its StandardProxy and has no lifetime count of its own, so the pointer is good
    // only while someone holds the proxy's IRpcProxyBuffer.
    InterfaceProxy(StandardProxy& owner, const CInterfaceProxyVtbl* table) : owner_(owner), table_(table) {}
    ~InterfaceProxy() override = default;

    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return table_->Vtbl.QueryInterface(this, iid, object);
    }
    uint32_t AddRef() override { return table_->Vtbl.AddRef(this); }
    uint32_t Release() override { return table_->Vtbl.Release(this); }

    StandardProxy& owner_;
    const CInterfaceProxyVtbl* table_;
};

class StandardProxy final : public IRpcProxyBuffer {
public:
    // Only the reference to *this is stored here; the other members are not built yet when
    // interface_ is.
    StandardProxy(const CInterfaceProxyVtbl* table, IPSFactoryBuffer* factory) : interface_(*this, table), factory_(factory)
    {
    }
    ~StandardProxy() override = default;

    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return answerFor<IRpcProxyBuffer>(this, iid, IID_IRpcProxyBuffer, object);
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override
    {
        uint32_t left = --references_;
        if (left == 0) {
            // Gives the channel's reference back, which the destructor does not do.
            Disconnect();
            // Copied out because the member is gone after the destructor. The object was built by
            // placement new in NdrOleAllocate memory, so it is destroyed and freed in two steps.
            // The factory goes last, so the library still counts as in use while its proxy is
            // taken down.
            IPSFactoryBuffer* factory = factory_;
            this->~StandardProxy();
            NdrOleFree(this);
            factory->Release();
        }
        return left;
    }
    HRESULT Connect(IRpcChannelBuffer* channel) override
    {
        if (!channel)
            return E_POINTER;
        // Referenced before the old channel is released, so connecting the same channel again
        // cannot drop it to zero in between.
        channel->AddRef();
        IRpcChannelBuffer* previous;
        {
            std::lock_guard<std::mutex> lock(channelLock_);
            previous = channel_;
            channel_ = channel;
        }
        // Released after the lock is left, since a last release runs the channel's destructor and,
        // through it, possibly the stub's.
        if (previous)
            previous->Release();
        return S_OK;
    }
    // A second call finds null and does nothing, so the final Release can call this whether or not
    // the user already did.
    void Disconnect() override
    {
        IRpcChannelBuffer* previous;
        {
            std::lock_guard<std::mutex> lock(channelLock_);
            previous = channel_;
            channel_ = nullptr;
        }
        if (previous)
            previous->Release();
    }

    // The channel with a reference for the caller, null when the proxy is not connected.
    IRpcChannelBuffer* channel()
    {
        // The reference is taken under the lock, so a Disconnect on another thread cannot free the
        // channel between the read and its use.
        std::lock_guard<std::mutex> lock(channelLock_);
        if (channel_)
            channel_->AddRef();
        return channel_;
    }

    InterfaceProxy interface_;

private:
    IPSFactoryBuffer* factory_;
    std::atomic<uint32_t> references_{1};
    std::mutex channelLock_;
    IRpcChannelBuffer* channel_ = nullptr;
};

// One call of a proxy: the request's bytes out, exactly replySize bytes back.
HRESULT callThroughChannel(IUnknown* self, uint32_t method, const void* request, uint32_t requestSize, void* reply,
                           uint32_t replySize)
{
    // The cast is unchecked: self must be the interface pointer that CreateProxy gave out.
    InterfaceProxy* proxy = static_cast<InterfaceProxy*>(self);
    IRpcChannelBuffer* channel = proxy->owner_.channel();
    if (!channel)
        return CO_E_OBJNOTCONNECTED;
    RPCOLEMESSAGE message;
    message.cbBuffer = requestSize;
    message.iMethod = method;
    HRESULT hr = channel->GetBuffer(&message, *proxy->table_->header.piid);
    if (succeeded(hr)) {
        if (requestSize > 0)
            std::memcpy(message.Buffer, request, requestSize);
        uint32_t status = 0;
        hr = channel->SendReceive(&message, &status);
        // Checked before the copy, so that a reply of another size can neither overrun the
        // caller's buffer nor leave part of it unset. A count is 4 bytes; a QueryInterface reply
        // is 4 + 8 = 12.
        if (succeeded(hr) && message.cbBuffer != replySize)
            hr = RPC_E_INVALID_DATAPACKET;
        if (succeeded(hr))
            std::memcpy(reply, message.Buffer, replySize);
    }
    // By now this is the request's buffer, the reply's, or null after a failed GetBuffer;
    // whichever is left is freed once, here.
    if (message.Buffer)
        channel->FreeBuffer(&message);
    channel->Release();
    return hr;
}

// Sends no request bytes. A result of 0 means either that the server's count reached zero or that
// the call did not get through.
uint32_t countThroughChannel(IUnknown* self, uint32_t method)
{
    uint32_t count = 0;
    if (!succeeded(callThroughChannel(self, method, nullptr, 0, &count, sizeof count)))
        return 0;
    return count;
}

// The reply of a stub: a buffer of `size` bytes from the channel, in place of the request's.
HRESULT replyOf(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel, const GUID& iid, const void* bytes, uint32_t size)
{
    // Set first, because GetBuffer takes the size from it. GetBuffer also gives up the request's
    // buffer, so bytes must not point into that, and whatever is needed from the request has to be
    // copied out before.
    message->cbBuffer = size;
    HRESULT hr = channel->GetBuffer(message, iid);
    if (succeeded(hr))
        std::memcpy(message->Buffer, bytes, size);
    return hr;
}

// The table index of iid in the first file that describes it.
bool findInterface(const ProxyFileInfo* const* files, const GUID& iid, const ProxyFileInfo*& file, int32_t& index)
{
    // The list ends at a null entry; a null list finds nothing.
    for (; files && *files; ++files) {
        const ProxyFileInfo* candidate = *files;
        // Starts at -1 so that a lookup routine which reports success without setting the index is
        // passed over. With a TableSize of 2, only 0 and 1 are accepted.
        int32_t found = -1;
        if (candidate->pIIDLookupRtn && candidate->pIIDLookupRtn(&iid, &found) && found >= 0 &&
            found < candidate->TableSize) {
            file = candidate;
            index = found;
            return true;
        }
    }
    return false;
}

// Joins a proxy to a stub in the same process. It holds one reference on the stub from
// construction to destruction, so the stub outlives every proxy connected through it. The stub
// must not be null; createInProcessChannel checks that.
class InProcessChannel final : public ComObject<IRpcChannelBuffer> {
public:
    explicit InProcessChannel(IRpcStubBuffer* stub) : stub_(stub) { stub_->AddRef(); }
    ~InProcessChannel() override { stub_->Release(); }

    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        return answer(iid, IID_IRpcChannelBuffer, object);
    }
    HRESULT GetBuffer(RPCOLEMESSAGE* message, const GUID&) override
    {
        if (!message)
            return E_POINTER;
        // Frees what the message already holds, so Buffer must be null or come from this heap. For
        // a reply, this is where the request's bytes go.
        NdrOleFree(message->Buffer);
        // A request without bytes, such as AddRef's, still gets one: malloc(0) may return null,
        // which would pass for lack of memory. cbBuffer stays 0.
        message->Buffer = NdrOleAllocate(message->cbBuffer > 0 ? message->cbBuffer : 1);
        if (!message->Buffer) {
            message->cbBuffer = 0;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT SendReceive(RPCOLEMESSAGE* message, uint32_t* status) override
    {
        if (!message)
            return E_POINTER;
        if (status)
            *status = 0;
        // Runs the call at once on the caller's thread. There is no transport that could fail, so
        // status stays 0 and the stub's own errors come back as the return value.
        return stub_->Invoke(message, this);
    }
    HRESULT FreeBuffer(RPCOLEMESSAGE* message) override
    {
        if (!message)
            return E_POINTER;
        NdrOleFree(message->Buffer);
        // Cleared so that another FreeBuffer or GetBuffer on this message does not free the same
        // memory again.
        message->Buffer = nullptr;
        message->cbBuffer = 0;
        return S_OK;
    }
    HRESULT GetDestCtx(uint32_t* destinationContext, void** contextData) override
    {
        if (destinationContext)
            *destinationContext = MSHCTX_INPROC;
        if (contextData)
            *contextData = nullptr;
        return S_OK;
    }
    // The stub's reference is held for the channel's whole life, so the answer does not change. It
    // says nothing of whether the stub still has a server.
    HRESULT IsConnected() override { return S_OK; }

private:
    IRpcStubBuffer* stub_;
};

} // namespace

HRESULT CStdPSFactoryBuffer::QueryInterface(const GUID& iid, void** object)
{
    return answerFor<IPSFactoryBuffer>(this, iid, IID_IPSFactoryBuffer, object);
}

uint32_t CStdPSFactoryBuffer::AddRef() { return ++references_; }

// The factory lives as long as its library: the last release only lets the library go.
uint32_t CStdPSFactoryBuffer::Release() { return --references_; }

HRESULT CStdPSFactoryBuffer::CreateProxy(IUnknown*, const GUID& iid, IRpcProxyBuffer** proxy, void** object)
{
    if (!proxy || !object)
        return E_POINTER;
    *proxy = nullptr;
    *object = nullptr;
    const ProxyFileInfo* file = nullptr;
    int32_t index = 0;
    if (!findInterface(files_, iid, file, index))
        return E_NOINTERFACE;
    void* memory = NdrOleAllocate(sizeof(StandardProxy));
    if (!memory)
        return E_OUTOFMEMORY;
    // The proxy's reference on the factory, given back by its last Release. It is taken only once
    // the memory is there, so the earlier failures have nothing to undo.
    AddRef();
    StandardProxy* made = new (memory) StandardProxy(file->pProxyVtblList[index], this);
    *proxy = made;
    *object = &made->interface_;
    return S_OK;
}

HRESULT CStdPSFactoryBuffer::CreateStub(const GUID& iid, IUnknown* server, IRpcStubBuffer** stub)
{
    if (!stub)
        return E_POINTER;
    *stub = nullptr;
    const ProxyFileInfo* file = nullptr;
    int32_t index = 0;
    if (!findInterface(files_, iid, file, index))
        return E_NOINTERFACE;
    const CInterfaceStubVtbl* table = file->pStubVtblList[index];
    // The server info may be null. Such a table names no memory routines and is refused below, as
    // is one without a free routine, which would otherwise be missed only at the stub's last
    // release.
    const MIDL_STUB_DESC* memoryRoutines = table->header.pServerInfo ? table->header.pServerInfo->pStubDesc : nullptr;
    if (!memoryRoutines || !memoryRoutines->pfnAllocate || !memoryRoutines->pfnFree)
        return E_UNEXPECTED;
    void* memory = memoryRoutines->pfnAllocate(sizeof(StandardStub));
    if (!memory)
        return E_OUTOFMEMORY;
    AddRef();
    StandardStub* made = new (memory) StandardStub(table, memoryRoutines);
    // Without a server the stub is handed out unconnected, and Invoke answers CO_E_OBJNOTCONNECTED
    // until Connect is called.
    if (server) {
        HRESULT hr = made->Connect(server);
        if (!succeeded(hr)) {
            // Drops the only reference through the library's own Release entry, the same way a
            // caller would, so the stub's memory and its factory reference are given back there.
            made->Release();
            return hr;
        }
    }
    *stub = made;
    return S_OK;
}

HRESULT CStdStubBuffer_QueryInterface(IRpcStubBuffer* self, const GUID& iid, void** object)
{
    return answerFor(self, iid, IID_IRpcStubBuffer, object);
}

uint32_t CStdStubBuffer_AddRef(IRpcStubBuffer* self) { return ++stubOf(self)->references_; }

uint32_t NdrCStdStubBuffer_Release(IRpcStubBuffer* self, IPSFactoryBuffer* factory)
{
    StandardStub* stub = stubOf(self);
    uint32_t left = --stub->references_;
    if (left == 0) {
        // Called directly and not through the table, so the server's reference goes back whatever
        // the library's Disconnect entry does.
        CStdStubBuffer_Disconnect(stub);
        // Copied out because the stub that holds it ends on the next line.
        const MIDL_STUB_DESC* memoryRoutines = stub->memory_;
        stub->~StandardStub();
        memoryRoutines->pfnFree(stub);
        // Returns the reference CreateStub took, so factory has to be the one that made this stub.
        factory->Release();
    }
    return left;
}

HRESULT CStdStubBuffer_Connect(IRpcStubBuffer* self, IUnknown* server)
{
    if (!server)
        return E_POINTER;
    StandardStub* stub = stubOf(self);
    void* held = nullptr;
    // Asked before anything is changed: a server without the stub's interface is refused and the
    // present connection stays as it was.
    HRESULT hr = server->QueryInterface(*stub->table_->header.piid, &held);
    if (!succeeded(hr))
        return hr;
    IUnknown* previous;
    {
        std::lock_guard<std::mutex> lock(stub->serverLock_);
        previous = stub->server_;
        stub->server_ = static_cast<IUnknown*>(held);
    }
    // Outside the lock, because the last release may run the old server's destructor.
    if (previous)
        previous->Release();
    return S_OK;
}

void CStdStubBuffer_Disconnect(IRpcStubBuffer* self)
{
    StandardStub* stub = stubOf(self);
    IUnknown* previous;
    {
        // Waits for a running Invoke, so once this returns no call through this stub is still
        // using the old server.
        std::lock_guard<std::mutex> lock(stub->serverLock_);
        previous = stub->server_;
        stub->server_ = nullptr;
    }
    if (previous)
        previous->Release();
}

HRESULT CStdStubBuffer_Invoke(IRpcStubBuffer* self, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel)
{
    if (!message || !channel)
        return E_POINTER;
    StandardStub* stub = stubOf(self);
    const GUID& iid = *stub->table_->header.piid;
    // Held through the call, so that a Disconnect cannot release the server under it.
    std::lock_guard<std::mutex> lock(stub->serverLock_);
    IUnknown* server = stub->server_;
    if (!server)
        return CO_E_OBJNOTCONNECTED;
    // Methods of the interface's own would need a dispatch table; these interfaces have none.
    if (message->iMethod >= kUnknownMethodCount || message->iMethod >= stub->table_->header.DispatchTableCount)
        return RPC_E_INVALIDMETHOD;
    if (message->iMethod == kQueryInterfaceMethod) {
        if (message->cbBuffer != sizeof(GUID) || !message->Buffer)
            return RPC_E_INVALID_DATAPACKET;
        GUID asked;
        // Copied out because replyOf gives up the request's buffer; memcpy also asks nothing of
        // the buffer's alignment.
        std::memcpy(&asked, message->Buffer, sizeof asked);
        void* found = nullptr;
        HRESULT result = server->QueryInterface(asked, &found);
        uint8_t reply[kInterfaceReplySize];
        // The server's own result travels inside the reply, while the return value tells only
        // whether a reply could be made. A refusal such as E_NOINTERFACE thus arrives as a
        // delivered call with address 0.
        uint64_t address = reinterpret_cast<uintptr_t>(succeeded(result) ? found : nullptr);
        std::memcpy(reply, &result, sizeof result);
        std::memcpy(reply + sizeof result, &address, sizeof address);
        HRESULT hr = replyOf(message, channel, iid, reply, sizeof reply);
        // The reference on found passes to whoever reads the reply. Without a reply nobody would
        // take it over, so it is released here.
        if (!succeeded(hr) && succeeded(result) && found)
            static_cast<IUnknown*>(found)->Release();
        return hr;
    }
    if (message->cbBuffer != 0)
        return RPC_E_INVALID_DATAPACKET;
    // Only methods 1 and 2 are left. The reference in server_ belongs to the stub, so each Release
    // sent here has to pair with an earlier AddRef or QueryInterface through a proxy.
    uint32_t count = message->iMethod == kAddRefMethod ? server->AddRef() : server->Release();
    return replyOf(message, channel, iid, &count, sizeof count);
}

IRpcStubBuffer* CStdStubBuffer_IsIIDSupported(IRpcStubBuffer* self, const GUID& iid)
{
    if (iid != *stubOf(self)->table_->header.piid)
        return nullptr;
    self->AddRef();
    return self;
}

uint32_t CStdStubBuffer_CountRefs(IRpcStubBuffer* self)
{
    StandardStub* stub = stubOf(self);
    std::lock_guard<std::mutex> lock(stub->serverLock_);
    // At most 1: references that clients took through proxies are counted by the server, not here.
    return stub->server_ ? 1 : 0;
}

HRESULT CStdStubBuffer_DebugServerQueryInterface(IRpcStubBuffer* self, void** object)
{
    if (!object)
        return E_POINTER;
    StandardStub* stub = stubOf(self);
    // The lock covers only the read; the pointer is good until the stub's next Connect or
    // Disconnect.
    std::lock_guard<std::mutex> lock(stub->serverLock_);
    *object = stub->server_;
    return stub->server_ ? S_OK : E_UNEXPECTED;
}

// Nothing to give back, since DebugServerQueryInterface adds no reference.
void CStdStubBuffer_DebugServerRelease(IRpcStubBuffer*, void*) {}

HRESULT IUnknown_QueryInterface_Proxy(IUnknown* self, const GUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    uint8_t reply[kInterfaceReplySize];
    HRESULT hr = callThroughChannel(self, kQueryInterfaceMethod, &iid, sizeof iid, reply, sizeof reply);
    // A failure here comes from the channel or the stub; the server's own answer is read from the
    // reply below.
    if (!succeeded(hr))
        return hr;
    HRESULT result;
    uint64_t address;
    std::memcpy(&result, reply, sizeof result);
    std::memcpy(&address, reply + sizeof result, sizeof address);
    // The address is handed on with the reference the server added and is not wrapped in a proxy,
    // so the caller's later calls on it go straight to that object.
    if (succeeded(result))
        *object = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    return result;
}

uint32_t IUnknown_AddRef_Proxy(IUnknown* self) { return countThroughChannel(self, kAddRefMethod); }

uint32_t IUnknown_Release_Proxy(IUnknown* self) { return countThroughChannel(self, kReleaseMethod); }

void* NdrOleAllocate(size_t size)
{
    // Whatever code is set for this fault point, the caller sees only a null, as when memory runs
    // out.
    if (injectedFault("NdrOleAllocate"))
        return nullptr;
    return std::malloc(size);
}

void NdrOleFree(void* memory) { std::free(memory); }

HRESULT NdrDllGetClassObject(const GUID& classId, const GUID& iid, void** object, const ProxyFileInfo* const* files,
                             const GUID* factoryClassId, CStdPSFactoryBuffer* factory)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!factoryClassId || !factory || classId != *factoryClassId)
        return CLASS_E_CLASSNOTAVAILABLE;
    // Set before the factory is handed out, because CreateProxy and CreateStub search this list
    // and find nothing in a null one. Each call with the right class id sets it again, even if iid
    // is then refused.
    factory->serve(files);
    return factory->QueryInterface(iid, object);
}

HRESULT NdrDllCanUnloadNow(CStdPSFactoryBuffer* factory)
{
    // The count starts at 0, so a library whose factory was not yet asked for may unload, as may
    // one with a null factory. One living proxy or stub is enough for S_FALSE.
    return factory && factory->references() > 0 ? S_FALSE : S_OK;
}

IRpcChannelBuffer* createInProcessChannel(IRpcStubBuffer* stub)
{
    // The new channel's starting reference belongs to the caller; a null stub gives a null
    // channel.
    return stub ? new InProcessChannel(stub) : nullptr;
}

} // namespace platform
