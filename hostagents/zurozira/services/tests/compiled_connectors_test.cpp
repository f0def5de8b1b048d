#include "hostagents/zurozira/services/compiled_connectors.h"

#include "hostagents/zurozira/services/testing/test_connector.h"

#include <ace/Service_Config.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A service object that is no connector: once inserted it stays for the process, and the provider manager of a
// later test passes it over.
class TableTestObject : public ACE_Service_Object {};

ACE_Static_Svc_Descriptor tableDescriptors[] = {
    {"TableTestProvider", ACE_Service_Type::SERVICE_OBJECT, &services_testing::makeServiceObject<TableTestObject>, 3,
     1},
};

// The connectors compiled in are the table's, and only once it is handed in: this library knows none of its own.
TEST(CompiledConnectorsTest, TheTableHandedInIsTheOneThatCounts)
{
    int line = 0;
    setCompiledConnectors(nullptr, 0);
    EXPECT_TRUE(compiledConnectorNames().empty());
    EXPECT_FALSE(insertCompiledConnector("VSSProvider"));
    EXPECT_FALSE(onlyCompiledConnectorDirectives("static VSSProvider\n", line));
    EXPECT_EQ(line, 1);
    EXPECT_TRUE(onlyCompiledConnectorDirectives("# nothing\n\n", line));

    setCompiledConnectors(tableDescriptors, 1);
    EXPECT_EQ(compiledConnectorNames(), std::vector<std::string>{"TableTestProvider"});
    EXPECT_TRUE(onlyCompiledConnectorDirectives("static TableTestProvider \"-d\"\n", line));
    EXPECT_FALSE(onlyCompiledConnectorDirectives("static TableTestProvider\nstatic VSSProvider\n", line));
    EXPECT_EQ(line, 2);
    EXPECT_FALSE(insertCompiledConnector("VSSProvider"));
    EXPECT_TRUE(insertCompiledConnector("TableTestProvider"));
    // Inserted once: the same table again, and the same name again, insert nothing more.
    setCompiledConnectors(tableDescriptors, 1);
    EXPECT_TRUE(insertCompiledConnector("TableTestProvider"));
    setCompiledConnectors(nullptr, 0);
}

} // namespace
