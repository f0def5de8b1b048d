/*
 * Checks that key=value files below cluster/ answer as the root\MSCluster WMI namespace. A test
 * writes node, network, group and resource files below the fixture's root, then runs queries,
 * calls methods or fetches objects and compares names, states, file texts and HRESULTs. The query,
 * method and re-read helpers each connect anew, so what a test's steps have in common is the
 * fixture's root and what earlier steps left there. Order matters in the later tests: fetching a
 * resource by its path counts as a re-read and can bring a scripted change to its end, and an
 * event query must exist before the change it is to report.
 */
#include "hostagents/platform/cluster_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_service.h"
#include "hostagents/platform/wmi_service_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace platform;

class ClusterWmiTest : public ::testing::Test {
protected:
    // Makes the parent folders first, so a test can name any path below the root. The ASSERT
    // leaves just this helper: after a failed write the calling test is marked as failed but goes
    // on.
    void write(const std::string& relative, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(fixture_.root() + "/" + relative).parent_path());
        ASSERT_EQ(writeFileAtomically(fixture_.root() + "/" + relative, text), 0);
    }
    // Hands the result back instead of asserting it, because a namespace that is not there is an
    // answer one test expects.
    HRESULT connect(WbemServicesPtr& services)
    {
        std::shared_ptr<WbemLocator> locator;
        EXPECT_EQ(wmiService().createLocator(&locator), 0);
        return locator->connectServer(L"root\\MSCluster", nullptr, nullptr, nullptr, 0, nullptr, &services);
    }
    // The Name (or the given property) of each object the query gives, or the failure's reason.
    std::vector<std::string> query(const std::wstring& wql, const wchar_t* property = L"Name")
    {
        WbemServicesPtr services;
        if (connect(services) != WBEM_S_NO_ERROR)
            return {"(no namespace)"};
        WbemEnumeratorPtr found;
        // A refused query becomes a one-element list, so a test can look for the reason in the
        // same kind of value it gets from a query that succeeds.
        if (services->execQuery(L"WQL", wql.c_str(), 0, &found) != WBEM_S_NO_ERROR)
            return {"(failed) " + wmiRepositoryError()};
        std::vector<std::string> names;
        WbemObjectPtr object;
        // The timeout of -1 waits without limit; the loop ends at the first result other than
        // WBEM_S_NO_ERROR, which is how the end of the objects shows.
        while (found->next(-1, &object) == WBEM_S_NO_ERROR) {
            std::wstring text;
            valueText(*object->value(property), text);
            names.push_back(toUtf8(text));
        }
        return names;
    }

    // The text of a file below the root.
    std::string read(const std::string& relative)
    {
        std::string text;
        readWholeFile(fixture_.root() + "/" + relative, text);
        return text;
    }
    // Calls a method of MSCluster_Resource on the resource with its one text parameter (none for null).
    HRESULT call(const std::string& resource, const wchar_t* method, const wchar_t* parameter = nullptr,
                 const std::string& value = "")
    {
        WbemServicesPtr services;
        if (HRESULT hr = connect(services); hr != WBEM_S_NO_ERROR)
            return hr;
        WbemObjectPtr resourceClass, signature, in;
        if (HRESULT hr = services->getObject(L"MSCluster_Resource", 0, &resourceClass); hr != WBEM_S_NO_ERROR)
            return hr;
        // A method without input parameters may leave the signature empty. Then no instance is
        // spawned and execMethod gets an empty input object, as for TakeOffline and BringOnline
        // here.
        resourceClass->getMethod(method, &signature, nullptr);
        if (signature)
            signature->spawnInstance(&in);
        if (parameter) {
            Variant text;
            text.vt = VT_BSTR;
            text.bstrVal = sysAllocString(fromUtf8(value).c_str());
            EXPECT_EQ(in->put(parameter, &text, 0), WBEM_S_NO_ERROR);
        }
        // Resource names may hold quotes and backslashes, so the name is quoted and escaped before
        // it becomes part of the object path.
        const std::wstring path = L"MSCluster_Resource.Name=" + quotePathValue(fromUtf8(resource));
        WbemObjectPtr out;
        return services->execMethod(path.c_str(), method, 0, in, &out);
    }
    // State as a GetObject of the resource reads it (a re-read).
    uint32_t reread(const std::string& resource)
    {
        WbemServicesPtr services;
        WbemObjectPtr object;
        const std::wstring path = L"MSCluster_Resource.Name=" + quotePathValue(fromUtf8(resource));
        // Fetching the object by its path is what advances a scripted change; a query for the same
        // state would not. The 0 returned on failure differs from the states the tests expect here
        // (2, 3, 129 and 130), so a failed read cannot pass for one of them.
        if (connect(services) != WBEM_S_NO_ERROR || services->getObject(path.c_str(), 0, &object) != WBEM_S_NO_ERROR)
            return 0;
        std::wstring text;
        valueText(*object->value(L"State"), text);
        return static_cast<uint32_t>(std::stoul(text));
    }

    // gtest builds the test class anew for each test, so every test sets up its own fixture and
    // writes the cluster files it needs.
    platform::testing::WmiRepositoryFixture fixture_{"cluster-wmi"};
};

