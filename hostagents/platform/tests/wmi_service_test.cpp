/*
 * Drives the WMI service the way a client would: create a locator, connect to a namespace, then
 * fetch objects, enumerate, query, call methods and read events. The test class writes a base set
 * of class files, connect() opens the namespace, and calls answer from the files as they stand at
 * that moment. Query results are reduced to sets of relative paths for comparison. Faults and
 * method handlers are set through free functions, outside the test object, so they have to be
 * removed before the next test.
 */
#include "hostagents/platform/wmi_service_impl.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_repository.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace platform;
using platform::testing::WmiRepositoryFixture;

namespace {

const char* const kNs = "root\\cimv2";

// The two volumes differ in every property, so a condition on any one of them can tell them apart.
// Backslashes are escaped twice, once for C++ and once for the class file: eight here are four in
// the file and two in the value, which makes the first DeviceID \\?\Volume{1111}\.
const char* const kVolume = "class Win32_Volume : CIM_StorageVolume\n"
                            "property DeviceID string key\n"
                            "property DriveLetter string\n"
                            "property Capacity uint64\n"
                            "property BlockSize uint32\n"
                            "property Automount boolean\n"
                            "instance\n"
                            "DeviceID = \"\\\\\\\\?\\\\Volume{1111}\\\\\"\n"
                            "DriveLetter = \"C:\"\n"
                            "Capacity = 107374182400\n"
                            "BlockSize = 4096\n"
                            "Automount = true\n"
                            "instance\n"
                            "DeviceID = \"\\\\\\\\?\\\\Volume{2222}\\\\\"\n"
                            "DriveLetter = null\n"
                            "Capacity = 1048576\n"
                            "BlockSize = 512\n"
                            "Automount = false\n";

// Base for the tests below: two volumes under an empty parent class, two directories, and one
// association that ties volume {1111} to c:\data. Nothing points at volume {2222} or c:\logs.
// Tests add further classes through fixture_.
class WmiServiceTest : public ::testing::Test {
protected:
    WmiServiceTest() : fixture_("wmi-svc")
    {
        // The parent has to exist because a class with an undefined base is refused. It declares
        // no properties, which the query tests rely on.
        fixture_.writeClass(kNs, "CIM_StorageVolume", "class CIM_StorageVolume\n");
        fixture_.writeClass(kNs, "Win32_Volume", kVolume);
        fixture_.writeClass(kNs, "Win32_Directory",
                            "class Win32_Directory\n"
                            "property Name string key\n"
                            "instance\nName = \"c:\\\\data\"\n"
                            "instance\nName = \"c:\\\\logs\"\n");
        // A reference holds an object path as text, which adds a third level of escaping: sixteen
        // backslashes here are eight in the file, four in the path and two in the DeviceID it
        // names.
        fixture_.writeClass(kNs, "Win32_MountPoint",
                            "class Win32_MountPoint\n"
                            "qualifier Association\n"
                            "property Volume ref:Win32_Volume key\n"
                            "property Directory ref:Win32_Directory key\n"
                            "instance\n"
                            "Volume = \"Win32_Volume.DeviceID=\\\"\\\\\\\\\\\\\\\\?\\\\\\\\Volume{1111}\\\\\\\\\\\"\"\n"
                            "Directory = \"Win32_Directory.Name=\\\"c:\\\\\\\\data\\\"\"\n");
    }
    // Clears faults even when a failed ASSERT has ended the test early, so that none reaches the
    // next test.
    ~WmiServiceTest() override { clearFaults(); }

    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failure the caller gets whatever pointer the service left, and the
    // message carries the repository's own reason.
    WbemServicesPtr connect(const wchar_t* nameSpace = L"root\\cimv2")
    {
        std::shared_ptr<WbemLocator> locator;
        EXPECT_EQ(wmiService().createLocator(&locator), S_OK);
        WbemServicesPtr services;
        HRESULT hr = locator->connectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, &services);
        EXPECT_EQ(hr, WBEM_S_NO_ERROR) << std::hex << hr << " " << wmiRepositoryError();
        return services;
    }

    // Drains the enumerator until next() reports anything but WBEM_S_NO_ERROR. A null enumerator
    // gives an empty list, so the result of a failed call can be passed in directly.
    static std::vector<WbemObjectPtr> all(const WbemEnumeratorPtr& e)
    {
        std::vector<WbemObjectPtr> out;
        WbemObjectPtr o;
        while (e && e->next(WBEM_INFINITE, &o) == WBEM_S_NO_ERROR)
            out.push_back(o);
        return out;
    }

