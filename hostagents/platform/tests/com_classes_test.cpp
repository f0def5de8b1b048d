/*
 * Exercises the platform's class-object table, its per-thread and per-process COM state, and the
 * VSS provider registrations kept on disk. The fixture points ZUROZIRA_PLATFORM_ROOT at a
 * temporary folder, so the provider case can read the stored file and plant others beside it.
 * Factories owned by the test count their references, which shows whether the table took or
 * dropped its hold. Threads carry much of the setup: COM calls run on fresh threads, and one case
 * walks a second thread through apartment changes in lockstep with the main one.
 */
#include "hostagents/platform/com_classes.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/vss_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

const GUID kClass = {0x5eed0001, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
// The text form of this GUID, {5eed0002-0002-0002-0202-020202020202}, is the name of the file that
// the provider case opens.
const GUID kProvider = {0x5eed0002, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};

// COM state is per thread: each case runs on a thread of its own.
void onComThread(const std::function<void()>& body)
{
    // The join keeps body alive while the thread uses it by reference.
    std::thread([&body] {
        // A failed ASSERT returns from this lambda only, so the body and the matching
        // coUninitialize are then both skipped.
        ASSERT_EQ(coInitializeEx(COINIT_MULTITHREADED), S_OK);
        body();
        coUninitialize();
    }).join();
}

// A class object that hands out itself, tagged, and counts its references.
class TaggedFactory : public IClassFactory {
public:
    explicit TaggedFactory(int tag) : tag(tag) {}
    HRESULT QueryInterface(const GUID& iid, void** object) override
    {
        if (iid != IID_IUnknown && iid != IID_IClassFactory) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // The caller owns one reference for each pointer handed out and has to release it.
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; } // owned by the test
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) override
    {
        // Handing back the factory itself lets a test cast the created object to TaggedFactory and
        // read which registration served it.
        return outer ? CLASS_E_NOAGGREGATION : QueryInterface(iid, object);
    }
    HRESULT LockServer(bool) override { return S_OK; }

    const int tag;
    // Starts at 1 for the test's own hold: 1 means nobody else keeps the object, 2 that one other
    // holder does.
    std::atomic<uint32_t> references{1};
};

class ComClassesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process ID keeps test processes that run side by side out of each other's folders.
        root_ = fs::temp_directory_path() / ("zur-com-classes-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // A fault still set at the end of one case would make calls fail in the next.
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path root_;
};