// Names with a backslash, quotes and spaces run through the whole test, so a missing escape in
// either direction leads to a wrong object or to none.
TEST_F(ClusterWmiTest, TheClusterFilesAnswerAsTheProvidersClassesAndAssociations)
{
    // Asked before any cluster file is written: without them the connection itself fails, which
    // query() reports as "(no namespace)".
    EXPECT_EQ(query(L"select * from MSCluster_Node"), std::vector<std::string>{"(no namespace)"});
    write("cluster/cluster.conf", "name=CL01\n");
    write("cluster/networks/a.conf", "name=Client \"A\"\nrole=3\n");
    // This file has no name key, so the node takes the name of its file, b, as the queries below
    // show.
    write("cluster/nodes/b.conf", "interface=10.0.0.2 Client \"A\"\n");
    write("cluster/nodes/a.conf", "name=N\\1\ninterface=10.0.0.1 Client \"A\"\n");
    write("cluster/resources/ip.conf", "name=IP \"x\"\ntype=IP Address\nowner=b\nprivate.Address=10.0.0.9\n");
    write("cluster/resources/name.conf", "name=Name\ntype=Network Name\ncore=true\nowner=N\\1\n"
                                         "possibleowner=b\ndependson=IP \"x\"\n");
    EXPECT_EQ(query(L"select * from MSCluster_Cluster"), std::vector<std::string>{"CL01"});
    EXPECT_EQ(query(L"select * from MSCluster_Node"), (std::vector<std::string>{"N\\1", "b"}));
    // Property names match without regard to case, "type" here and "Type" in the next query, and
    // the boolean from core=true can be compared with the text 'true'.
    EXPECT_EQ(query(L"select * from MSCluster_Resource where type = 'Network Name' and coreresource = 'true'"),
              std::vector<std::string>{"Name"});
    EXPECT_EQ(query(L"select * from MSCluster_Resource where Type = 'IP Address'", L"OwnerNode"),
              std::vector<std::string>{"b"});
    // Object paths hold every name escaped, so each association leads to the object it names.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Node.Name=\"N\\\\1\"} WHERE AssocClass = "
                    L"MSCluster_NodeToNetworkInterface",
                    L"Address"),
              std::vector<std::string>{"10.0.0.1"});
    // An interface's DeviceID is made of node and network, here b - Client "A", and its path needs
    // both keys. The Role of 3 exists just in the network's file, so getting it proves that the
    // association reached the network and not the node.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_NetworkInterface.DeviceID=\"b - Client \\\"A\\\"\",SystemName=\"b\"} "
                    L"WHERE AssocClass = MSCluster_NetworkToNetworkInterface ResultClass = MSCluster_Network "
                    L"ResultRole = GroupComponent",
                    L"Role"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"Name\"} WHERE AssocClass = "
                    L"MSCluster_NodeToActiveResource"),
              std::vector<std::string>{"N\\1"});
    // The listed possible owner is the whole answer: the resource is owned by N\1, yet b alone
    // comes back.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"Name\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToPossibleOwner"),
              std::vector<std::string>{"b"});
    // The dependency is followed backwards here: Name depends on IP "x", and asking from IP "x"
    // gives Name.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"IP \\\"x\\\"\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToDependentResource"),
              std::vector<std::string>{"Name"});
    // A resource without possible owners listed may run on every node.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"IP \\\"x\\\"\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToPossibleOwner"),
              (std::vector<std::string>{"N\\1", "b"}));
}