    static std::wstring str(const WbemObjectPtr& o, const wchar_t* name)
    {
        Variant v;
        if (!o || !succeeded(o->get(name, &v, nullptr)) || v.vt != VT_BSTR)
            return L"<none>";
        return v.bstrVal;
    }

    // Runs a query, checks its status and returns the relative paths of the results. Being a set,
    // it ignores order and hides duplicates. Tests for refused queries pass the expected error and
    // drop the result.
    std::set<std::wstring> query(const WbemServicesPtr& s, const std::wstring& wql, HRESULT expected = WBEM_S_NO_ERROR)
    {
        WbemEnumeratorPtr e;
        HRESULT hr = s->execQuery(L"WQL", wql.c_str(), 0x30, &e);
        EXPECT_EQ(hr, expected) << toUtf8(wql) << " " << wmiRepositoryError();
        std::set<std::wstring> paths;
        for (const auto& o : all(e))
            paths.insert(o->relPath());
        return paths;
    }

    WmiRepositoryFixture fixture_;
};

TEST_F(WmiServiceTest, ConnectsOnlyToExistingLocalNamespacesWithoutCredentials)
{
    std::shared_ptr<WbemLocator> locator;
    ASSERT_EQ(wmiService().createLocator(&locator), S_OK);
    struct Case {
        const wchar_t* nameSpace;
        const wchar_t* user;
        HRESULT hr;
    } cases[] = {
        {L"root\\cimv2", nullptr, WBEM_S_NO_ERROR},
        {L"ROOT\\CIMV2", nullptr, WBEM_S_NO_ERROR},
        {L"\\\\.\\root\\cimv2", nullptr, WBEM_S_NO_ERROR},
        {L"root\\nothing", nullptr, WBEM_E_INVALID_NAMESPACE},
        {L"root\\..\\cimv2", nullptr, WBEM_E_INVALID_NAMESPACE},
        {L"\\\\otherhost\\root\\cimv2", nullptr, RPC_E_SERVER_UNAVAILABLE},
        {L"root\\cimv2", L"admin", WBEM_E_LOCAL_CREDENTIALS},
    };
    for (const auto& c : cases) {
        // Starts out null for each case, so the check below can tell that a refused connection
        // hands out no services pointer.
        WbemServicesPtr services;
        EXPECT_EQ(locator->connectServer(c.nameSpace, c.user, nullptr, nullptr, 0, nullptr, &services), c.hr)
            << toUtf8(c.nameSpace);
        EXPECT_EQ(services != nullptr, c.hr == WBEM_S_NO_ERROR) << toUtf8(c.nameSpace);
    }
    // Set last, because the cases above need a locator that was created without a fault. The
    // destructor removes it.
    setFault("CoCreateInstance(WbemLocator)", 0x80040154);
    EXPECT_EQ(wmiService().createLocator(&locator), static_cast<HRESULT>(0x80040154));
}

