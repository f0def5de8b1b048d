/*
 * Checks the proxy and stub layer of the platform's COM, mostly through the entry points of a
 * loaded library and once through tables built here. The library's factory makes stubs over a
 * server object and proxies for a client; an in-process channel then carries a call from proxy to
 * stub to server. Two counts run through the cases: the server's references show whether a stub or
 * an answer holds it, and the library's unload answer turns to S_OK only when the objects it made
 * are released. Registration is checked through the registry kept under a temporary root.
 */
#include "hostagents/platform/com_proxy_stub.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/pexvane_library.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;
using platform::testing::PexvaneLibrary;

namespace {

const GUID kTalVssProvider = {0xc91c3343, 0xd641, 0x4f00, {0xa6, 0x2d, 0x60, 0xde, 0xf5, 0x68, 0x36, 0xf4}};
// Differs from kTalVssProvider in its last byte alone, so a lookup that compared only part of a
// GUID would be caught.
const GUID kOtherInterface = {0xc91c3343, 0xd641, 0x4f00, {0xa6, 0x2d, 0x60, 0xde, 0xf5, 0x68, 0x36, 0xf5}};
const std::wstring kInterfaceKey = L"Interface\\{C91C3343-D641-4F00-A62D-60DEF56836F4}";
// The same GUID names both the interface and the class that marshals it, so registration writes
// under two keys.
const std::wstring kClassKey = L"CLSID\\{C91C3343-D641-4F00-A62D-60DEF56836F4}";

// A server object of the provider's interface (or, with serves false, of IUnknown alone) that counts its
// references and is owned by the test.
class CountedServer : public IUnknown {
public:
    explicit CountedServer(bool serves = true) : serves_(serves) {}
    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        // With serves_ false even the provider's own interface is refused, which gives CreateStub
        // a server it cannot use.
        if (iid != IID_IUnknown && !(serves_ && iid == kTalVssProvider)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = this;
        return S_OK;
    }
    uint32_t AddRef() override { return ++references; }
    // Reaching 0 deletes nothing, since the servers are locals or fixture members.
    uint32_t Release() override { return --references; }

    std::atomic<uint32_t> references{1};

private:
    bool serves_;
};

// Reads a value under HKCR as text. A value that is absent or of another type gives a marker text
// instead of a failure, so a table of expected texts can also state that something must not be
// there.
std::wstring classesText(const std::wstring& key, const std::wstring& name)
{
    RegistryValueData value;
    if (registry().queryValue(RegistryRoot::ClassesRoot, key, name, value) != 0)
        return L"<missing>";
    return value.type == REG_SZ ? registryStringValue(value.data) : L"<not REG_SZ>";
}

class PexvaneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-pexvane-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // The library is a fixture member and so loads before SetUp runs. A fatal failure here
        // makes the framework skip the test body.
        ASSERT_TRUE(library_.loaded());
    }
    void TearDown() override
    {
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Returns the factory with a reference the caller has to release. ASSERT cannot be used in a
    // function that returns a value, so callers check for null themselves.
    IPSFactoryBuffer* factory()
    {
        void* object = nullptr;
        EXPECT_EQ(library_.getClassObject(kTalVssProvider, IID_IPSFactoryBuffer, &object), S_OK);
        return static_cast<IPSFactoryBuffer*>(object);
    }

    fs::path root_;
    PexvaneLibrary library_;
};

TEST_F(PexvaneTest, ExportsTheFiveEntryPointsAndNoOtherFunction)
{
    // Lists the symbols the library defines for others to link to; imported ones are left out by
    // --defined-only.
    std::string command = "nm -D --defined-only '" + library_.path + "'";
    FILE* listing = popen(command.c_str(), "r");
    ASSERT_NE(listing, nullptr);
    std::set<std::string> functions;
    char line[512];
    while (fgets(line, sizeof line, listing)) {
        std::istringstream words(line);
        std::string address, type, name;
        // T and t mark code, W a weak symbol and i an indirect function. Data symbols are passed
        // over, since the claim is about functions only.
        if (words >> address >> type >> name && (type == "T" || type == "t" || type == "W" || type == "i"))
            functions.insert(name);
    }
    // The exit status has to be checked, or a failed nm could be mistaken for a library with a
    // different set of exports.
    ASSERT_EQ(pclose(listing), 0);
    EXPECT_EQ(functions, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                                  "DllUnregisterServer", "GetProxyDllInfo"}));
}

