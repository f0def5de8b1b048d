/*
 * Builds dynamic and basic disks from image files and side records under a temporary platform
 * root, then checks how the disk service groups them into packs. Control runs from provider to
 * pack to disk: a test picks a provider, asks it for packs, and reads properties or calls an
 * operation on what comes back. The side records are input and output at once, since a migration
 * rewrites them and the tests read them back as text. The root's environment variable has to be
 * set before the service is queried, so SetUp does that first.
 */
#include "hostagents/platform/vds_foreign_packs.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/vds_objects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

using platform::testing::kMiB;

class VdsForeignPacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side in separate roots, and the
        // removal that follows clears anything left under the same name.
        root_ = (fs::temp_directory_path() / ("zur-vdspacks-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // Two tests end with a fault still set; without this a later test in the same process
        // would meet it.
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // A dynamic disk (a logical-disk-manager partition) with the side record given.
    void dynamicDisk(uint32_t n, const std::string& record)
    {
        // The fourth argument differs for each disk, 0x100 for disk 0 up to 0x103 for disk 3, so
        // no two images share it.
        platform::testing::writeMbrDisk(root_, n, 32 * kMiB, 0x100 + n, {{0x42, 2048, 4096}});
        platform::testing::writeSideRecord(root_, n, record);
    }
    // Chooses by the VDS_PF_DYNAMIC flag, not by position, and returns null when no provider
    // carries it.
    std::shared_ptr<VdsSwProvider> dynamicProvider()
    {
        std::vector<std::shared_ptr<VdsSwProvider>> providers;
        EXPECT_EQ(vdsQueryProviders(providers), S_OK);
        for (const auto& provider : providers) {
            VdsProviderProp prop;
            provider->getProperties(prop);
            if (prop.flags & VDS_PF_DYNAMIC)
                return provider;
        }
        return nullptr;
    }
    std::vector<VdsPackProp> packProps(VdsSwProvider& provider)
    {
        std::vector<std::shared_ptr<VdsPack>> packs;
        EXPECT_EQ(provider.queryPacks(packs), S_OK);
        std::vector<VdsPackProp> props;
        for (const auto& pack : packs) {
            // The element is added first so that getProperties can fill it in place; the result
            // keeps the order of queryPacks, which the tests index into.
            props.emplace_back();
            EXPECT_EQ(pack->getProperties(props.back()), S_OK);
        }
        return props;
    }
    std::shared_ptr<VdsPack> packOfDisk(uint32_t n)
    {
        // The id is put together by hand: bytes 0 and 1 are 0xD1 and 0x5D, byte 12 is the disk
        // number, and the rest stay zero. It has to match the ids the service gives its disks, and
        // one byte for the number limits n to 255.
        VdsId id{};
        id[0] = 0xD1;
        id[1] = 0x5D;
        id[12] = static_cast<uint8_t>(n);
        std::shared_ptr<VdsDisk> disk;
        EXPECT_EQ(vdsGetObject(id, VDS_OT_DISK, &disk, nullptr), S_OK);
        std::shared_ptr<VdsPack> pack;
        EXPECT_EQ(disk->getPack(pack), S_OK);
        return pack;
    }
    // Reads the stored file itself, so a test sees what was really written and not what an object
    // reports. A file that cannot be opened reads as an empty string.
    std::string record(uint32_t n)
    {
        std::ifstream in(root_ + "/disks/" + std::to_string(n) + ".conf");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string root_;
};

// The foreign packs come back by name, not by disk number: disks 1, 2 and 3 are zeta, alpha and
// beta, yet the order is alpha, beta, zeta. Disk 0 has no foreignpack key and so falls into the
// host's own pack.
TEST_F(VdsForeignPacksTest, ForeignPacksShowTheirStateAfterTheHostsOwnPack)
{
    dynamicDisk(0, "");
    dynamicDisk(1, "foreignpack=zeta\n");
    dynamicDisk(2, "foreignpack=alpha\nforeignpackstate=policy\n");
    dynamicDisk(3, "foreignpack=beta\nforeignpackstate=offline\n");
    std::vector<VdsPackProp> props = packProps(*dynamicProvider());
    ASSERT_EQ(props.size(), 4u);
    // The state key decides the pair of status and flags: policy gives an online pack with the
    // policy flag, offline an offline pack without flags, and no key an offline pack flagged as
    // foreign.
    struct Expected {
        std::wstring name;
        uint32_t status;
        uint32_t flags;
    } expected[] = {{L"Dynamic pack", VDS_PS_ONLINE, 0},
                    {L"alpha", VDS_PS_ONLINE, VDS_PKF_POLICY},
                    {L"beta", VDS_PS_OFFLINE, 0},
                    {L"zeta", VDS_PS_OFFLINE, VDS_PKF_FOREIGN}};
    // The size assertion above keeps i within the four expected rows, and the streamed i names the
    // row that failed.
    for (size_t i = 0; i < props.size(); ++i) {
        EXPECT_EQ(props[i].name, expected[i].name) << i;
        EXPECT_EQ(props[i].status, expected[i].status) << i;
        EXPECT_EQ(props[i].flags, expected[i].flags) << i;
    }
    // Each disk's pack is the one it belongs to, and lists only its own disks.
    VdsPackProp prop;
    ASSERT_EQ(packOfDisk(1)->getProperties(prop), S_OK);
    EXPECT_EQ(prop.name, L"zeta");
    std::vector<std::shared_ptr<VdsDisk>> disks;
    ASSERT_EQ(packOfDisk(0)->queryDisks(disks), S_OK);
    ASSERT_EQ(disks.size(), 1u);
    VdsDiskProp diskProp;
    disks[0]->getProperties(diskProp);
    EXPECT_EQ(diskProp.name, L"\\\\?\\PhysicalDrive0");
}

// One foreign pack holds three disks: disk 1 moves, disk 2 is scripted to fail, and disk 3 moves
// but asks for a reboot.
TEST_F(VdsForeignPacksTest, MigrateDisksMovesAllButTheScriptedFailuresAndSaysWhenARebootIsNeeded)
{
    dynamicDisk(0, "");
    dynamicDisk(1, "foreignpack=other\n");
    dynamicDisk(2, "foreignpack=other\nmigrateresult=80042413\n");
    dynamicDisk(3, "foreignpack=other\nmigratereboot=true\n");
    std::shared_ptr<VdsPack> source = packOfDisk(1);
    std::vector<std::shared_ptr<VdsDisk>> members;
    ASSERT_EQ(source->queryDisks(members), S_OK);
    std::vector<VdsId> ids;
    for (const auto& disk : members) {
        VdsDiskProp prop;
        disk->getProperties(prop);
        ids.push_back(prop.id);
    }
    // The ids stand for disks 1, 2 and 3 in that order, which is what lets results[1] below be
    // read as disk 2.
    ASSERT_EQ(ids.size(), 3u);
    VdsPackProp target;
    packOfDisk(0)->getProperties(target);

    std::vector<HRESULT> results;
    bool reboot = false;
    ASSERT_EQ(source->migrateDisks(ids, target.id, true, true, results, reboot), S_OK); // a query moves nothing
    EXPECT_NE(record(1).find("foreignpack=other"), std::string::npos);

    // This is a disk's id, so it names no pack that could be the target.
    VdsId wrongTarget = ids[0];
    EXPECT_EQ(source->migrateDisks(ids, wrongTarget, true, false, results, reboot), VDS_E_OBJECT_NOT_FOUND);
    std::vector<HRESULT> none;
    EXPECT_EQ(packOfDisk(0)->migrateDisks(ids, target.id, true, false, none, reboot), VDS_E_NOT_SUPPORTED);

    // The call as a whole succeeds although one disk fails; that disk's error appears only in its
    // own result, with the record's 80042413 read as hexadecimal.
    ASSERT_EQ(source->migrateDisks(ids, target.id, true, false, results, reboot), S_OK);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], static_cast<HRESULT>(0x80042413));
    EXPECT_EQ(results[2], S_OK);
    EXPECT_TRUE(reboot);
    // A disk that moved loses its foreignpack key, while the failed one keeps it. The host's pack
    // then holds disks 0, 1 and 3.
    EXPECT_EQ(record(1).find("foreignpack"), std::string::npos);
    EXPECT_NE(record(2).find("foreignpack=other"), std::string::npos);
    std::vector<std::shared_ptr<VdsDisk>> hostDisks;
    ASSERT_EQ(packOfDisk(0)->queryDisks(hostDisks), S_OK);
    EXPECT_EQ(hostDisks.size(), 3u);

    // A fault fails the whole call, so its code is the return value and not an entry in results.
    setFault("MigrateDisks", 0x80042444);
    EXPECT_EQ(source->migrateDisks(ids, target.id, true, false, results, reboot), static_cast<HRESULT>(0x80042444));
}