TEST_F(WmiServiceTest, ObjectsComeAsWmiDeliversThem)
{
    auto s = connect();
    WbemObjectPtr volume;
    ASSERT_EQ(s->getObject(L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1111}\\\\\"", 0, &volume), WBEM_S_NO_ERROR)
        << wmiRepositoryError();
    Variant v;
    CIMTYPE type = 0;
    ASSERT_EQ(volume->get(L"Capacity", &v, &type), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_BSTR); // 64-bit integers arrive as decimal text
    EXPECT_EQ(std::wstring(v.bstrVal), L"107374182400");
    EXPECT_EQ(type, CIM_UINT64);
    ASSERT_EQ(volume->get(L"BlockSize", &v, nullptr), WBEM_S_NO_ERROR);
    // uint32 arrives in a signed 32-bit variant; only the 64-bit types turn into text.
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(str(volume, L"__CLASS"), L"Win32_Volume");
    EXPECT_EQ(str(volume, L"__RELPATH"), L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1111}\\\\\"");
    EXPECT_EQ(str(volume, L"__PATH"), L"\\\\localhost\\root\\cimv2:" + str(volume, L"__RELPATH"));
    EXPECT_EQ(volume->get(L"NoSuchProperty", &v, nullptr), WBEM_E_NOT_FOUND);

    // The path the object gives is the path that finds it again; short and full forms work too.
    WbemObjectPtr again;
    EXPECT_EQ(s->getObject(str(volume, L"__PATH").c_str(), 0, &again), WBEM_S_NO_ERROR);
    // The key name may be left out, since the class has a single key.
    EXPECT_EQ(s->getObject(L"Win32_Volume=\"\\\\\\\\?\\\\Volume{2222}\\\\\"", 0, &again), WBEM_S_NO_ERROR);
    // Three different failures: a well-formed path to no instance, an unknown class, and text that
    // does not parse as a path.
    EXPECT_EQ(s->getObject(L"Win32_Volume.DeviceID=\"nope\"", 0, &again), WBEM_E_NOT_FOUND);
    EXPECT_EQ(s->getObject(L"Win32_Nothing.DeviceID=\"x\"", 0, &again), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(s->getObject(L"Win32_Volume.DeviceID=\"unterminated", 0, &again), WBEM_E_INVALID_OBJECT_PATH);

    // Put converts to the declared type and refuses what does not fit.
    Variant bad;
    bad.vt = VT_BSTR;
    bad.bstrVal = sysAllocString(L"lots");
    EXPECT_EQ(volume->put(L"BlockSize", &bad, 0), WBEM_E_TYPE_MISMATCH);
    Variant big;
    big.vt = VT_I8;
    // Above 4294967295, the largest uint32, so the value has to be refused and not cut to 32 bits.
    big.llVal = 5000000000LL;
    EXPECT_EQ(volume->put(L"BlockSize", &big, 0), WBEM_E_TYPE_MISMATCH);
    Variant good;
    good.vt = VT_BSTR;
    good.bstrVal = sysAllocString(L"8192");
    // The text "8192" converts to a number. The last argument may be 0 or the declared type; the
    // next call passes the same value as CIM_UINT64 and is refused for the type alone.
    EXPECT_EQ(volume->put(L"BlockSize", &good, CIM_UINT32), WBEM_S_NO_ERROR);
    EXPECT_EQ(volume->put(L"BlockSize", &good, CIM_UINT64), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(volume->put(L"__CLASS", &good, 0), WBEM_E_READ_ONLY);
}

TEST_F(WmiServiceTest, EveryCallAnswersFromTheFixtureAsItIsNow)
{
    fixture_.writeClass(kNs, "Setting", "class Setting\nproperty Name string\n");
    fixture_.writeClass(kNs, "Holder",
                        "class Holder\nproperty Id uint32 key\nproperty Config object:Setting\n"
                        "instance\nId = 1\nConfig = object Setting { Name = \"first\" }\n");
    auto s = connect();
    const wchar_t* const volumePath = L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1111}\\\\\"";
    // Fetches the volume anew on each call, so it shows what the service holds and not what a test
    // changed in its own copy. -1 marks a failed fetch.
    auto blockSize = [&] {
        WbemObjectPtr volume;
        Variant v;
        if (s->getObject(volumePath, 0, &volume) != WBEM_S_NO_ERROR || volume->get(L"BlockSize", &v, nullptr) != 0)
            return -1;
        return static_cast<int>(v.lVal);
    };
    // Reads through the embedded object of a newly fetched Holder, to find out whether a change to
    // an earlier copy has leaked.
    auto settingName = [&] {
        WbemObjectPtr holder;
        Variant v;
        if (s->getObject(L"Holder.Id=1", 0, &holder) != WBEM_S_NO_ERROR || holder->get(L"Config", &v, nullptr) != 0 ||
            v.vt != VT_UNKNOWN)
            return std::wstring(L"<none>");
        return str(std::dynamic_pointer_cast<WbemClassObject>(v.punkVal), L"Name");
    };

    // What a caller changes in the objects it was given, embedded ones included, stays with that caller.
    WbemObjectPtr volume, holder;
    ASSERT_EQ(s->getObject(volumePath, 0, &volume), WBEM_S_NO_ERROR);
    Variant changed;
    changed.vt = VT_I4;
    // The block size of the other volume, chosen so that a leaked change would make the query
    // below return both volumes.
    changed.lVal = 512;
    ASSERT_EQ(volume->put(L"BlockSize", &changed, 0), WBEM_S_NO_ERROR);
    ASSERT_EQ(s->getObject(L"Holder.Id=1", 0, &holder), WBEM_S_NO_ERROR);
    Variant config;
    ASSERT_EQ(holder->get(L"Config", &config, nullptr), WBEM_S_NO_ERROR);
    auto setting = std::dynamic_pointer_cast<WbemClassObject>(config.punkVal);
    ASSERT_TRUE(setting);
    Variant other;
    other.vt = VT_BSTR;
    other.bstrVal = sysAllocString(L"other");
    ASSERT_EQ(setting->put(L"Name", &other, 0), WBEM_S_NO_ERROR);
    EXPECT_EQ(blockSize(), 4096);
    EXPECT_EQ(settingName(), L"first");
    // Only {2222} has 512 in its file. The condition must be tested against the stored 4096 of
    // {1111}, not against the caller's altered copy.
    EXPECT_EQ(query(s, L"SELECT * FROM Win32_Volume WHERE BlockSize = 512"),
              std::set<std::wstring>{L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{2222}\\\\\""});

    // A fixture rewritten in place between two calls, to the same length, is what the next call answers from.
    std::string text = kVolume;
    // The first "4096" in the text is the BlockSize of {1111}. With the length unchanged, the file
    // size alone cannot reveal the edit.
    text.replace(text.find("4096"), 4, "8192");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next fetch reads it.
    std::ofstream(wmiNamespaceFolder(L"root\\cimv2") + "/Win32_Volume.class", std::ios::trunc) << text;
    EXPECT_EQ(blockSize(), 8192);
}

