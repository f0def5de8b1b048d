/*
 * Checks the iSCSI calls against text files that hold the service's state. The fixture points
 * ZUROZIRA_PLATFORM_ROOT at a folder of its own, and each test writes its files into the iscsi
 * folder there before it calls. A file rewritten between two calls must show in the second one.
 */
#include "hostagents/platform/iscsi_initiator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class IscsiInitiatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-iscsi-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "iscsi");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    void write(const char* file, const std::string& text) { std::ofstream(root_ / "iscsi" / file) << text; }

    fs::path root_;
};

TEST_F(IscsiInitiatorTest, TheSessionListAsksForTheRoomItNeeds)
{
    write("sessions.conf", "0000000000000001-0000000000000002 iqn.t1 10.0.0.5:3260 10.0.0.6:3261\n"
                           "0000000000000001-0000000000000003 iqn.t2\n");
    // Bytes, matching the 8 x 8 of small. That is too little for two sessions, so the first call
    // fails but leaves the size it needs for the second.
    uint32_t size = 64;
    uint32_t count = 1;
    std::vector<uint64_t> small(8);
    ASSERT_EQ(
        platform::getIScsiSessionListA(&size, &count, reinterpret_cast<platform::IscsiSessionInfoA*>(small.data())),
        platform::ISCSI_ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 64u);
    // Elements of uint64_t keep the structures aligned, and the extra one covers a size that 8
    // does not divide: 100 bytes give 13 elements, or 104 bytes.
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* sessions = reinterpret_cast<platform::IscsiSessionInfoA*>(buffer.data());
    ASSERT_EQ(platform::getIScsiSessionListA(&size, &count, sessions), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(sessions[0].targetName, "iqn.t1");
    EXPECT_EQ(sessions[0].sessionId.adapterSpecific, 2u);
    ASSERT_EQ(sessions[0].connectionCount, 2u);
    EXPECT_STREQ(sessions[0].connections[1].targetAddress, "10.0.0.6");
    EXPECT_EQ(sessions[0].connections[1].targetSocket, 3261);
    EXPECT_EQ(sessions[1].connectionCount, 0u); // a broken session
    // Every text lies inside the caller's buffer.
    const char* end = reinterpret_cast<const char*>(buffer.data()) + size;
    EXPECT_LT(sessions[1].targetName + std::strlen(sessions[1].targetName), end);
}

TEST_F(IscsiInitiatorTest, AStoppedServiceAnswersEveryCallWith1717)
{
    write("initiator.conf", "nodename=iqn.x\nrunning=false\n");
    char name[platform::ISCSI_NAME_BUFFER];
    uint32_t size = 0, count = 0;
    platform::IscsiUniqueSessionId id{1, 2};
    EXPECT_EQ(platform::getIScsiInitiatorNodeNameA(name), platform::ISCSI_RPC_S_UNKNOWN_IF);
    EXPECT_EQ(platform::getIScsiSessionListA(&size, &count, nullptr), platform::ISCSI_RPC_S_UNKNOWN_IF);
    // Session 1-2 does not exist either, yet the stopped service is reported first; the same id
    // gives ISDSC_INVALID_SESSION_ID once the service runs.
    EXPECT_EQ(platform::logoutIScsiTarget(&id), platform::ISCSI_RPC_S_UNKNOWN_IF);
    // Without a running line the service counts as running.
    write("initiator.conf", "nodename=iqn.x\n");
    EXPECT_EQ(platform::getIScsiInitiatorNodeNameA(name), 0u);
    EXPECT_STREQ(name, "iqn.x");
    EXPECT_EQ(platform::logoutIScsiTarget(&id), platform::ISDSC_INVALID_SESSION_ID);
}

} // namespace