// Each case adds one bad file to a cluster that is otherwise readable, and expects even a query
// for another class to fail with a reason that points at the mistake.
TEST_F(ClusterWmiTest, AFileTheReaderDoesNotUnderstandMakesTheNamespaceUnreadable)
{
    write("cluster/cluster.conf", "name=CL01\n");
    // The reason is a part of the message, not all of it. The pending cases belong together:
    // pending.after alone and pending.state alone are both refused as incomplete, while
    // pending.group with pending.after gets as far as the check that the group exists.
    struct Case {
        const char* file;
        const char* text;
        const char* reason;
    } cases[] = {
        {"cluster/nodes/a.conf", "name=A\nweight=3\n", "nodes/a.conf: unknown key weight"},
        {"cluster/nodes/a.conf", "interface=10.0.0.1\n", "is not \"<address> <network>\""},
        {"cluster/nodes/a.conf", "interface=10.0.0.1 Nowhere\n", "names the network Nowhere, which is not there"},
        {"cluster/networks/a.conf", "role=-1\n", "is not an unsigned 32-bit number"},
        {"cluster/resources/a.conf", "core=yes\n", "is neither true nor false"},
        {"cluster/resources/a.conf", "private.Bad-Name=1\n", "unknown key private.Bad-Name"},
        {"cluster/resources/a.conf", "possibleowner=Nobody\n", "names the node Nobody"},
        {"cluster/groups/a.conf", "no equals sign\n", "groups/a.conf:1: expected key=value"},
        {"cluster/resources/a.conf", "outcome.Frobnicate=0\n", "names no method that can be scripted"},
        {"cluster/resources/a.conf", "outcome.TakeOffline=failed\n", "does not begin with a 32-bit result"},
        {"cluster/resources/a.conf", "outcome.AddDependency=0x80041001 after 2\n", "ends in neither done nor none"},
        {"cluster/resources/a.conf", "outcome.BringOnline=0x80041001 after 0\n", "at the first re-read"},
        {"cluster/resources/a.conf", "pending.after=2\n", "a pending change needs"},
        {"cluster/resources/a.conf", "pending.state=2\n", "a pending change needs"},
        {"cluster/resources/a.conf", "pending.group=Nowhere\npending.after=1\n", "names the group Nowhere"},
    };
    for (const Case& c : cases) {
        write(c.file, c.text);
        const std::vector<std::string> answer = query(L"select * from MSCluster_Cluster");
        // An ASSERT, because answer[0] is read next and an empty list has no first element.
        ASSERT_EQ(answer.size(), 1u) << c.text;
        EXPECT_NE(answer[0].find(c.reason), std::string::npos) << answer[0];
        // The bad file has to go before the next case, or its error could be reported in place of
        // the one under test. The query after the loop shows that the namespace is readable again
        // once they are gone.
        std::filesystem::remove(fixture_.root() + "/" + c.file);
    }
    EXPECT_EQ(query(L"select * from MSCluster_Cluster"), std::vector<std::string>{"CL01"});
}