TEST_F(WmiServiceTest, EnumerationsFollowTheClassTree)
{
    auto s = connect();
    WbemEnumeratorPtr e;
    ASSERT_EQ(s->createInstanceEnum(L"CIM_StorageVolume", 0x30, &e), WBEM_S_NO_ERROR);
    // The parent has no instances of its own; both come from Win32_Volume.
    EXPECT_EQ(all(e).size(), 2u); // instances of subclasses count
    ASSERT_EQ(s->createClassEnum(L"CIM_StorageVolume", 0x30, &e), WBEM_S_NO_ERROR);
    auto classes = all(e);
    // The class that was asked for is not part of its own list, only the class derived from it.
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(str(classes[0], L"__CLASS"), L"Win32_Volume");
    EXPECT_EQ(s->createClassEnum(L"NoSuchClass", 0x30, &e), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(s->createInstanceEnum(L"NoSuchClass", 0x30, &e), WBEM_E_INVALID_CLASS);
}

TEST_F(WmiServiceTest, SelectFiltersWithItsCondition)
{
    auto s = connect();
    // c is the volume with drive letter C:, d the one whose DriveLetter is null.
    const std::wstring c = L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1111}\\\\\"";
    const std::wstring d = L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{2222}\\\\\"";
    // Keywords, names and text values compare without case, so 'c:' finds "C:". Capacity compares
    // as a number although it is delivered as text: 107374182400 > 2000000 holds, while as text
    // "1..." would sort before "2...". In the OR case {1111} passes by 4096 <> 512 and {2222} by
    // its false Automount.
    struct Case {
        const wchar_t* wql;
        std::set<std::wstring> result;
    } cases[] = {
        {L"SELECT * FROM Win32_Volume", {c, d}},
        {L"select DriveLetter from win32_volume where driveletter = 'c:'", {c}},
        {L"SELECT * FROM Win32_Volume WHERE DriveLetter IS NULL", {d}},
        {L"SELECT * FROM Win32_Volume WHERE DriveLetter IS NOT NULL AND Automount = TRUE", {c}},
        {L"SELECT * FROM Win32_Volume WHERE Capacity > 2000000", {c}},
        {L"SELECT * FROM Win32_Volume WHERE BlockSize <> 512 OR NOT (Automount = TRUE)", {c, d}},
        {L"SELECT * FROM Win32_Volume WHERE DeviceID LIKE '%2222%'", {d}},
        {L"SELECT * FROM Win32_Volume WHERE DriveLetter = \"C:\"", {c}},
        {L"SELECT * FROM CIM_StorageVolume", {c, d}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(query(s, k.wql), k.result) << toUtf8(k.wql);

    // A missing condition, an unknown property and text after the statement are errors of the
    // query; an unknown class has a code of its own.
    query(s, L"SELECT * FROM Win32_Volume WHERE", WBEM_E_INVALID_QUERY);
    query(s, L"SELECT * FROM Win32_Volume WHERE Size > 5", WBEM_E_INVALID_QUERY);
    query(s, L"SELECT * FROM Win32_Volume; DROP", WBEM_E_INVALID_QUERY);
    query(s, L"SELECT * FROM Nothing", WBEM_E_INVALID_CLASS);
    // The instances found would be Win32_Volume objects that do have a DriveLetter, but the
    // condition is checked against the class named after FROM.
    query(s, L"SELECT * FROM CIM_StorageVolume WHERE DriveLetter = 'C:'", WBEM_E_INVALID_QUERY); // not its property
    WbemEnumeratorPtr e;
    EXPECT_EQ(s->execQuery(L"SQL", L"SELECT * FROM Win32_Volume", 0, &e), WBEM_E_INVALID_QUERY_TYPE);
}

TEST_F(WmiServiceTest, AssociatorsAndReferencesFollowAssociationInstances)
{
    auto s = connect();
    // This path has braces inside its quoted key, so the closing brace of ASSOCIATORS OF {...} can
    // only be found by minding the quotes.
    const std::wstring volume = L"Win32_Volume.DeviceID=\"\\\\\\\\?\\\\Volume{1111}\\\\\"";
    const std::wstring data = L"Win32_Directory.Name=\"c:\\\\data\"";
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume + L"}"), std::set<std::wstring>{data});
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume + L"} WHERE ResultClass = Win32_Directory"),
              std::set<std::wstring>{data});
    // ResultClass filters the far end of the association. From a volume that end is a directory,
    // so nothing is left.
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume + L"} WHERE ResultClass = Win32_Volume"), std::set<std::wstring>{});
    // Role is the association property that holds the starting object, ResultRole the one that
    // holds the result. Swapping the role, as in the next query, finds nothing because the volume
    // never stands in Directory.
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume +
                           L"} WHERE AssocClass = Win32_MountPoint Role = Volume "
                           L"ResultRole = Directory"),
              std::set<std::wstring>{data});
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume + L"} WHERE Role = Directory"), std::set<std::wstring>{});
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + data + L"}"), std::set<std::wstring>{volume});
    // Yields the classes of the results in place of the instances, so the relative path is a bare
    // class name.
    EXPECT_EQ(query(s, L"ASSOCIATORS OF {" + volume + L"} WHERE ClassDefsOnly"),
              std::set<std::wstring>{L"Win32_Directory"});

    auto refs = query(s, L"REFERENCES OF {" + data + L"} WHERE ResultClass = Win32_MountPoint Role = Directory");
    ASSERT_EQ(refs.size(), 1u);
    // REFERENCES OF returns the association instance itself. Its path embeds two escaped paths, so
    // only the start is compared; rfind with position 0 is a starts-with test.
    EXPECT_EQ(refs.begin()->rfind(L"Win32_MountPoint.", 0), 0u);

    // The starting object must exist; an unknown one is an error, not an empty result.
    query(s, L"ASSOCIATORS OF {Win32_Directory.Name=\"c:\\\\none\"}", WBEM_E_NOT_FOUND);
    query(s, L"ASSOCIATORS OF {" + volume + L"} WHERE ResultClass = A B", WBEM_E_INVALID_QUERY);
    // ResultRole belongs to ASSOCIATORS OF, so REFERENCES OF refuses it.
    query(s, L"REFERENCES OF {" + volume + L"} WHERE ResultRole = X", WBEM_E_INVALID_QUERY);
}