// With only a foreign disk there is no host pack at first; the created one is listed ahead of the
// foreign pack, and has no disk of its own.
TEST_F(VdsForeignPacksTest, CreatePackMakesTheHostsDynamicPackOnce)
{
    dynamicDisk(1, "foreignpack=other\n");
    std::shared_ptr<VdsSwProvider> provider = dynamicProvider();
    EXPECT_EQ(packProps(*provider).size(), 1u); // the foreign pack alone
    std::shared_ptr<VdsPack> created;
    ASSERT_EQ(provider->createPack(created), S_OK);
    VdsPackProp prop;
    ASSERT_EQ(created->getProperties(prop), S_OK);
    EXPECT_EQ(prop.status, VDS_PS_ONLINE);
    std::vector<VdsPackProp> props = packProps(*provider);
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].id, prop.id);

    std::vector<std::shared_ptr<VdsSwProvider>> providers;
    vdsQueryProviders(providers);
    EXPECT_EQ(providers[0]->createPack(created), VDS_E_NOT_SUPPORTED); // the basic provider makes none
    setFault("CreatePack", 5);
    EXPECT_EQ(provider->createPack(created), 5);
}

TEST_F(VdsForeignPacksTest, OnlineOfAnOnlineDiskAndPacksOfUninitialisedDisks)
{
    platform::testing::writeMbrDisk(root_, 0, 32 * kMiB, 1, {{0x07, 2048, 4096}});
    platform::testing::writeSideRecord(root_, 0, "online=false\n");
    // An empty file stretched to 32 MiB reads as zeros, so it has no partition table and counts as
    // an uninitialised disk.
    std::ofstream(root_ + "/disks/1.img").close();
    fs::resize_file(root_ + "/disks/1.img", 32 * kMiB);
    std::vector<std::shared_ptr<VdsDisk>> raw;
    ASSERT_EQ(vdsQueryUnallocatedDisks(raw), S_OK);
    ASSERT_EQ(raw.size(), 1u);
    std::shared_ptr<VdsPack> pack;
    EXPECT_EQ(raw[0]->getPack(pack), VDS_E_DISK_NOT_INITIALIZED);

    std::vector<std::shared_ptr<VdsPack>> packs;
    std::vector<std::shared_ptr<VdsSwProvider>> providers;
    vdsQueryProviders(providers);
    providers[0]->queryPacks(packs);
    std::vector<std::shared_ptr<VdsDisk>> disks;
    ASSERT_EQ(packs.at(0)->queryDisks(disks), S_OK);
    // The first call changes the state that the record's online=false had set, so the same call
    // repeated finds nothing to bring online.
    EXPECT_EQ(disks.at(0)->online(), S_OK);
    EXPECT_EQ(disks.at(0)->online(), VDS_E_DISK_NOT_OFFLINE);

    // IVdsDiskOnline came with Windows 6.1.
    EXPECT_EQ(disks.at(0)->queryDiskOnline(), S_OK);
    // The temporary stream closes at the end of the statement, so the version is on disk before
    // the next query. The same disk object then answers differently, which shows the version is
    // not fixed when the object is made.
    std::ofstream(root_ + "/os_version.txt") << "Major=6\nMinor=0\n";
    EXPECT_EQ(disks.at(0)->queryDiskOnline(), E_NOINTERFACE);
}

} // namespace
