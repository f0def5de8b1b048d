#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OracleUtilKeepGridUser, RecordsTheFirstGridUserOnlyAndReportsAFolderThatCannotBeMade)
{
    struct Case {
        const char* name;
        const char* before; // the file's content before the call; null: no file
        const char* user;
        const char* fault; // a file call that fails
        int32_t code;
        const char* after; // null: no file
    };
    const Case cases[] = {
        {"first user", nullptr, "grid", nullptr, 0, "grid"},
        {"empty user", nullptr, "", nullptr, 0, nullptr},
        {"kept", "oracle", "grid", nullptr, 0, "oracle"},
        {"no folder", nullptr, "grid", "MakeDirectories", 5159, nullptr},
        {"no file", nullptr, "grid", "WriteFileAtomically", 5159, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::TempPlatformRoot root("oracle-util");
        const fs::path file = root.path() / "drives/C/tal/touch/grid.keeper";
        if (c.before) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.before;
        }
        if (c.fault)
            platform::setFault(c.fault, 5);
        EXPECT_EQ(c.code, OracleUtil::keepGridUser(c.user));
        platform::clearFaults();
        EXPECT_EQ(c.after != nullptr, fs::exists(file));
        if (c.after) {
            EXPECT_EQ(c.after, readText(file));
        }
    }
}

TEST(OracleUtilOptionReaders, ThisNodesServiceNameComesFromItsClusterEntryElseTheServiceName)
{
    std::string self;
    ASSERT_TRUE(platform::computerNameDnsFullyQualified(self));
    const std::string host = self.substr(0, self.find('.'));
    struct Case {
        std::string options;
        std::string serviceName;
    } cases[] = {
        {"clusternodes#other:svc1, " + host + ".example.net : svc2|servicename#plain", "svc2"},
        {"clusternodes#other:svc1|servicename#plain", "plain"},
        {"clusternodes#" + host + "|servicename#plain", "plain"},
        {"userrole#sysdba", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(c.serviceName, OracleUtil::getNodeServiceName(c.options));
    }
    EXPECT_EQ("sysdba", OracleUtil::getUserRole("username#u|userrole#sysdba|namedlistener#L1"));
    EXPECT_EQ("L1", OracleUtil::getNamedListener("username#u|userrole#sysdba|namedlistener#L1"));
}

TEST(OracleUtilStoreCredentialFile, KeepsTheProtectedPasswordForTheAgentAlone)
{
    core_testing::TempPlatformRoot root("oracle-util");
    const fs::path folder = root.path() / "drives/C/var/tal/log";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    std::ofstream(folder / ".dp_RACDB") << "older";

    ASSERT_TRUE(OracleUtil::storeCredentialFile("pw 1", "RACDB", "dp"));
    EXPECT_EQ(encryptString("pw 1"), readText(folder / ".dp_RACDB"));
    EXPECT_EQ("pw 1", decryptString(readText(folder / ".dp_RACDB")));
    struct stat file {};
    struct stat dir {};
    ASSERT_EQ(0, ::stat((folder / ".dp_RACDB").c_str(), &file));
    ASSERT_EQ(0, ::stat(folder.c_str(), &dir));
    EXPECT_EQ(0600u, file.st_mode & 07777);
    EXPECT_EQ(0700u, dir.st_mode & 07777);

    // A name that would leave the folder, and a folder that is a link, get nothing written.
    for (const char* name : {"..", "..\\x", "a/b", ""})
        EXPECT_FALSE(OracleUtil::storeCredentialFile("pw", name, "dp")) << name;
    EXPECT_EQ(1, std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    fs::remove_all(folder);
    fs::create_directories(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere", folder);
    EXPECT_FALSE(OracleUtil::storeCredentialFile("pw", "RACDB", "dp"));
    EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
}

} // namespace

namespace {

TEST(OracleUtilGetCredentials, OptionListWithProtectedPasswordElseXmlAttributes)
{
    const std::string secret = encryptString("p w|#d");
    ASSERT_FALSE(secret.empty());
    struct Case {
        std::string options;
        int32_t code;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        // The option list's password is sent protected.
        {"username#alice|password#" + secret, 0, "alice", "p w|#d"},
        {"password#" + secret + "|username#CORP\\alice", 0, "CORP\\alice", "p w|#d"},
        // One that does not decrypt reads as none.
        {"username#alice|password#plain", -1, "alice", ""},
        {"username#alice", -1, "alice", ""},
        // XML attributes are taken as they stand.
        {"<options username=\"bob\" password=\"" + secret + "\" requestfrom=\"engine\"/>", 0, "bob", secret},
        {"<options username=\"bob\" password=\"x y\"/>", 0, "bob", "x y"},
        {"<options password=\"x\"/>", -1, "", "x"},
        {"neither", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string user = "stale";
        std::string password = "stale";
        EXPECT_EQ(OracleUtil::getCredentials(c.options, user, password), c.code);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

} // namespace