TEST_F(WmiServiceTest, PollLinesScriptEachFetchOfAnInstance)
{
    // The starting JobState of 3 is never seen: the first fetch already applies the first poll
    // line.
    fixture_.writeJobFixture(kNs, "JobState = 3\n"
                                  "poll JobState=4 PercentComplete=10\n"
                                  "poll JobState=7 PercentComplete=100\n"
                                  "poll gone\n");
    auto s = connect();
    // Each call is one fetch and moves the script on by one line, so the number and order of calls
    // below matter. The first gives "4", which shows that connecting uses up no line.
    auto state = [&]() -> std::wstring {
        WbemObjectPtr job;
        HRESULT hr = s->getObject(L"CIM_ConcreteJob.InstanceID=\"job-1\"", 0, &job);
        if (hr == WBEM_E_NOT_FOUND)
            return L"gone";
        Variant v;
        job->get(L"JobState", &v, nullptr);
        return std::to_wstring(v.lVal);
    };
    EXPECT_EQ(state(), L"4");
    EXPECT_EQ(state(), L"7");
    EXPECT_EQ(state(), L"gone");
    EXPECT_EQ(state(), L"gone"); // the last line stays
}

TEST_F(WmiServiceTest, MethodsRunHandlersThenAnswersAndNeverPretend)
{
    fixture_.writeJobFixture(kNs, "JobState = 7\n");
    // The three methods cover the ways a call can end: StopService has a scripted failure,
    // PauseService has neither answer nor handler, and StartService gets its handler further down.
    fixture_.writeClass(kNs, "Win32_Service",
                        "class Win32_Service\n"
                        "property Name string key\n"
                        "method StartService\n"
                        "out ReturnValue uint32\n"
                        "method StopService\n"
                        "out ReturnValue uint32\n"
                        "fail 0x80041003\n"
                        "method PauseService\n"
                        "out ReturnValue uint32\n"
                        "instance\nName = \"svc\"\n");
    auto s = connect();
    WbemObjectPtr out;
    ASSERT_EQ(s->execMethod(L"Msvm_ComputerSystem.Name=\"vm1\"", L"RequestStateChange", 0, nullptr, &out),
              WBEM_S_NO_ERROR);
    Variant v;
    out->get(L"ReturnValue", &v, nullptr);
    EXPECT_EQ(v.lVal, 4096);
    // The job comes back as a relative path, in the form that getObject accepts.
    EXPECT_EQ(str(out, L"Job"), L"CIM_ConcreteJob.InstanceID=\"job-1\"");

    // The code on the fail line becomes the result of the call itself, not a ReturnValue in the
    // output.
    EXPECT_EQ(s->execMethod(L"Win32_Service.Name=\"svc\"", L"StopService", 0, nullptr, &out),
              static_cast<HRESULT>(0x80041003));
    // A declared method with nothing behind it reports that it is not supported instead of an
    // empty success; an undeclared one is an invalid method.
    EXPECT_EQ(s->execMethod(L"Win32_Service.Name=\"svc\"", L"PauseService", 0, nullptr, &out), WBEM_E_NOT_SUPPORTED);
    EXPECT_EQ(s->execMethod(L"Win32_Service.Name=\"svc\"", L"Explode", 0, nullptr, &out), WBEM_E_INVALID_METHOD);
    EXPECT_EQ(s->execMethod(L"Win32_Service.Name=\"none\"", L"StartService", 0, nullptr, &out), WBEM_E_NOT_FOUND);

    // A registered handler sees the target and fills the output parameters.
    std::wstring seen;
    registerWmiMethodHandler(L"Win32_Service", L"StartService", [&](WmiMethodCall& call) {
        seen = str(call.target, L"Name");
        Variant rv;
        rv.vt = VT_I4;
        rv.lVal = 10;
        return call.out->put(L"ReturnValue", &rv, 0);
    });
    EXPECT_EQ(s->execMethod(L"Win32_Service.Name=\"svc\"", L"StartService", 0, nullptr, &out), WBEM_S_NO_ERROR);
    // The handler holds a reference to the local variable seen, so it has to be replaced before
    // this test returns.
    registerWmiMethodHandler(L"Win32_Service", L"StartService", nullptr);
    EXPECT_EQ(seen, L"svc");
    out->get(L"ReturnValue", &v, nullptr);
    EXPECT_EQ(v.lVal, 10);
}