TEST_F(ComClassesTest, ClassObjectsServeInstancesUntilRevoked)
{
    TaggedFactory older(1), newer(2);
    std::thread([] {
        // The object and the cookie start out non-zero, so the checks below show that a refused
        // call clears them rather than leaving them as they were.
        void* object = &object;
        uint32_t cookie = 7;
        EXPECT_EQ(coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
        TaggedFactory unused(0);
        EXPECT_EQ(coRegisterClassObject(kClass, &unused, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(cookie, 0u);
    }).join();
    onComThread([&] {
        void* object = nullptr;
        EXPECT_EQ(coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

        uint32_t olderCookie = 0, newerCookie = 0;
        ASSERT_EQ(coRegisterClassObject(kClass, &older, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, olderCookie), S_OK);
        // Two registrations of one class may stand together; each gets its own cookie, and the
        // cookie alone says which one to revoke.
        ASSERT_EQ(coRegisterClassObject(kClass, &newer, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, newerCookie), S_OK);
        EXPECT_NE(olderCookie, 0u);
        EXPECT_NE(olderCookie, newerCookie);
        EXPECT_EQ(older.references, 2u) << "held by the table";

        IClassFactory* created = nullptr;
        ASSERT_EQ(coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IClassFactory, reinterpret_cast<void**>(&created)),
                  S_OK);
        EXPECT_EQ(static_cast<TaggedFactory*>(created)->tag, 2) << "the latest registration serves";
        // Without this release the count checked after the revocation would be 2 instead of 1.
        created->Release();
        // The outer object travels through to the serving factory's CreateInstance, whose refusal
        // comes back unchanged.
        EXPECT_EQ(coCreateInstance(kClass, &newer, CLSCTX_ALL, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);

        // Revoking drops the table's reference and lets the older registration serve again.
        EXPECT_EQ(coRevokeClassObject(newerCookie), S_OK);
        EXPECT_EQ(newer.references, 1u);
        ASSERT_EQ(coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IClassFactory, reinterpret_cast<void**>(&created)),
                  S_OK);
        EXPECT_EQ(static_cast<TaggedFactory*>(created)->tag, 1);
        created->Release();
        // A cookie is spent after one revocation.
        EXPECT_EQ(coRevokeClassObject(newerCookie), CO_E_OBJNOTREG);
        EXPECT_EQ(coRevokeClassObject(olderCookie), S_OK);
        EXPECT_EQ(older.references, 1u);

        // A registration that fails must not keep a reference, so the count below stays at the
        // test's own 1.
        setFault("CoRegisterClassObject", static_cast<uint32_t>(E_OUTOFMEMORY));
        EXPECT_EQ(coRegisterClassObject(kClass, &older, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, olderCookie),
                  E_OUTOFMEMORY);
        EXPECT_EQ(older.references, 1u);
    });
}

// A thread that never initialised COM belongs to the process's multithreaded apartment while another thread holds
// it (the agent's service threads, under its main thread's initialisation); an apartment-threaded initialisation
// makes no such apartment, and once the last multithreaded one is undone such a thread has no COM again.
TEST_F(ComClassesTest, AThreadWithoutComJoinsTheMultithreadedApartmentWhileAnotherThreadHoldsIt)
{
    TaggedFactory factory(3);
    auto createFromBareThread = [] {
        // Each call uses a brand new thread that skips coInitializeEx, so its result depends only
        // on what other threads have initialised.
        HRESULT result = S_OK;
        std::thread([&result] {
            IClassFactory* created = nullptr;
            result = coCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IClassFactory, reinterpret_cast<void**>(&created));
            if (created)
                created->Release();
        }).join();
        return result;
    };
    // The counter passes the turn between the threads: the holder sets odd values and the main
    // thread even ones, and each spins until the other has moved. At 1 the holder is
    // apartment-threaded, at 3 it has initialised the multithreaded apartment twice and registered
    // the factory, at 5 one of those two is undone, at 7 both are.
    std::atomic<int> step{0};
    std::thread holder([&] {
        ASSERT_EQ(coInitializeEx(COINIT_APARTMENTTHREADED), S_OK);
        step = 1;
        while (step == 1)
            std::this_thread::yield();
        // A thread has to leave its apartment before it can enter one of the other kind.
        coUninitialize();
        ASSERT_EQ(coInitializeEx(COINIT_MULTITHREADED), S_OK);
        // S_FALSE still counts as an initialisation and needs a coUninitialize of its own, which
        // is why two follow.
        ASSERT_EQ(coInitializeEx(COINIT_MULTITHREADED), S_FALSE);
        uint32_t cookie = 0;
        ASSERT_EQ(coRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie), S_OK);
        step = 3;
        while (step == 3)
            std::this_thread::yield();
        coUninitialize(); // one of two: the apartment stays
        step = 5;
        while (step == 5)
            std::this_thread::yield();
        // The revocation comes before the last coUninitialize, while this thread still has COM.
        EXPECT_EQ(coRevokeClassObject(cookie), S_OK);
        coUninitialize();
        step = 7;
    });
    auto waitFor = [&](int value) {
        while (step != value)
            std::this_thread::yield();
    };
    waitFor(1);
    // The class is not registered yet at this step, so this result also shows that missing COM is
    // reported ahead of a missing class.
    EXPECT_EQ(createFromBareThread(), CO_E_NOTINITIALIZED) << "an apartment-threaded thread makes no apartment";
    step = 2;
    waitFor(3);
    EXPECT_EQ(createFromBareThread(), S_OK);
    step = 4;
    waitFor(5);
    EXPECT_EQ(createFromBareThread(), S_OK);
    step = 6;
    waitFor(7);
    holder.join();
    EXPECT_EQ(createFromBareThread(), CO_E_NOTINITIALIZED);
    // The bare threads released what they created and the revocation dropped the table's hold,
    // leaving the test's own reference.
    EXPECT_EQ(factory.references, 1u);
}

// Registrations outlive the coordinator object (and the process): a file per provider under vss/providers/.
TEST_F(ComClassesTest, VssProviderRegistrationsPersistUntilUnregistered)
{
    onComThread([&] {
        IVssAdmin* admin = nullptr;
        void* other = nullptr;
        // The coordinator class is available without a registration by the test, but not under
        // this interface.
        EXPECT_EQ(coCreateInstance(CLSID_VSSCoordinator, nullptr, CLSCTX_ALL, IID_IClassFactory, &other),
                  E_NOINTERFACE);
        ASSERT_EQ(coCreateInstance(CLSID_VSSCoordinator, nullptr, CLSCTX_ALL, IID_IVssAdmin,
                                   reinterpret_cast<void**>(&admin)),
                  S_OK);
        ASSERT_EQ(admin->RegisterProvider(kProvider, kClass, L"Prüf provider", VSS_PROV_SOFTWARE, L"1.2", kClass),
                  S_OK);
        // The duplicate is refused whole: the name and version read back further down are still
        // those of the first call.
        EXPECT_EQ(admin->RegisterProvider(kProvider, kClass, L"again", VSS_PROV_SOFTWARE, L"1.3", kClass),
                  VSS_E_PROVIDER_ALREADY_REGISTERED);
        // A count of 0 means the coordinator is gone before the file is read, so what is found
        // there does not depend on it.
        EXPECT_EQ(admin->Release(), 0u);

        std::ifstream file(root_ / "vss/providers/{5eed0002-0002-0002-0202-020202020202}");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The non-ASCII letter checks that a wide name survives the way into the file and, below,
        // back out of it.
        EXPECT_NE(text.find("name=Prüf provider\n"), std::string::npos) << text;
        EXPECT_NE(text.find("type=2\n"), std::string::npos) << text;
        // Something else in the folder is not a registration.
        std::ofstream(root_ / "vss/providers/{5eed0003-0003-0003-0303-030303030303}") << "name=half\n";
        // The file above is named like a registration but holds only a name; this one does not
        // even have a provider ID for its name. Neither may be listed, so the count below stays 1.
        std::ofstream(root_ / "vss/providers/notes.txt") << "hello\n";

        std::vector<VssProviderRegistration> providers = registeredVssProviders();
        ASSERT_EQ(providers.size(), 1u);
        EXPECT_EQ(providers[0].providerId, kProvider);
        EXPECT_EQ(providers[0].classId, kClass);
        EXPECT_EQ(providers[0].name, L"Prüf provider");
        EXPECT_EQ(providers[0].version, L"1.2");

        // The earlier pointer was released for good, so a new coordinator is needed; it finds the
        // registration made through the old one.
        ASSERT_EQ(coCreateInstance(CLSID_VSSCoordinator, nullptr, CLSCTX_ALL, IID_IVssAdmin,
                                   reinterpret_cast<void**>(&admin)),
                  S_OK);
        // The count of 1 limits the fault to the first call: that one fails and must leave the
        // registration in place, and the next one removes it.
        setFault("UnregisterProvider", static_cast<uint32_t>(E_FAIL), 1);
        EXPECT_EQ(admin->UnregisterProvider(kProvider), E_FAIL);
        EXPECT_EQ(registeredVssProviders().size(), 1u);
        EXPECT_EQ(admin->UnregisterProvider(kProvider), S_OK);
        EXPECT_EQ(admin->UnregisterProvider(kProvider), VSS_E_PROVIDER_NOT_REGISTERED);
        EXPECT_TRUE(registeredVssProviders().empty());
        admin->Release();
    });
}

} // namespace
