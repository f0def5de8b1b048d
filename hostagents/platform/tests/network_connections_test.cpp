/*
 * Checks listing remembered network drives, resolving a drive letter, connecting to a share with
 * an account, and cancelling. The fixture describes the network in files under a temporary root:
 * remembered.conf gives letters their shares, a folder under unc makes a share reachable, and a
 * .conf file under network/shares lists the accounts it accepts. A connection therefore needs the
 * folder, the listing and a real account with the right password. Successful ones are noted in
 * connections.conf, which the last test reads directly. The calls return their error code instead
 * of leaving it in a last-error value.
 */
#include "hostagents/platform/network_connections.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class NetworkConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-wnet-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "network" / "shares" / "files");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // Only \\files\public gets a folder. \\gone\old, remembered as Z:, has none and so plays
        // the share that has disappeared.
        fs::create_directories(root_ / "unc" / "files" / "public" / "dir");
        std::ofstream(root_ / "network" / "remembered.conf") << "# the agent's drives\n"
                                                                "y:=\\\\files\\public\n"
                                                                "Z:=\\\\gone\\old\n";
        // bob is listed but gets no account, while carol below gets an account but is not listed;
        // each covers one half of the check.
        std::ofstream(root_ / "network" / "shares" / "files" / "public.conf") << "users=CORP\\alice, bob\n";
        platform::AccountRecord alice;
        alice.name = "alice";
        alice.domain = "CORP";
        ASSERT_EQ(platform::createAccount(alice, "secret", 1000), 0u);
        platform::AccountRecord carol;
        carol.name = "carol";
        ASSERT_EQ(platform::createAccount(carol, "secret", 1000), 0u);
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    uint32_t connect(const char* remote, const char* user, const char* password)
    {
        // No local name is set, so the connection is asked for without a drive letter.
        platform::NetResourceA resource;
        resource.type = platform::RESOURCETYPE_DISK;
        resource.remoteName = remote;
        return platform::wnetAddConnection2A(resource, password, user, platform::CONNECT_TEMPORARY);
    }
    fs::path root_;
};

TEST_F(NetworkConnectionsTest, RememberedConnectionsArePackedLikeTheProviderDoes)
{
    platform::NetEnumHandle handle = nullptr;
    ASSERT_EQ(platform::wnetOpenEnumW(platform::RESOURCE_REMEMBERED, platform::RESOURCETYPE_DISK, 0, nullptr, &handle),
              0u);
    // Too small for even one entry: the size it needs.
    std::vector<char> buffer(sizeof(platform::NetResourceA) + 4);
    // A count of 0xFFFFFFFF asks for as many entries as fit in the buffer.
    uint32_t count = 0xFFFFFFFFu, size = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(platform::wnetEnumResourceA(handle, &count, buffer.data(), &size), platform::ERROR_MORE_DATA);
    // The strings lie behind the structure: "Y:" takes 3 bytes with its terminator and
    // \\files\public takes 15. The call that failed must not use up the entry, since the loop
    // below still expects Y: first.
    EXPECT_EQ(size, sizeof(platform::NetResourceA) + 3 + 15);
    // Room for one entry only: one per call, then the end.
    buffer.assign(size, 0);
    std::vector<std::pair<std::string, std::string>> seen;
    uint32_t result = 0;
    while ((result = platform::wnetEnumResourceA(handle, &count, buffer.data(), &size)) == 0) {
        ASSERT_EQ(count, 1u);
        platform::NetResourceA entry;
        std::memcpy(&entry, buffer.data(), sizeof entry);
        // The entry's strings lie in the buffer that the next call fills again, so they are copied
        // out now.
        seen.emplace_back(entry.localName, entry.remoteName);
        // Count and size are both input and output, so they are set again before every call.
        count = 0xFFFFFFFFu;
        size = static_cast<uint32_t>(buffer.size());
    }
    EXPECT_EQ(result, platform::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, std::string>>{{"Y:", "\\\\files\\public"}, {"Z:", "\\\\gone\\old"}}));
    EXPECT_EQ(platform::wnetCloseEnum(handle), 0u);

    EXPECT_EQ(platform::wnetOpenEnumW(2, platform::RESOURCETYPE_DISK, 0, nullptr, &handle),
              platform::ERROR_NOT_SUPPORTED);
    platform::clearFaults(); // uses count from here
    platform::setFault("WNetOpenEnumW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(platform::wnetOpenEnumW(platform::RESOURCE_REMEMBERED, 1, 0, nullptr, &handle),
              platform::ERROR_ACCESS_DENIED);
}