TEST_F(WmiServiceTest, EventQueriesSeeEventsPostedAfterThem)
{
    fixture_.writeJobFixture(kNs, "JobState = 7\n");
    auto s = connect();
    WbemEnumeratorPtr events;
    // The query must be open before anything is posted, since it sees later events only. ISA
    // accepts the named class and classes derived from it.
    ASSERT_EQ(s->execNotificationQuery(L"WQL",
                                       L"SELECT * FROM __InstanceCreationEvent WITHIN 2 WHERE TargetInstance ISA "
                                       L"'Msvm_ComputerSystem'",
                                       0x30, &events),
              WBEM_S_NO_ERROR)
        << wmiRepositoryError();
    WbemObjectPtr event;
    // A wait of zero only looks and returns. WBEM_S_TIMEDOUT is a success code, so it has to be
    // compared exactly; a mere success test would take it for an event.
    EXPECT_EQ(events->next(0, &event), WBEM_S_TIMEDOUT);

    WbemObjectPtr eventClass, vm, created;
    // A path with just a class name fetches the class object, which is what spawns the event
    // instances below.
    ASSERT_EQ(s->getObject(L"__InstanceCreationEvent", 0, &eventClass), WBEM_S_NO_ERROR);
    ASSERT_EQ(s->getObject(L"Msvm_ComputerSystem.Name=\"vm1\"", 0, &vm), WBEM_S_NO_ERROR);
    ASSERT_EQ(eventClass->spawnInstance(&created), WBEM_S_NO_ERROR);
    Variant target;
    target.vt = VT_UNKNOWN;
    target.punkVal = vm;
    ASSERT_EQ(created->put(L"TargetInstance", &target, 0), WBEM_S_NO_ERROR);
    WbemObjectPtr other;
    ASSERT_EQ(eventClass->spawnInstance(&other), WBEM_S_NO_ERROR); // no target: the condition is false
    // The event without a target goes first. When the first one delivered is then created, the
    // condition has dropped other rather than merely queued it behind.
    fixture_.service().postEvent(L"root\\cimv2", other);
    fixture_.service().postEvent(L"root\\cimv2", created);

    ASSERT_EQ(events->next(WBEM_INFINITE, &event), WBEM_S_NO_ERROR);
    EXPECT_EQ(event, created);
    // Nothing is left, so neither event is delivered late or twice.
    EXPECT_EQ(events->next(0, &event), WBEM_S_TIMEDOUT);

    EXPECT_EQ(s->execNotificationQuery(L"WQL", L"SELECT * FROM Msvm_ComputerSystem", 0x30, &events),
              WBEM_E_NOT_EVENT_CLASS);
}