// The steps build on each other: the refusals need the files as first written, and each later
// change starts from the state the one before it left.
TEST_F(ClusterWmiTest, ResourceMethodsChangeTheFilesAsTheClusterServiceWould)
{
    write("cluster/nodes/1.conf", "name=NODE1\n");
    write("cluster/nodes/2.conf", "name=NODE2\n");
    write("cluster/groups/a.conf", "name=App\nowner=NODE2\n");
    write("cluster/groups/s.conf", "name=Available Storage\ntype=2\nowner=NODE1\n");
    // The comment line and the order of the keys are there to be kept: the texts compared further
    // down include both.
    write("cluster/resources/app.conf", "# the application\nname=App\ngroup=App\ndependson=IP\n");
    write("cluster/resources/ip.conf", "name=IP\ngroup=App\n");
    write("cluster/resources/disk.conf", "name=Disk\ngroup=Available Storage\nstate=3\npossibleowner=NODE1\n");
    // The methods are found below MSCluster_LogicalElement, as callers look for them.
    WbemServicesPtr services;
    ASSERT_EQ(connect(services), WBEM_S_NO_ERROR);
    WbemEnumeratorPtr classes;
    ASSERT_EQ(services->createClassEnum(L"MSCluster_LogicalElement", 0, &classes), WBEM_S_NO_ERROR);
    std::vector<std::string> names;
    WbemObjectPtr each;
    while (classes->next(-1, &each) == WBEM_S_NO_ERROR)
        names.push_back(toUtf8(each->classDef().name));
    // The whole list is compared, so another class below MSCluster_LogicalElement has to be added
    // here too.
    EXPECT_EQ(names, (std::vector<std::string>{"MSCluster_Node", "MSCluster_Resource", "MSCluster_ResourceGroup"}));

    // Requests the cluster refuses change nothing.
    struct Refusal {
        const char* resource;
        const wchar_t* method;
        const wchar_t* parameter;
        const char* value;
        // Kept unsigned, and the HRESULT is cast to match: as a signed 32-bit number a failure
        // code is negative. The codes are 0x8007 followed by a Win32 error number, so 0x80070423
        // carries 0x423, which is 1059.
        uint32_t error;
    } refusals[] = {
        {"App", L"AddDependency", L"Resource", "Disk", 0x800713CD},    // another group
        {"IP", L"AddDependency", L"Resource", "App", 0x80070423},      // a circle
        {"App", L"AddDependency", L"Resource", "IP", 0x8007138B},      // there already
        {"App", L"AddDependency", L"Resource", "Nothing", 0x8007138F}, // no such resource
        {"App", L"RemoveDependency", L"Resource", "Disk", 0x8007138A}, // not a dependency
        {"App", L"MoveToNewGroup", L"Group", "Nowhere", 0x80071395},
        {"Disk", L"RemovePossibleOwner", L"NodeName", "NODE1", 0x8007139F}, // its last possible owner
        {"Disk", L"RemovePossibleOwner", L"NodeName", "NODE3", 0x800713B2},
    };
    // The three resource files as one text: a refused request that rewrote any of them, even just
    // its order, would show in the comparison after the loop.
    const std::string before = read("cluster/resources/app.conf") + read("cluster/resources/ip.conf") +
                               read("cluster/resources/disk.conf");
    for (const Refusal& r : refusals)
        EXPECT_EQ(static_cast<uint32_t>(call(r.resource, r.method, r.parameter, r.value)), r.error) << r.value;
    EXPECT_EQ(read("cluster/resources/app.conf") + read("cluster/resources/ip.conf") +
                  read("cluster/resources/disk.conf"),
              before);

    // Offline takes what depends on the resource with it; online brings what it depends on first.
    EXPECT_EQ(call("IP", L"TakeOffline"), WBEM_S_NO_ERROR);
    // Disk is in the list because its file began with state=3; App is there because it depends on
    // IP.
    EXPECT_EQ(query(L"select * from MSCluster_Resource where State = 3"),
              (std::vector<std::string>{"App", "Disk", "IP"}));
    EXPECT_EQ(call("App", L"BringOnline"), WBEM_S_NO_ERROR);
    // Disk stays offline: App does not depend on it yet, so bringing App online leaves it alone.
    EXPECT_EQ(query(L"select * from MSCluster_Resource where State = 2"), (std::vector<std::string>{"App", "IP"}));
    // A move takes the group's node; the file keeps its comment and order.
    EXPECT_EQ(call("Disk", L"MoveToNewGroup", L"Group", "app"), WBEM_S_NO_ERROR);
    // The same request was refused with 0x800713CD while Disk was in another group; the move just
    // above makes it valid. The name is given as "disk" and stored as "Disk", the resource's own
    // spelling.
    EXPECT_EQ(call("App", L"AddDependency", L"Resource", "disk"), WBEM_S_NO_ERROR);
    EXPECT_EQ(read("cluster/resources/app.conf"),
              "# the application\nname=App\ngroup=App\ndependson=IP\nstate=2\ndependson=Disk\n");
    // Group App is owned by NODE2, so the move adds owner=NODE2 at the end, while the group line
    // is changed in place and the offline state stays.
    EXPECT_EQ(read("cluster/resources/disk.conf"), "name=Disk\ngroup=App\nstate=3\npossibleowner=NODE1\nowner=NODE2\n");
    EXPECT_EQ(call("App", L"RemoveDependency", L"Resource", "IP"), WBEM_S_NO_ERROR);
    // The file of IP lists no possible owners, which means every node. Taking NODE2 away therefore
    // has to write out what remains, possibleowner=NODE1.
    EXPECT_EQ(call("IP", L"RemovePossibleOwner", L"NodeName", "node2"), WBEM_S_NO_ERROR);
    EXPECT_EQ(read("cluster/resources/app.conf"), "# the application\nname=App\ngroup=App\nstate=2\ndependson=Disk\n");
    EXPECT_EQ(read("cluster/resources/ip.conf"), "name=IP\ngroup=App\nstate=2\npossibleowner=NODE1\n");
}