TEST_F(PexvaneTest, RegistrationWritesWhatTheRuntimeWritesAndUnregistrationRemovesOnlyThat)
{
    // A neighbour that unregistering must leave alone.
    const std::wstring neighbour = L"CLSID\\{00000000-0000-0000-0000-000000000001}";
    ASSERT_EQ(registry().createKey(RegistryRoot::ClassesRoot, neighbour), 0u);

    ASSERT_EQ(library_.registerServer(), S_OK);
    EXPECT_TRUE(fs::exists(root_ / "registry" / "HKCR.reg"));
    // An empty name stands for a key's default value. The count of methods sits in the default
    // value of a NumMethods subkey, so the row that looks for a value of that name on the
    // interface key itself expects it to be missing.
    struct Expected {
        std::wstring key, name, text;
    } expected[] = {
        {kInterfaceKey, L"", L"ITalVssProvider"},
        {kInterfaceKey + L"\\NumMethods", L"", L"3"},
        {kInterfaceKey, L"NumMethods", L"<missing>"},
        {kInterfaceKey + L"\\ProxyStubClsid32", L"", L"{C91C3343-D641-4F00-A62D-60DEF56836F4}"},
        {kClassKey, L"", L"PSFactoryBuffer"},
        {kClassKey + L"\\InprocServer32", L"", fromUtf8(fs::canonical(library_.path).string())},
        {kClassKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
    };
    for (const Expected& e : expected)
        EXPECT_EQ(classesText(e.key, e.name), e.text) << toUtf8(e.key) << " " << toUtf8(e.name);
    // Registering again changes nothing.
    ASSERT_EQ(library_.registerServer(), S_OK);
    EXPECT_EQ(classesText(kInterfaceKey, L""), L"ITalVssProvider");

    ASSERT_EQ(library_.unregisterServer(), S_OK);
    // The subkeys written by registration have to go too, as the key itself must no longer open.
    EXPECT_EQ(registry().openKey(RegistryRoot::ClassesRoot, kInterfaceKey), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registry().openKey(RegistryRoot::ClassesRoot, kClassKey), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registry().openKey(RegistryRoot::ClassesRoot, neighbour), 0u);
    EXPECT_EQ(library_.unregisterServer(), S_OK) << "keys already gone";
}

TEST_F(PexvaneTest, RegistrationNeedsTheHandleOfALoadedModule)
{
    const ProxyFileInfo* const* files = nullptr;
    const GUID* classId = nullptr;
    // The tables are the library's real ones, which leaves the module handle as the only thing
    // wrong with the calls below.
    library_.getProxyDllInfo(&files, &classId);
    // The address of a local is not null yet belongs to no loaded module, so a mere null check on
    // the handle would not pass.
    int onStack = 0;
    for (HMODULE module : {HMODULE(nullptr), HMODULE(&onStack)}) {
        EXPECT_EQ(NdrDllRegisterProxy(module, files, classId), E_HANDLE);
        EXPECT_EQ(NdrDllUnregisterProxy(module, files, classId), E_HANDLE);
    }
    // A refused registration must not have written part of its keys.
    EXPECT_EQ(registry().openKey(RegistryRoot::ClassesRoot, kInterfaceKey), ERROR_FILE_NOT_FOUND);
}

TEST_F(PexvaneTest, ProxyDllInfoDescribesTheOneInterface)
{
    const ProxyFileInfo* const* files = nullptr;
    const GUID* classId = nullptr;
    library_.getProxyDllInfo(&files, &classId);
    ASSERT_NE(files, nullptr);
    ASSERT_NE(files[0], nullptr);
    // A null pointer ends the list, so this library describes exactly one file.
    EXPECT_EQ(files[1], nullptr);
    const ProxyFileInfo& file = *files[0];
    EXPECT_STREQ(file.pNamesArray[0], "ITalVssProvider");
    EXPECT_EQ(file.TableSize, 1);
    EXPECT_EQ(file.TableVersion, 2);
    EXPECT_EQ(file.pDelegatedIIDs, nullptr);
    EXPECT_EQ(file.pAsyncIIDLookup, nullptr);
    ASSERT_NE(classId, nullptr);
    EXPECT_EQ(*classId, kTalVssProvider);
    EXPECT_EQ(*file.pProxyVtblList[0]->header.piid, kTalVssProvider);
    // The three methods are those of IUnknown; the interface adds none of its own to the table.
    EXPECT_EQ(file.pStubVtblList[0]->header.DispatchTableCount, 3u);

    struct Case {
        GUID iid;
        int32_t found;
    } cases[] = {{kTalVssProvider, 1}, {IID_IUnknown, 0}, {kOtherInterface, 0}, {IID_IPSFactoryBuffer, 0}};
    for (const Case& c : cases) {
        // Starting at -1 tells a hit from a miss: a hit writes index 0, a miss returns 0 and must
        // leave the index alone.
        int32_t index = -1;
        EXPECT_EQ(file.pIIDLookupRtn(&c.iid, &index), c.found);
        EXPECT_EQ(index, c.found ? 0 : -1);
    }
}

TEST_F(PexvaneTest, ClassObjectIsTheFactoryForItsClassAndInterfacesOnly)
{
    // An unknown class and an unsupported interface have different errors. The interface's own
    // GUID is good as a class ID but not as an interface of the factory.
    struct Case {
        GUID classId, iid;
        HRESULT result;
    } cases[] = {
        {kTalVssProvider, IID_IUnknown, S_OK},
        {kTalVssProvider, IID_IPSFactoryBuffer, S_OK},
        {kTalVssProvider, IID_IClassFactory, E_NOINTERFACE},
        {kTalVssProvider, kTalVssProvider, E_NOINTERFACE},
        {kOtherInterface, IID_IPSFactoryBuffer, CLASS_E_CLASSNOTAVAILABLE},
        {IID_IUnknown, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        int garbage = 0;
        // A non-null start value shows that a refused request clears the pointer.
        void* object = &garbage;
        EXPECT_EQ(library_.getClassObject(c.classId, c.iid, &object), c.result);
        if (c.result == S_OK) {
            ASSERT_NE(object, nullptr);
            // A live factory alone is enough to keep the library loaded.
            EXPECT_EQ(library_.canUnloadNow(), S_FALSE);
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Holds after the refused requests as well, so they leave nothing counted.
        EXPECT_EQ(library_.canUnloadNow(), S_OK);
    }
}

TEST_F(PexvaneTest, ProxiesAndStubsHoldTheLibraryUntilReleased)
{
    EXPECT_EQ(library_.canUnloadNow(), S_OK);
    IPSFactoryBuffer* psFactory = factory();
    ASSERT_NE(psFactory, nullptr);
    CountedServer server;
    IRpcStubBuffer* stub = nullptr;
    ASSERT_EQ(psFactory->CreateStub(kTalVssProvider, &server, &stub), S_OK);
    IRpcProxyBuffer* proxy = nullptr;
    void* object = nullptr;
    ASSERT_EQ(psFactory->CreateProxy(nullptr, kTalVssProvider, &proxy, &object), S_OK);
    ASSERT_NE(object, nullptr);
    // Letting the factory go first leaves only the stub and the proxy to hold the library.
    psFactory->Release();

    EXPECT_EQ(library_.canUnloadNow(), S_FALSE);
    stub->Release();
    EXPECT_EQ(server.references, 1u) << "the last release of the stub lets its server go";
    EXPECT_EQ(library_.canUnloadNow(), S_FALSE);
    // The object pointer is not released separately; letting go of the proxy is enough for the
    // library to become unloadable.
    proxy->Release();
    EXPECT_EQ(library_.canUnloadNow(), S_OK);
}

TEST_F(PexvaneTest, FactoryMakesNothingForAnotherInterfaceOrAServerWithoutIt)
{
    IPSFactoryBuffer* psFactory = factory();
    ASSERT_NE(psFactory, nullptr);
    CountedServer server, unrelated(false);
    int garbage = 0;
    for (const GUID& iid : {IID_IUnknown, kOtherInterface}) {
        // Output pointers start at a dummy address to prove that the factory sets them to null
        // when it refuses.
        auto* stub = reinterpret_cast<IRpcStubBuffer*>(&garbage);
        EXPECT_EQ(psFactory->CreateStub(iid, &server, &stub), E_NOINTERFACE);
        EXPECT_EQ(stub, nullptr);
        auto* proxy = reinterpret_cast<IRpcProxyBuffer*>(&garbage);
        void* object = &garbage;
        EXPECT_EQ(psFactory->CreateProxy(nullptr, iid, &proxy, &object), E_NOINTERFACE);
        EXPECT_EQ(proxy, nullptr);
        EXPECT_EQ(object, nullptr);
    }
    IRpcStubBuffer* stub = nullptr;
    // The interface is one the factory knows, but this server answers only to IUnknown, so the
    // stub cannot get the pointer it needs.
    EXPECT_EQ(psFactory->CreateStub(kTalVssProvider, &unrelated, &stub), E_NOINTERFACE);
    EXPECT_EQ(stub, nullptr);
    // Both servers are back at the test's own reference, so a failed creation keeps no hold on
    // them.
    EXPECT_EQ(server.references, 1u);
    EXPECT_EQ(unrelated.references, 1u);
    psFactory->Release();
    EXPECT_EQ(library_.canUnloadNow(), S_OK) << "a failed call left an object behind";
}

// A proxy joined to a stub through the in-process channel, over a counted server.
class JoinedProxy : public PexvaneTest {
protected:
    void SetUp() override
    {
        PexvaneTest::SetUp();
        psFactory_ = factory();
        ASSERT_NE(psFactory_, nullptr);
        // The stub takes a reference on the server, so the cases below start from a count of 2.
        ASSERT_EQ(psFactory_->CreateStub(kTalVssProvider, &server_, &stub_), S_OK);
        // The channel is built over the stub and has to exist before the proxy can connect to it.
        channel_ = createInProcessChannel(stub_);
        ASSERT_EQ(psFactory_->CreateProxy(nullptr, kTalVssProvider, &proxy_, &object_), S_OK);
        ASSERT_EQ(proxy_->Connect(channel_), S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT stopped SetUp halfway, so any of these pointers may
        // still be null.
        if (proxy_)
            proxy_->Release();
        if (channel_)
            channel_->Release();
        if (stub_)
            stub_->Release();
        if (psFactory_)
            psFactory_->Release();
        // With the four objects released, neither the library nor the server may be held any
        // longer; a reference lost in a test body shows up here.
        EXPECT_EQ(library_.canUnloadNow(), S_OK);
        EXPECT_EQ(server_.references, 1u);
        PexvaneTest::TearDown();
    }
    IUnknown* proxied() { return static_cast<IUnknown*>(object_); }

    CountedServer server_;
    IPSFactoryBuffer* psFactory_ = nullptr;
    IRpcStubBuffer* stub_ = nullptr;
    IRpcChannelBuffer* channel_ = nullptr;
    IRpcProxyBuffer* proxy_ = nullptr;
    // The client's interface pointer. It is not released on its own: giving up proxy_ ends it.
    void* object_ = nullptr;
};

TEST_F(JoinedProxy, CallsReachTheServerOnlyWhileEveryLinkIsConnected)
{
    void* found = nullptr;
    ASSERT_EQ(proxied()->QueryInterface(kTalVssProvider, &found), S_OK);
    // The channel stays within the process, so the answer is the server's own pointer and not
    // another proxy.
    EXPECT_EQ(found, &server_);
    EXPECT_EQ(server_.references, 3u); // the stub's and the answer's
    // This release travels through the proxy and gives back the reference of the answer above,
    // taking the server from 3 to 2.
    EXPECT_EQ(proxied()->Release(), 2u);
    EXPECT_EQ(proxied()->QueryInterface(kOtherInterface, &found), E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);

    proxy_->Disconnect();
    EXPECT_EQ(proxied()->QueryInterface(kTalVssProvider, &found), CO_E_OBJNOTCONNECTED);
    // AddRef has no way to return an error code, so a call that cannot be delivered gives 0.
    EXPECT_EQ(proxied()->AddRef(), 0u);
    ASSERT_EQ(proxy_->Connect(channel_), S_OK);
    // The same channel can be connected again, and calls reach the server as before: 2 becomes 3,
    // then 2 again.
    EXPECT_EQ(proxied()->AddRef(), 3u);
    EXPECT_EQ(proxied()->Release(), 2u);

    // The proxy is still connected here, so the failure now comes from the far end. Disconnecting
    // the stub also gives up its server reference, leaving the test's 1.
    stub_->Disconnect();
    EXPECT_EQ(server_.references, 1u);
    EXPECT_EQ(proxied()->QueryInterface(kTalVssProvider, &found), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(server_.references, 1u);
}

TEST_F(JoinedProxy, StubRefusesUnknownMethodsAndMisshapenRequests)
{
    // Methods 0, 1 and 2 are QueryInterface, AddRef and Release, so 3 is the first number past the
    // table. A QueryInterface request is one 16-byte GUID, which makes 15 one byte short and 17
    // one too long; the other two carry no arguments, so any byte at all is too many.
    struct Case {
        uint32_t method;
        uint32_t size;
        HRESULT result;
    } cases[] = {
        {3, 0, RPC_E_INVALIDMETHOD},   {0xFFFFFFFF, 0, RPC_E_INVALIDMETHOD}, {0, 15, RPC_E_INVALID_DATAPACKET},
        {0, 17, RPC_E_INVALID_DATAPACKET}, {1, 4, RPC_E_INVALID_DATAPACKET},     {2, 1, RPC_E_INVALID_DATAPACKET},
    };
    for (const Case& c : cases) {
        RPCOLEMESSAGE message;
        message.iMethod = c.method;
        message.cbBuffer = c.size;
        ASSERT_EQ(channel_->GetBuffer(&message, kTalVssProvider), S_OK);
        std::memset(message.Buffer, 0, c.size);
        uint32_t status = 1;
        EXPECT_EQ(channel_->SendReceive(&message, &status), c.result) << c.method << " " << c.size;
        channel_->FreeBuffer(&message);
        // The count is the test's reference plus the stub's. A delivered AddRef would make it 3
        // and a delivered Release 1.
        EXPECT_EQ(server_.references, 2u) << "a refused call reached the server";
    }
}

TEST_F(JoinedProxy, StubAnswersForItsInterfaceAndCountsItsServer)
{
    EXPECT_EQ(stub_->CountRefs(), 1u);
    IRpcStubBuffer* same = stub_->IsIIDSupported(kTalVssProvider);
    EXPECT_EQ(same, stub_);
    // The returned stub carries an added reference; keeping it would leave the library in use at
    // TearDown.
    if (same)
        same->Release();
    EXPECT_EQ(stub_->IsIIDSupported(IID_IUnknown), nullptr);
    void* debug = nullptr;
    // The debug call lends the server pointer without adding a reference, so the count stays at 2
    // and there is nothing to release.
    EXPECT_EQ(stub_->DebugServerQueryInterface(&debug), S_OK);
    EXPECT_EQ(debug, &server_);
    EXPECT_EQ(server_.references, 2u);

    stub_->Disconnect();
    EXPECT_EQ(stub_->CountRefs(), 0u);
    // Once disconnected there is no server to lend, and the stale pointer from the first call is
    // cleared.
    EXPECT_EQ(stub_->DebugServerQueryInterface(&debug), E_UNEXPECTED);
    EXPECT_EQ(debug, nullptr);
    ASSERT_EQ(stub_->Connect(&server_), S_OK);
    // Replacing a connection has to drop the old reference, or the server would end at 3 instead
    // of 2.
    ASSERT_EQ(stub_->Connect(&server_), S_OK) << "a second connection replaces the first";
    EXPECT_EQ(stub_->CountRefs(), 1u);
    EXPECT_EQ(server_.references, 2u);
}

// The runtime over tables of the test's own (the library's copy of the layer keeps its own faults).
int32_t lookupForTest(const GUID* iid, int32_t* index)
{
    if (*iid != kTalVssProvider)
        return 0;
    *index = 0;
    return 1;
}
// The same object goes to the class object call, the stub's release and the unload check, so that
// they work on one shared count.
CStdPSFactoryBuffer testFactory;
// The Release slot of a stub table takes the stub alone, while the runtime also needs the factory
// buffer to count against; this wrapper supplies it.
uint32_t releaseTestStub(IRpcStubBuffer* self) { return NdrCStdStubBuffer_Release(self, &testFactory); }
const MIDL_STUB_DESC testStubDescriptor = {NdrOleAllocate, NdrOleFree};
const MIDL_SERVER_INFO testServerInfo = {&testStubDescriptor};
// The order of the entries is the method numbering: 0 for QueryInterface, 1 for AddRef and 2 for
// Release.
const CInterfaceProxyVtbl testProxyTable = {
    {nullptr, &kTalVssProvider}, {IUnknown_QueryInterface_Proxy, IUnknown_AddRef_Proxy, IUnknown_Release_Proxy}};
// The 3 is the method count that bounds which calls the stub accepts.
const CInterfaceStubVtbl testStubTable = {
    {&kTalVssProvider, &testServerInfo, 3, nullptr},
    {CStdStubBuffer_QueryInterface, CStdStubBuffer_AddRef, releaseTestStub, CStdStubBuffer_Connect,
     CStdStubBuffer_Disconnect, CStdStubBuffer_Invoke, CStdStubBuffer_IsIIDSupported, CStdStubBuffer_CountRefs,
     CStdStubBuffer_DebugServerQueryInterface, CStdStubBuffer_DebugServerRelease}};
const CInterfaceProxyVtbl* const testProxyTables[] = {&testProxyTable};
const CInterfaceStubVtbl* const testStubTables[] = {&testStubTable};
const char* const testNames[] = {"ITalVssProvider"};
// The 1 is the table size and the 2 the table version, the same values the library's own
// description has.
const ProxyFileInfo testFile = {testProxyTables, testStubTables, testNames, nullptr, lookupForTest, 1, 2, nullptr};
// The closing null marks the end of the list.
const ProxyFileInfo* const testFiles[] = {&testFile, nullptr};

TEST(ProxyStubRuntime, OutOfMemoryMakesNothing)
{
    void* object = nullptr;
    ASSERT_EQ(NdrDllGetClassObject(kTalVssProvider, IID_IPSFactoryBuffer, &object, testFiles, &kTalVssProvider,
                                   &testFactory),
              S_OK);
    auto* psFactory = static_cast<IPSFactoryBuffer*>(object);
    CountedServer server;
    // Set only after the factory was obtained, and without a count, so that it hits the stub's
    // allocation and the proxy's alike.
    setFault("NdrOleAllocate", static_cast<uint32_t>(E_OUTOFMEMORY));
    IRpcStubBuffer* stub = nullptr;
    EXPECT_EQ(psFactory->CreateStub(kTalVssProvider, &server, &stub), E_OUTOFMEMORY);
    EXPECT_EQ(stub, nullptr);
    IRpcProxyBuffer* proxy = nullptr;
    // Here object still holds the factory's address from above, so the null check below shows that
    // a failed creation clears it. The factory itself stays reachable through psFactory.
    EXPECT_EQ(psFactory->CreateProxy(nullptr, kTalVssProvider, &proxy, &object), E_OUTOFMEMORY);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(object, nullptr);
    clearFaults();
    EXPECT_EQ(server.references, 1u);
    psFactory->Release();
    // Neither failed creation may have been counted, or the layer would still report itself in
    // use.
    EXPECT_EQ(NdrDllCanUnloadNow(&testFactory), S_OK);
}

} // namespace
