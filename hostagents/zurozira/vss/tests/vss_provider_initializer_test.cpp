/*
 * Checks how the provider is registered with COM and VSS and withdrawn again. Registration goes
 * through four steps that can fail: initialising COM, registering the class object, creating a COM
 * object and registering with VSS. The tests read the outcome from the list of VSS providers, the
 * thread's COM initialisation count and the result of creating the provider by its class id.
 * Injected faults stop registration at a chosen step to show what remains and that
 * unregisterProvider clears it up.
 */
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_classes.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/vss/com_initializer.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace platform;

// COM state is per thread: each case runs on a thread of its own, as the agent's main thread would.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Faults outlive the call they were set for, so they are cleared after each test, even one that an
// ASSERT cut short. GoogleTest builds a new fixture for each test, which gives each its own
// platform root.
class VssProviderInitializerTest : public ::testing::Test {
protected:
    void TearDown() override { clearFaults(); }
    core_testing::TempPlatformRoot root_{"vss-provider"};
};

// Follows one registration from start to end: the VSS entry, creation through the class object,
// the refusal of aggregation, then the withdrawal seen from this thread and from a new one.
TEST_F(VssProviderInitializerTest, RegistersWithComAndVssUntilTheOrderlyStop)
{
    onFreshThread([] {
        VssProviderInitializer initializer;
        ASSERT_EQ(initializer.registerProvider(), S_OK);
        EXPECT_TRUE(initializer.isRegistered());

        std::vector<VssProviderRegistration> providers = registeredVssProviders();
        ASSERT_EQ(providers.size(), 1u);
        EXPECT_EQ(providers[0].providerId, TalVssSwProvider::kProviderId);
        EXPECT_EQ(providers[0].classId, VssProviderInitializer::kProviderClassId);
        EXPECT_EQ(providers[0].name, L"Talvoro Software Shadow Copy Provider");
        EXPECT_EQ(providers[0].version, L"4.0");
        EXPECT_EQ(providers[0].versionId, VssProviderInitializer::kProviderVersionId);
        EXPECT_EQ(providers[0].providerType, VSS_PROV_SOFTWARE);

        // VSS creates the provider through the class object: always the one process-wide provider.
        IVssSoftwareSnapshotProvider* first = nullptr;
        // Two creations are needed to show that the class object hands out the same provider each
        // time.
        IVssSoftwareSnapshotProvider* second = nullptr;
        ASSERT_EQ(coCreateInstance(VssProviderInitializer::kProviderClassId, nullptr, CLSCTX_ALL,
                                   IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void**>(&first)),
                  S_OK);
        ASSERT_EQ(coCreateInstance(VssProviderInitializer::kProviderClassId, nullptr, CLSCTX_ALL,
                                   IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void**>(&second)),
                  S_OK);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, static_cast<IVssSoftwareSnapshotProvider*>(TalVssSwProvider::instance()));
        first->Release();
        second->Release();
        // COM allows only IUnknown to be requested when aggregating, so asking for it leaves the
        // outer object as the sole reason for the refusal. The output starts non-null to show that
        // the failure clears it.
        IUnknown* outer = static_cast<ITalVssProvider*>(TalVssSwProvider::instance());
        void* aggregated = &outer;
        EXPECT_EQ(
            coCreateInstance(VssProviderInitializer::kProviderClassId, outer, CLSCTX_ALL, IID_IUnknown, &aggregated),
            CLASS_E_NOAGGREGATION);
        EXPECT_EQ(aggregated, nullptr);

        EXPECT_EQ(initializer.unregisterProvider(), S_OK);
        EXPECT_FALSE(initializer.isRegistered());
        EXPECT_TRUE(registeredVssProviders().empty());
        EXPECT_EQ(comInitializationCount(), 0u) << "its own COM initialisation undone";
    });
    onFreshThread([] {
        // The new thread has no COM of its own; without this the creation could fail for that
        // reason and say nothing about the class object.
        ComInitializer com;
        com.initialize();
        void* object = nullptr;
        EXPECT_EQ(
            coCreateInstance(VssProviderInitializer::kProviderClassId, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG)
            << "the class object is revoked";
    });
}