TEST_F(WmiServiceTest, FaultPointsReachEveryCall)
{
    auto s = connect();
    WbemEnumeratorPtr e;
    WbemObjectPtr o;
    const HRESULT denied = static_cast<HRESULT>(0x80041003);
    // Pairs the name of a fault point with a call that should hit it. ExecMethod asks for a method
    // X that Win32_Volume does not declare, so getting the injected code shows that the fault wins
    // over the usual checks.
    struct Case {
        const char* call;
        std::function<HRESULT()> run;
    } cases[] = {
        {"CreateClassEnum", [&] { return s->createClassEnum(L"", 0, &e); }},
        {"CreateInstanceEnum", [&] { return s->createInstanceEnum(L"Win32_Volume", 0, &e); }},
        {"GetObject", [&] { return s->getObject(L"Win32_Volume", 0, &o); }},
        {"ExecQuery", [&] { return s->execQuery(L"WQL", L"SELECT * FROM Win32_Volume", 0, &e); }},
        {"ExecNotificationQuery",
         [&] { return s->execNotificationQuery(L"WQL", L"SELECT * FROM __InstanceCreationEvent", 0, &e); }},
        {"ExecMethod", [&] { return s->execMethod(L"Win32_Volume", L"X", 0, nullptr, &o); }},
        {"CoSetProxyBlanket", [&] { return s->setProxyBlanket(10, 0, 3, 3, 0); }},
    };
    for (const auto& c : cases) {
        // Set after connect(), so the connection is not affected, and cleared after each case so
        // that only the named point is active in the next.
        setFault(c.call, uint32_t(denied), 1);
        EXPECT_EQ(c.run(), denied) << c.call;
        clearFaults();
    }
}

TEST_F(WmiServiceTest, AnUnreadableFixtureFailsTheNamespaceWithItsReason)
{
    fixture_.writeClass(kNs, "Bad", "class Bad\nproperty Size uint16\ninstance\nSize = 70000\n");
    // Connecting still succeeds with the bad file in place; the error appears with the first call
    // that needs the classes.
    auto s = connect();
    WbemObjectPtr o;
    // Win32_Volume is itself well formed, yet one bad file fails every class of the namespace
    // instead of leaving a partial one.
    EXPECT_EQ(s->getObject(L"Win32_Volume", 0, &o), WBEM_E_FAILED);
    // Searches inside the message because it begins with the folder of the fixture.
    EXPECT_NE(wmiRepositoryError().find("Bad.class:4: value out of range for Size"), std::string::npos)
        << wmiRepositoryError();
}

} // namespace