TEST_F(NetworkConnectionsTest, DriveConnectionsAreConnectedWhileTheirShareIsThere)
{
    char remote[64];
    uint32_t length = sizeof remote;
    ASSERT_EQ(platform::wnetGetConnectionA("y:", remote, &length), 0u);
    EXPECT_STREQ(remote, "\\\\files\\public");
    // Too short a buffer leaves the needed length behind, 14 characters and a terminator, in place
    // of the 4 passed in.
    length = 4;
    EXPECT_EQ(platform::wnetGetConnectionA("Y:", remote, &length), platform::ERROR_MORE_DATA);
    EXPECT_EQ(length, 15u);
    length = sizeof remote;
    // Z: is remembered but its share is gone, while X: was never remembered; the two must give
    // different errors.
    EXPECT_EQ(platform::wnetGetConnectionA("Z:", remote, &length), platform::ERROR_CONNECTION_UNAVAIL);
    EXPECT_EQ(platform::wnetGetConnectionA("X:", remote, &length), platform::ERROR_NOT_CONNECTED);

    // Y is a drive in use and a remote one; Z, whose share is gone, is neither.
    EXPECT_EQ(platform::connectedNetworkDriveLetters(), std::vector<char>{'Y'});
    // Bit 0 stands for A, so Y is bit 24 and Z is bit 25.
    EXPECT_TRUE(platform::getLogicalDrives() & (1u << ('Y' - 'A')));
    EXPECT_FALSE(platform::getLogicalDrives() & (1u << ('Z' - 'A')));
    EXPECT_EQ(platform::getDriveTypeW(L"Y:\\"), platform::DRIVE_REMOTE);
    EXPECT_EQ(platform::getDriveTypeW(L"Z:\\"), platform::DRIVE_NO_ROOT_DIR);
}

TEST_F(NetworkConnectionsTest, ASharesAcceptsOnlyItsListedAccountsWithTheirPasswords)
{
    // User names match in any case, and a folder inside a share is judged by the share's own list.
    // A missing share is a bad name, whereas ".." or a drive path is no valid share path at all
    // and gives another error.
    struct Case {
        const char* remote;
        const char* user;
        const char* password;
        uint32_t expected;
    } cases[] = {
        {"\\\\files\\public", "CORP\\alice", "secret", 0},
        {"\\\\files\\public\\dir", "corp\\ALICE", "secret", 0},
        {"\\\\files\\public", "CORP\\alice", "wrong", platform::ERROR_LOGON_FAILURE},
        {"\\\\files\\public", "carol", "secret", platform::ERROR_LOGON_FAILURE}, // a real account, not listed
        {"\\\\files\\public", "bob", "", platform::ERROR_LOGON_FAILURE},         // listed, but no such account
        {"\\\\files\\missing", "CORP\\alice", "secret", platform::ERROR_BAD_NET_NAME},
        {"\\\\files\\..", "CORP\\alice", "secret", platform::ERROR_BAD_NETPATH},
        {"C:\\files", "CORP\\alice", "secret", platform::ERROR_BAD_NETPATH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connect(c.remote, c.user, c.password), c.expected) << c.remote << " " << c.user;

    // A share without a record of the accounts it accepts takes nobody.
    fs::create_directories(root_ / "unc" / "files" / "open");
    EXPECT_EQ(connect("\\\\files\\open", "CORP\\alice", "secret"), platform::ERROR_LOGON_FAILURE);

    platform::clearFaults();
    // With a count of 1 the fault hits one call only, so the same connection succeeds right after
    // it.
    platform::setFault("WNetAddConnection2A", platform::ERROR_NO_SUCH_LOGON_SESSION, 1);
    EXPECT_EQ(connect("\\\\files\\public", "CORP\\alice", "secret"), platform::ERROR_NO_SUCH_LOGON_SESSION);
    EXPECT_EQ(connect("\\\\files\\public", "CORP\\alice", "secret"), 0u);
}

TEST_F(NetworkConnectionsTest, ConnectionsStayInTheTableUntilCancelled)
{
    ASSERT_EQ(connect("\\\\files\\public", "CORP\\alice", "secret"), 0u);
    ASSERT_EQ(connect("\\\\files\\public\\dir", "CORP\\alice", "secret"), 0u);
    ASSERT_EQ(connect("\\\\files\\public", "CORP\\alice", "secret"), 0u); // the same share again: one entry
    // A folder inside the share is an entry of its own. The comparison also fixes the order: dir
    // comes first, although public was connected both before and after it.
    EXPECT_EQ(platform::temporaryConnections(),
              (std::vector<std::string>{"\\\\files\\public\\dir", "\\\\files\\public"}));
    EXPECT_EQ(connect("\\\\files\\public", "CORP\\alice", "wrong"), platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(platform::temporaryConnections().size(), 2u) << "a refused connection is not noted";

    std::ifstream in(root_ / "network" / "connections.conf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos) << "no password in the table";
    // The mask keeps only the permission bits; what remains must be read and write for the owner
    // and nothing for others.
    EXPECT_EQ(fs::status(root_ / "network" / "connections.conf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // One cancel removes the share although it was connected twice, and it matches in any case.
    // The dir entry must stay.
    EXPECT_EQ(platform::wnetCancelConnection2A("\\\\files\\PUBLIC", 0, false), 0u);
    EXPECT_EQ(platform::wnetCancelConnection2A("\\\\files\\public", 0, false), platform::ERROR_NOT_CONNECTED);
    platform::setFault("WNetCancelConnection2A", platform::ERROR_ACCESS_DENIED);
    // A failed cancel must leave the entry in the table, or the cancel after clearFaults would
    // find nothing to remove.
    EXPECT_EQ(platform::wnetCancelConnection2A("\\\\files\\public\\dir", 0, false), platform::ERROR_ACCESS_DENIED);
    platform::clearFaults();
    EXPECT_EQ(platform::wnetCancelConnection2A("\\\\files\\public\\dir", 0, false), 0u);
    EXPECT_TRUE(platform::temporaryConnections().empty());
}

} // namespace
