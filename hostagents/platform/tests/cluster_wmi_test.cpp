#include "hostagents/platform/cluster_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wide_text.h"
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
    void write(const std::string& relative, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(fixture_.root() + "/" + relative).parent_path());
        ASSERT_EQ(writeFileAtomically(fixture_.root() + "/" + relative, text), 0);
    }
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
        if (services->execQuery(L"WQL", wql.c_str(), 0, &found) != WBEM_S_NO_ERROR)
            return {"(failed) " + wmiRepositoryError()};
        std::vector<std::string> names;
        WbemObjectPtr object;
        while (found->next(-1, &object) == WBEM_S_NO_ERROR) {
            std::wstring text;
            valueText(*object->value(property), text);
            names.push_back(toUtf8(text));
        }
        return names;
    }

    platform::testing::WmiRepositoryFixture fixture_{"cluster-wmi"};
};

TEST_F(ClusterWmiTest, TheClusterFilesAnswerAsTheProvidersClassesAndAssociations)
{
    EXPECT_EQ(query(L"select * from MSCluster_Node"), std::vector<std::string>{"(no namespace)"});
    write("cluster/cluster.conf", "name=CL01\n");
    write("cluster/networks/a.conf", "name=Client \"A\"\nrole=3\n");
    write("cluster/nodes/b.conf", "interface=10.0.0.2 Client \"A\"\n");
    write("cluster/nodes/a.conf", "name=N\\1\ninterface=10.0.0.1 Client \"A\"\n");
    write("cluster/resources/ip.conf", "name=IP \"x\"\ntype=IP Address\nowner=b\nprivate.Address=10.0.0.9\n");
    write("cluster/resources/name.conf", "name=Name\ntype=Network Name\ncore=true\nowner=N\\1\n"
                                         "possibleowner=b\ndependson=IP \"x\"\n");
    EXPECT_EQ(query(L"select * from MSCluster_Cluster"), std::vector<std::string>{"CL01"});
    EXPECT_EQ(query(L"select * from MSCluster_Node"), (std::vector<std::string>{"N\\1", "b"}));
    EXPECT_EQ(query(L"select * from MSCluster_Resource where type = 'Network Name' and coreresource = 'true'"),
              std::vector<std::string>{"Name"});
    EXPECT_EQ(query(L"select * from MSCluster_Resource where Type = 'IP Address'", L"OwnerNode"),
              std::vector<std::string>{"b"});
    // Object paths hold every name escaped, so each association leads to the object it names.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Node.Name=\"N\\\\1\"} WHERE AssocClass = "
                    L"MSCluster_NodeToNetworkInterface",
                    L"Address"),
              std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_NetworkInterface.DeviceID=\"b - Client \\\"A\\\"\",SystemName=\"b\"} "
                    L"WHERE AssocClass = MSCluster_NetworkToNetworkInterface ResultClass = MSCluster_Network "
                    L"ResultRole = GroupComponent",
                    L"Role"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"Name\"} WHERE AssocClass = "
                    L"MSCluster_NodeToActiveResource"),
              std::vector<std::string>{"N\\1"});
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"Name\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToPossibleOwner"),
              std::vector<std::string>{"b"});
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"IP \\\"x\\\"\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToDependentResource"),
              std::vector<std::string>{"Name"});
    // A resource without possible owners listed may run on every node.
    EXPECT_EQ(query(L"ASSOCIATORS OF {MSCluster_Resource.Name=\"IP \\\"x\\\"\"} WHERE AssocClass = "
                    L"MSCluster_ResourceToPossibleOwner"),
              (std::vector<std::string>{"N\\1", "b"}));
}

TEST_F(ClusterWmiTest, AFileTheReaderDoesNotUnderstandMakesTheNamespaceUnreadable)
{
    write("cluster/cluster.conf", "name=CL01\n");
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
    };
    for (const Case& c : cases) {
        write(c.file, c.text);
        const std::vector<std::string> answer = query(L"select * from MSCluster_Cluster");
        ASSERT_EQ(answer.size(), 1u) << c.text;
        EXPECT_NE(answer[0].find(c.reason), std::string::npos) << answer[0];
        std::filesystem::remove(fixture_.root() + "/" + c.file);
    }
    EXPECT_EQ(query(L"select * from MSCluster_Cluster"), std::vector<std::string>{"CL01"});
}

} // namespace
