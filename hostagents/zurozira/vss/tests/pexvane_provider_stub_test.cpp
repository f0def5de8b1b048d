// The agent's provider object marshalled by pexvane, the proxy/stub library COM loads for ITalVssProvider: a stub
// on the provider and a proxy joined to it through the in-process channel.
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

#include "hostagents/platform/com_proxy_stub.h"
#include "hostagents/platform/testing/pexvane_library.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

// The provider's reference count, left as it was.
uint32_t referencesOf(IUnknown* object)
{
    uint32_t count = object->AddRef() - 1;
    object->Release();
    return count;
}

TEST(PexvaneProviderStub, ProxyReachesTheProviderThroughItsStub)
{
    platform::testing::PexvaneLibrary library;
    ASSERT_TRUE(library.loaded());
    const GUID& iid = TalVssSwProvider::IID_ITalVssProvider;
    auto* provider = new TalVssSwProvider;
    ITalVssProvider* providerInterface = provider;
    IUnknown* providerIdentity = nullptr;
    ASSERT_EQ(provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&providerIdentity)), S_OK);
    providerIdentity->Release();
    const uint32_t own = referencesOf(providerInterface);

    void* object = nullptr;
    ASSERT_EQ(library.getClassObject(iid, IID_IPSFactoryBuffer, &object), S_OK);
    auto* factory = static_cast<IPSFactoryBuffer*>(object);
    IRpcStubBuffer* stub = nullptr;
    ASSERT_EQ(factory->CreateStub(iid, providerInterface, &stub), S_OK);
    EXPECT_EQ(stub->CountRefs(), 1u);
    EXPECT_EQ(referencesOf(providerInterface), own + 1);
    IRpcStubBuffer* supported = stub->IsIIDSupported(iid);
    EXPECT_EQ(supported, stub);
    if (supported)
        supported->Release();
    EXPECT_EQ(stub->IsIIDSupported(TalVssSwProvider::kProviderId), nullptr);

    IRpcChannelBuffer* channel = createInProcessChannel(stub);
    IRpcProxyBuffer* proxy = nullptr;
    ASSERT_EQ(factory->CreateProxy(nullptr, iid, &proxy, &object), S_OK);
    ASSERT_EQ(proxy->Connect(channel), S_OK);
    auto* proxied = static_cast<IUnknown*>(object);

    // QueryInterface through the proxy answers with the provider itself, one reference added.
    void* answered = nullptr;
    ASSERT_EQ(proxied->QueryInterface(iid, &answered), S_OK);
    EXPECT_EQ(answered, static_cast<void*>(providerInterface));
    EXPECT_EQ(referencesOf(providerInterface), own + 2);
    static_cast<IUnknown*>(answered)->Release();
    ASSERT_EQ(proxied->QueryInterface(IID_IUnknown, &answered), S_OK);
    EXPECT_EQ(answered, static_cast<void*>(providerIdentity));
    static_cast<IUnknown*>(answered)->Release();
    EXPECT_EQ(proxied->QueryInterface(platform::IID_IClassFactory, &answered), E_NOINTERFACE);
    EXPECT_EQ(answered, nullptr);

    // AddRef and Release through the proxy count the provider's own references.
    EXPECT_EQ(proxied->AddRef(), own + 2);
    EXPECT_EQ(referencesOf(providerInterface), own + 2);
    EXPECT_EQ(proxied->Release(), own + 1);
    EXPECT_EQ(referencesOf(providerInterface), own + 1);

    // Disconnecting the stub lets the provider go; the proxy then reaches nothing.
    stub->Disconnect();
    EXPECT_EQ(stub->CountRefs(), 0u);
    EXPECT_EQ(referencesOf(providerInterface), own);
    EXPECT_EQ(proxied->QueryInterface(iid, &answered), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(answered, nullptr);
    EXPECT_EQ(referencesOf(providerInterface), own);

    proxy->Release();
    channel->Release();
    EXPECT_EQ(library.canUnloadNow(), S_FALSE);
    stub->Release();
    factory->Release();
    EXPECT_EQ(library.canUnloadNow(), S_OK);
    EXPECT_EQ(provider->Release(), 0u);
}

} // namespace