// VSS still knows the provider (another registration, or an agent that ended without its orderly stop): the
// registration says so, and the class object stays for VSS to use.
TEST_F(VssProviderInitializerTest, SecondRegistrationIsAlreadyRegistered)
{
    onFreshThread([] {
        VssProviderInitializer first;
        ASSERT_EQ(first.registerProvider(), S_OK);
        VssProviderInitializer second;
        EXPECT_EQ(second.registerProvider(), static_cast<HRESULT>(0x80042303));
        // isRegistered() reports the class object, not the success of registerProvider(), so it is
        // true here although the second call returned an error.
        EXPECT_TRUE(second.isRegistered());
        EXPECT_EQ(registeredVssProviders().size(), 1u);
    });
}

// The other initializer keeps a live registration and one COM initialisation on the same thread,
// so a stray undo by the idle one would show in either.
TEST_F(VssProviderInitializerTest, UnregisterWithoutRegisterCallsNothing)
{
    onFreshThread([] {
        VssProviderInitializer other;
        ASSERT_EQ(other.registerProvider(), S_OK);
        {
            VssProviderInitializer idle;
            // Makes object creation fail, so an idle unregisterProvider() that tried to reach VSS
            // would meet the error instead of returning S_OK.
            setFault("CoCreateInstance", 5);
            EXPECT_EQ(idle.unregisterProvider(), S_OK);
            EXPECT_EQ(comInitializationCount(), 1u) << "only the other's initialisation";
        }
        EXPECT_EQ(registeredVssProviders().size(), 1u) << "the other's registration is untouched";
        clearFaults();
    });
}

// Each step that can fail, and what it leaves registered.
TEST_F(VssProviderInitializerTest, FailuresReturnTheFailingResult)
{
    // The rows follow the order of the steps. The class object is registered in the second, so a
    // failure in the third or fourth leaves it in place and classRegistered is true.
    struct Case {
        const char* fault;
        HRESULT result;
        bool classRegistered;
    } cases[] = {
        {"CoInitializeEx", static_cast<HRESULT>(0x8007000E), false},
        {"CoRegisterClassObject", static_cast<HRESULT>(0x80004005), false},
        {"CoCreateInstance", static_cast<HRESULT>(0x80040154), true},
        {"RegisterProvider", static_cast<HRESULT>(0x80042302), true},
    };
    for (const Case& c : cases) {
        // The case can be captured by reference because onFreshThread joins the thread before the
        // loop moves on.
        onFreshThread([&c] {
            setFault(c.fault, static_cast<uint32_t>(c.result));
            VssProviderInitializer initializer;
            EXPECT_EQ(initializer.registerProvider(), c.result) << c.fault;
            // Cleared before the checks, so the fault cannot affect the queries and the
            // unregistering that follow.
            clearFaults();
            EXPECT_EQ(initializer.isRegistered(), c.classRegistered) << c.fault;
            // COM stays initialised as long as the class object needs it. When
            // CoRegisterClassObject fails, registerProvider() has already undone its own
            // initialisation and the count is 0.
            EXPECT_EQ(comInitializationCount(), c.classRegistered ? 1u : 0u) << c.fault;
            EXPECT_TRUE(registeredVssProviders().empty()) << c.fault;
            // Succeeds after a partial registration too, with no VSS entry to remove, and brings
            // the COM count back to 0.
            EXPECT_EQ(initializer.unregisterProvider(), S_OK) << c.fault;
            EXPECT_EQ(comInitializationCount(), 0u) << c.fault;
        });
    }
    // A thread already in a single-threaded apartment cannot take the provider.
    onFreshThread([] {
        ASSERT_EQ(coInitializeEx(COINIT_APARTMENTTHREADED), S_OK);
        VssProviderInitializer initializer;
        EXPECT_EQ(initializer.registerProvider(), RPC_E_CHANGED_MODE);
        EXPECT_FALSE(initializer.isRegistered());
        // Balances the test's own initialisation; the attempt refused with RPC_E_CHANGED_MODE
        // added none to undo.
        coUninitialize();
    });
}

} // namespace