// An outcome key scripts a method: the result it returns, then when its effect shows. "0x80041001
// after 2" returns that failure at once and still completes the change at the second re-read.
TEST_F(ClusterWmiTest, AScriptedOutcomeShowsItsEffectAtTheReReadItNames)
{
    write("cluster/nodes/1.conf", "name=NODE1\n");
    write("cluster/resources/disk.conf", "name=Disk\noutcome.TakeOffline=0x80041001 after 2\n"
                                         "outcome.BringOnline=0x80041003\n");
    // The call reports failure although the change is under way, so a caller has to look at the
    // state to learn what became of the request.
    EXPECT_EQ(static_cast<uint32_t>(call("Disk", L"TakeOffline")), 0x80041001u);
    // Queries do not count; the second GetObject shows the resource offline.
    EXPECT_EQ(query(L"select * from MSCluster_Resource", L"State"), std::vector<std::string>{"130"});
    // First re-read: still 130, the transitional state on the way to offline. The query after it
    // must not count, or the change would end one GetObject too early.
    EXPECT_EQ(reread("Disk"), 130u);
    EXPECT_EQ(query(L"select * from MSCluster_Resource", L"State"), std::vector<std::string>{"130"});
    EXPECT_EQ(reread("Disk"), 3u);
    // A third re-read shows that the state reached stays.
    EXPECT_EQ(reread("Disk"), 3u);
    // A failure without an effect changes nothing.
    EXPECT_EQ(static_cast<uint32_t>(call("Disk", L"BringOnline")), 0x80041003u);
    // This outcome has neither "after" nor "never", so the failure is all there is and the
    // resource stays at 3.
    EXPECT_EQ(reread("Disk"), 3u);
    // "never": transitional for good.
    write("cluster/resources/disk.conf", "name=Disk\nstate=3\noutcome.BringOnline=0 never\n");
    // The file was rewritten as a whole just before, so the earlier outcomes are gone and the
    // resource starts offline. The scripted result 0 is success, yet the state never arrives.
    EXPECT_EQ(call("Disk", L"BringOnline"), WBEM_S_NO_ERROR);
    // Five re-reads go well past the two that completed the change above.
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(reread("Disk"), 129u);
}

// Events are taken in the order they were posted and each is consumed once, so every step must
// fetch its own before the next request is made.
TEST_F(ClusterWmiTest, EachStateChangePostsAResourceEventToTheQueriesMadeBefore)
{
    write("cluster/cluster.conf", "name=CL01\n");
    write("cluster/nodes/1.conf", "name=NODE1\n");
    write("cluster/nodes/2.conf", "name=NODE2\n");
    write("cluster/groups/a.conf", "name=A\nowner=NODE1\n");
    write("cluster/groups/b.conf", "name=B\nowner=NODE2\n");
    write("cluster/resources/app.conf", "name=App\ngroup=A\nowner=NODE1\ndependson=IP\n");
    write("cluster/resources/ip.conf", "name=IP\ngroup=A\nowner=NODE1\n");
    // Late depends on nothing, so its events come from its own scripted change alone.
    write("cluster/resources/late.conf", "name=Late\ngroup=A\nowner=NODE1\nstate=3\n"
                                         "outcome.BringOnline=0x80041001 after 2\n");
    WbemServicesPtr services;
    ASSERT_EQ(connect(services), WBEM_S_NO_ERROR);
    WbemEnumeratorPtr events;
    // The filter lets App through by name and Late by the pattern L%. IP matches neither, so its
    // events would appear here only if the filter failed.
    ASSERT_EQ(services->execNotificationQuery(L"WQL",
                                              L"SELECT * FROM MSCluster_EventResourceStateChange WHERE "
                                              L"EventObjectName = 'App' OR EventObjectName LIKE 'L%'",
                                              0x30, &events),
              WBEM_S_NO_ERROR)
        << wmiRepositoryError();
    // The timeout of 0 does not wait: an event must have been posted by the time the call that
    // caused it returns, and "(none)" means there is nothing left to fetch.
    auto next = [&] {
        WbemObjectPtr event;
        if (events->next(0, &event) != WBEM_S_NO_ERROR)
            return std::string("(none)");
        std::string text;
        for (const wchar_t* property : {L"EventObjectName", L"EventNode", L"EventNewState"}) {
            std::wstring value;
            valueText(*event->value(property), value);
            text += (text.empty() ? "" : " ") + toUtf8(value);
        }
        std::wstring created;
        valueText(*event->value(L"TIME_CREATED"), created);
        // An event without a creation time gets a suffix, so each comparison below also checks the
        // time without naming its value.
        return created.empty() || created == L"0" ? text + " (no time)" : text;
    };

    // Offline of what App depends on takes App with it: one event each, only App's reach this query.
    EXPECT_EQ(call("IP", L"TakeOffline"), WBEM_S_NO_ERROR);
    EXPECT_EQ(next(), "App NODE1 3");
    // IP went offline too, but the filter holds its event back.
    EXPECT_EQ(next(), "(none)");
    EXPECT_EQ(call("App", L"BringOnline"), WBEM_S_NO_ERROR);
    EXPECT_EQ(next(), "App NODE1 2");
    // An online resource that moves with a group goes offline on the old node and online on the new one.
    EXPECT_EQ(call("App", L"MoveToNewGroup", L"Group", "B"), WBEM_S_NO_ERROR);
    // Group A is owned by NODE1 and B by NODE2, so the pair tells which node lost the resource and
    // which one has it now.
    EXPECT_EQ(next(), "App NODE1 3");
    EXPECT_EQ(next(), "App NODE2 2");
    // A refused or unchanged request posts nothing.
    EXPECT_NE(call("App", L"MoveToNewGroup", L"Group", "Nowhere"), WBEM_S_NO_ERROR);
    EXPECT_EQ(call("App", L"BringOnline"), WBEM_S_NO_ERROR);
    // One look covers both requests above: the move to an unknown group was refused, and App was
    // online already.
    EXPECT_EQ(next(), "(none)");
    // A change that shows later posts its transitional state at once and its end at the re-read that shows it.
    EXPECT_EQ(static_cast<uint32_t>(call("Late", L"BringOnline")), 0x80041001u);
    EXPECT_EQ(next(), "Late NODE1 129");
    EXPECT_EQ(reread("Late"), 129u);
    // The first re-read changed nothing, so it posts nothing; the event waits for the second one,
    // which shows state 2.
    EXPECT_EQ(next(), "(none)");
    EXPECT_EQ(reread("Late"), 2u);
    EXPECT_EQ(next(), "Late NODE1 2");
}

} // namespace
