#include "hostagents/velmor/src/rct.h"

#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/qemu_vhdx.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kVhdxMiB;
using hyperv_testing::VhdxTestFile;
constexpr uint64_t kMiB = kVhdxMiB;
const char* const kNs = "root\\virtualization\\v2";
const char* const kReferencePoint = "Microsoft:RP1,VM1";

std::string text(const std::vector<Extent>& extents)
{
    std::string out;
    for (const Extent& e : extents)
        out += "{" + std::to_string(e.offset) + "," + std::to_string(e.length) + "}";
    return out;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RctTest : public ::testing::Test {
public:
    void SetUp() override
    {
        wmi_.emplace("rct");
        c_ = fs::path(wmi_->root()) / "drives" / "C";
        fs::create_directories(c_ / "vms");
        fs::create_directories(c_ / "stage");
        log_.emplace();
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
        TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, LogLevel::DEBUG, true);
        VelmorOptions* o = VelmorOptions::instance();
        o->sourcePath = L"C:\\vms";
        o->targetPath = L"C:\\stage";
        o->dataDirectory = L"C:\\stage\\.talvoro";
        o->fileSet.sourceRoot = canonicalPathKey(o->sourcePath);
        o->fileSet.targetRoot = canonicalPathKey(o->targetPath);
        Rct::instance()->clear();
    }
    void TearDown() override
    {
        Rct::instance()->clear();
        VelmorOptions::release();
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], true);
        log_.reset();
        // Standard error again, as a test that starts the engine's console output expects.
        TalvoroLogger::instance()->closeLog();
        wmi_.reset();
    }

    // The reference point of VM1 with its disks (identifier, RCT id) and the settings that name each disk's newest
    // file (identifier, host resource; an empty resource gives an empty list).
    void writeWmi(const std::vector<std::pair<std::string, std::string>>& disks,
                  const std::vector<std::pair<std::string, std::string>>& settings)
    {
        auto list = [](const std::vector<std::string>& items) {
            std::string out = "[";
            for (size_t i = 0; i < items.size(); ++i)
                out += (i ? ", \"" : "\"") + escaped(items[i]) + "\"";
            return out + "]";
        };
        std::vector<std::string> ids, rctIds;
        for (const auto& [id, rctId] : disks) {
            ids.push_back(id);
            rctIds.push_back(rctId);
        }
        wmi_->writeClass(kNs, "Msvm_VirtualSystemReferencePoint",
                         "class Msvm_VirtualSystemReferencePoint\n"
                         "property InstanceID string key\n"
                         "property VirtualSystemIdentifier string key\n"
                         "property VirtualDiskIdentifiers string[]\n"
                         "property ResilientChangeTrackingIdentifiers string[]\n"
                         "instance\n"
                         "InstanceID = \"Microsoft:RP1\"\n"
                         "VirtualSystemIdentifier = \"VM1\"\n"
                         "VirtualDiskIdentifiers = " +
                             list(ids) + "\nResilientChangeTrackingIdentifiers = " + list(rctIds) + "\n");
        std::string text = "class Msvm_StorageAllocationSettingData\n"
                           "property InstanceID string key\n"
                           "property HostResource string[]\n";
        for (const auto& [id, resource] : settings)
            text += "instance\nInstanceID = \"" + escaped(id) +
                    "\"\nHostResource = " + (resource.empty() ? std::string("[]") : list({resource})) + "\n";
        wmi_->writeClass(kNs, "Msvm_StorageAllocationSettingData", text);
    }
    static std::string escaped(const std::string& value)
    {
        std::string out;
        for (char c : value) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out;
    }

    // A disk in C:\vms (or elsewhere below C:), whose parent, when given, is named relative to it.
    void writeDisk(const std::string& name, const std::string& parent, uint64_t virtualSize = 8 * kMiB,
                   std::map<uint64_t, std::pair<uint64_t, uint64_t>> entries = {})
    {
        VhdxTestFile spec;
        spec.virtualSize = virtualSize;
        spec.entries = std::move(entries);
        if (!parent.empty()) {
            spec.hasParent = true;
            spec.relativePath = L".\\" + std::wstring(parent.begin(), parent.end());
        }
        hyperv_testing::writeVhdxTestFile((c_ / name).string(), spec);
    }

    // D2 -> D1 -> D0 in C:\vms, the newest named by the setting of disk "Microsoft:VM1\disk0".
    void writeChain()
    {
        writeDisk("vms/d0.vhdx", "", 16 * kMiB);
        writeDisk("vms/d1.vhdx", "d0.vhdx", 16 * kMiB);
        writeDisk("vms/d2.vhdx", "d1.vhdx", 16 * kMiB);
        writeWmi({{"Microsoft:VM1\\disk0", "rct:7"}}, {{"Microsoft:VM1\\disk0", "C:\\vms\\d2.vhdx"}});
    }

    void writeDataFile(const std::string& name, const std::string& content)
    {
        fs::create_directories(c_ / "stage" / ".talvoro");
        std::ofstream(c_ / "stage" / ".talvoro" / name, std::ios::binary) << content;
    }
    fs::path dataPath(const std::string& name) const { return c_ / "stage" / ".talvoro" / name; }

    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::optional<core_testing::LogCapture> log_;
    fs::path c_;
    int thresholds_[LogChannel::COUNT] = {};
};

TEST_F(RctTest, EveryListedDiskOfAChainGetsAnEntry)
{
    writeChain();
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    ASSERT_EQ(rct->entries().size(), 3u);
    struct Expected {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* child;
    } expected[] = {
        {L"C:\\vms\\d0.vhdx", L"", L"C:\\vms\\d1.vhdx"},
        {L"C:\\vms\\d1.vhdx", L"C:\\vms\\d0.vhdx", L"C:\\vms\\d2.vhdx"},
        {L"C:\\vms\\d2.vhdx", L"C:\\vms\\d1.vhdx", L""},
    };
    for (const Expected& e : expected) {
        const RctDiskEntry* entry = rct->find(e.path);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->rctId, "rct:7");
        EXPECT_EQ(entry->virtualSize, 16 * kMiB);
        EXPECT_EQ(entry->blockSize, 2 * kMiB);
        EXPECT_EQ(entry->parentPath, e.parent);
        EXPECT_EQ(entry->childPath, e.child);
    }
    EXPECT_EQ(rct->find(L"\\\\?\\c:\\VMS\\D1.vhdx"), rct->find(L"C:\\vms\\d1.vhdx")) << "prefix and case";
    EXPECT_EQ(rct->find(L"C:\\vms\\other.vhdx"), nullptr);
    EXPECT_NE(log_->text().find("RCT: C:\\vms\\d1.vhdx: rct:7"), std::string::npos);

    // A staged file's parent is the staged copy of the source disk's parent.
    EXPECT_EQ(rct->getTargetParentPath(L"C:\\vms\\d2.vhdx"), L"C:\\vms\\d1.vhdx");
    EXPECT_EQ(rct->getTargetParentPath(L"C:\\stage\\d2.vhdx"), L"C:\\stage\\d1.vhdx");
    EXPECT_EQ(rct->getTargetParentPath(L"C:\\stage\\d0.vhdx"), L"");
    EXPECT_EQ(rct->getTargetParentPath(L"C:\\stage\\none.vhdx"), L"");
    EXPECT_EQ(rct->getTargetParentPath(L""), L"");
}

TEST_F(RctTest, DisksThatAreNotSpecifiedAreLeftOut)
{
    writeChain();
    VelmorOptions::instance()->fileSet.addSpecifiedFile(L"C:\\vms\\d0.vhdx");
    VelmorOptions::instance()->fileSet.addSpecifiedFile(L"C:\\vms\\d2.vhdx");
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    ASSERT_EQ(rct->entries().size(), 2u);
    EXPECT_EQ(rct->find(L"C:\\vms\\d1.vhdx"), nullptr);
    EXPECT_EQ(rct->find(L"C:\\vms\\d0.vhdx")->childPath, L"C:\\vms\\d2.vhdx");
    EXPECT_EQ(rct->find(L"C:\\vms\\d2.vhdx")->parentPath, L"C:\\vms\\d1.vhdx");
}

TEST_F(RctTest, TheTableIsSavedAndReadBack)
{
    writeChain();
    writeDisk("vms/other.vhdx", "", 4 * kMiB);
    writeWmi({{"Microsoft:VM1\\disk0", "rct:7"}, {"Microsoft:VM1\\it's", "rct:9"}, {"Microsoft:VM1\\gone", "rct:3"}},
             {{"Microsoft:VM1\\disk0", "C:\\vms\\d2.vhdx"}, {"Microsoft:VM1\\it's", "C:\\vms\\other.vhdx"}});
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    EXPECT_NE(log_->text().find("Unable to find a matching Msvm_StorageAllocationSettingData with InstanceID "
                                "Microsoft:VM1\\\\gone"),
              std::string::npos);
    ASSERT_TRUE(rct->saveRctData());
    EXPECT_EQ(readText(dataPath("rct-data")), "C:\\vms\\d0.vhdx|rct:7|16777216||C:\\vms\\d1.vhdx\n"
                                              "C:\\vms\\d1.vhdx|rct:7|16777216|C:\\vms\\d0.vhdx|C:\\vms\\d2.vhdx\n"
                                              "C:\\vms\\d2.vhdx|rct:7|16777216|C:\\vms\\d1.vhdx|\n"
                                              "C:\\vms\\other.vhdx|rct:9|4194304||\n");
    RctTable previous;
    ASSERT_TRUE(rct->loadPreviousRctData(previous));
    ASSERT_EQ(previous.size(), rct->entries().size());
    for (const auto& [key, entry] : rct->entries()) {
        const RctDiskEntry& back = previous.at(key);
        EXPECT_EQ(back.rctId, entry.rctId);
        EXPECT_EQ(back.virtualSize, entry.virtualSize);
        EXPECT_EQ(back.parentPath, entry.parentPath);
        EXPECT_EQ(back.childPath, entry.childPath);
    }

    // An empty table leaves the saved one as it was.
    rct->clear();
    ASSERT_TRUE(rct->saveRctData());
    EXPECT_NE(readText(dataPath("rct-data")), "");
}

TEST_F(RctTest, PreviousTables)
{
    struct Case {
        const char* name;
        const char* content; // null: no file
        bool loads;
        size_t entries;
    } cases[] = {
        {"no file", nullptr, true, 0},
        {"later line wins", "C:\\a.vhdx|r1|10||\nc:\\A.vhdx|r2|20|C:\\p.vhdx|\n", true, 1},
        {"four fields", "C:\\a.vhdx|r1|10|\n", false, 0},
        {"six fields", "C:\\a|b.vhdx|r1|10||\n", false, 0},
        {"size no number", "C:\\a.vhdx|r1|ten||\n", false, 0},
        {"size negative", "C:\\a.vhdx|r1|-1||\n", false, 0},
        {"size too large", "C:\\a.vhdx|r1|99999999999999999999999||\n", false, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(c_ / "stage" / ".talvoro");
        if (c.content)
            writeDataFile("rct-data", c.content);
        RctTable previous;
        EXPECT_EQ(Rct::instance()->loadPreviousRctData(previous), c.loads) << c.name;
        EXPECT_EQ(previous.size(), c.entries) << c.name;
    }
    RctTable previous;
    writeDataFile("rct-data", "C:\\a.vhdx|r1|10||\nc:\\A.vhdx|r2|20|C:\\p.vhdx|\n");
    ASSERT_TRUE(Rct::instance()->loadPreviousRctData(previous));
    EXPECT_EQ(previous.at(L"C:\\A.VHDX").rctId, "r2");
    EXPECT_EQ(previous.at(L"C:\\A.VHDX").parentPath, L"C:\\p.vhdx");

    // A "rct-data" that exists but cannot be read fails the load.
    fs::remove_all(c_ / "stage" / ".talvoro");
    fs::create_directories(dataPath("rct-data"));
    EXPECT_FALSE(Rct::instance()->loadPreviousRctData(previous));
    EXPECT_NE(log_->text().find("saveRctData: Failed to open C:\\stage\\.talvoro\\rct-data for reading"),
              std::string::npos);
}

TEST_F(RctTest, FailedLoads)
{
    struct Case {
        const char* name;
        std::function<void(RctTest&)> arrange;
        const char* referencePoint;
        const char* message;
    } cases[] = {
        {"no namespace", [](RctTest& t) { fs::remove_all(fs::path(t.wmi_->root()) / "wmi"); }, kReferencePoint,
         "Rct::loadRctIds: Failed to connect to WMI namespace root\\virtualization\\v2"},
        {"no reference point", [](RctTest& t) { t.writeChain(); }, "Microsoft:RP2,VM1",
         "Rct::loadRctIds: Failed to get a WMI instance for "
         "Msvm_VirtualSystemReferencePoint.InstanceID=\"Microsoft:RP2\",VirtualSystemIdentifier=\"VM1\""},
        {"identifier without a comma", [](RctTest& t) { t.writeChain(); }, "Microsoft:RP1",
         "Rct::loadRctIds: Failed to get a WMI instance for Microsoft:RP1"},
        {"lists that do not pair",
         [](RctTest& t) {
             t.writeChain();
             t.wmi_->writeClass(kNs, "Msvm_VirtualSystemReferencePoint",
                                "class Msvm_VirtualSystemReferencePoint\nproperty InstanceID string key\n"
                                "property VirtualSystemIdentifier string key\nproperty VirtualDiskIdentifiers "
                                "string[]\nproperty ResilientChangeTrackingIdentifiers string[]\ninstance\n"
                                "InstanceID = \"Microsoft:RP1\"\nVirtualSystemIdentifier = \"VM1\"\n"
                                "VirtualDiskIdentifiers = [\"a\", \"b\"]\nResilientChangeTrackingIdentifiers = "
                                "[\"r\"]\n");
         },
         kReferencePoint, "lists 2 virtual disks but 1 change tracking identifiers"},
        {"unreadable disk",
         [](RctTest& t) {
             t.writeWmi({{"d", "r"}}, {{"d", "C:\\vms\\missing.vhdx"}});
         },
         kReferencePoint, "Rct::loadRctIds: Unable to open C:\\vms\\missing.vhdx"},
        {"a path that cannot be saved",
         [](RctTest& t) {
             t.writeDisk("vms/a|b.vhdx", "");
             t.writeWmi({{"d", "r"}}, {{"d", "C:\\vms\\a|b.vhdx"}});
         },
         kReferencePoint, "Rct::loadRctIds: The path C:\\vms\\a|b.vhdx holds a character that cannot be saved"},
        {"a chain that loops",
         [](RctTest& t) {
             t.writeDisk("vms/x.vhdx", "y.vhdx");
             t.writeDisk("vms/y.vhdx", "x.vhdx");
             t.writeWmi({{"d", "r"}}, {{"d", "C:\\vms\\x.vhdx"}});
         },
         kReferencePoint, "Rct::loadRctIds: The chain of C:\\vms\\x.vhdx returns to C:\\vms\\x.vhdx"},
        {"a broken previous table",
         [](RctTest& t) {
             t.writeChain();
             t.writeDataFile("rct-data", "C:\\vms\\d0.vhdx|rct:7|16 MiB||\n");
         },
         kReferencePoint, "loadPreviousRctData: Line 1 of C:\\stage\\.talvoro\\rct-data is not valid"},
    };
    for (const Case& c : cases) {
        fs::remove_all(c_ / "stage" / ".talvoro");
        wmi_->addNamespace(kNs);
        c.arrange(*this);
        log_->clear();
        EXPECT_FALSE(Rct::instance()->loadRctIds(c.referencePoint)) << c.name;
        EXPECT_NE(log_->text().find(c.message), std::string::npos) << c.name << "\n" << log_->text();
    }
}

TEST_F(RctTest, VanishedChildrenAddTheirRangesToTheDiskTheyMergedInto)
{
    // D1's child was D2 before; now it is D3. D2's staged copy is still there.
    writeDisk("vms/d0.vhdx", "");
    writeDisk("vms/d1.vhdx", "d0.vhdx");
    writeDisk("vms/d3.vhdx", "d1.vhdx");
    writeDisk("stage/D2.vhdx", "", 8 * kMiB, {{1, {6, 4}}, {3, {6, 5}}});
    writeWmi({{"disk", "rct:8"}}, {{"disk", "C:\\vms\\d3.vhdx"}});
    writeDataFile("rct-data", "C:\\vms\\d0.vhdx|rct:7|8388608||C:\\vms\\d1.vhdx\n"
                              "C:\\vms\\d1.vhdx|rct:7|8388608|C:\\vms\\d0.vhdx|C:\\vms\\D2.vhdx\n"
                              "C:\\vms\\d2.vhdx|rct:7|8388608|C:\\vms\\d1.vhdx|\n");
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    EXPECT_EQ(text(rct->find(L"C:\\vms\\d1.vhdx")->mergeExtents), "{2097152,2097152}{6291456,2097152}");
    EXPECT_EQ(rct->find(L"C:\\vms\\d0.vhdx")->mergeExtents.size(), 0u);
    EXPECT_NE(log_->text().find("The child disk of C:\\vms\\d1.vhdx changed from D2.vhdx to d3.vhdx, all allocated "
                                "ranges in the old child disk will be copied to d1.vhdx"),
              std::string::npos);
    EXPECT_EQ(readText(dataPath("extents-0")), "\\D2.vhdx\n2097152 2097152\n6291456 2097152\n");

    // Without the staged copy the kept file gives the ranges (its first line compared without case); a second
    // copy goes to the next free number.
    fs::remove(dataPath("extents-0"));
    writeDataFile("extents-5", "\\d2.VHDX\n2097152 2097152\n6291456 2097152\n");
    writeDataFile("extents-0", "\\other.vhdx\n0 512\n");
    writeDataFile("extents-1", "\\other.vhdx\n0 512\n");
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    EXPECT_EQ(text(rct->find(L"C:\\vms\\d1.vhdx")->mergeExtents), "{2097152,2097152}{6291456,2097152}");
    EXPECT_TRUE(fs::exists(dataPath("extents-2")));
    fs::remove(c_ / "stage" / "D2.vhdx");
    fs::remove(dataPath("extents-2"));
    log_->clear();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    EXPECT_EQ(text(rct->find(L"C:\\vms\\d1.vhdx")->mergeExtents), "{2097152,2097152}{6291456,2097152}");
    EXPECT_NE(log_->text().find("Loading extents for \\D2.vhdx from C:\\stage\\.talvoro\\extents-5 because the file "
                                "does not exist on the staging disk"),
              std::string::npos);

    // A kept file that holds no extent fails the load rather than lose ranges.
    writeDataFile("extents-5", "\\d2.VHDX\n0 x\n");
    EXPECT_FALSE(rct->loadRctIds(kReferencePoint));
    // Neither a staged copy nor a kept file: the ranges are unknown and the load fails.
    fs::remove(dataPath("extents-5"));
    EXPECT_FALSE(rct->loadRctIds(kReferencePoint));

    // A successful job took the ranges over: the kept files go with the new table.
    ASSERT_TRUE(rct->saveRctData());
    EXPECT_FALSE(fs::exists(dataPath("extents-0")));
    EXPECT_FALSE(fs::exists(dataPath("extents-1")));
    EXPECT_TRUE(fs::exists(dataPath("rct-data")));
}

TEST_F(RctTest, DeletedChildrenAreFollowedDownTheirChain)
{
    // Before: D0 <- D1 <- D2 <- D3; now D1 is the newest, D2 and D3 were merged into it.
    writeDisk("vms/d0.vhdx", "");
    writeDisk("vms/d1.vhdx", "d0.vhdx");
    writeDisk("stage/d2.vhdx", "", 8 * kMiB, {{0, {6, 4}}});
    writeDisk("stage/d3.vhdx", "", 8 * kMiB, {{2, {6, 4}}});
    writeWmi({{"disk", "rct:8"}}, {{"disk", "C:\\vms\\d1.vhdx"}});
    writeDataFile("rct-data", "C:\\vms\\d1.vhdx|r|8388608|C:\\vms\\d0.vhdx|C:\\vms\\d2.vhdx\n"
                              "C:\\vms\\d2.vhdx|r|8388608|C:\\vms\\d1.vhdx|C:\\vms\\d3.vhdx\n"
                              "C:\\vms\\d3.vhdx|r|8388608|C:\\vms\\d2.vhdx|\n");
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    EXPECT_EQ(text(rct->find(L"C:\\vms\\d1.vhdx")->mergeExtents), "{0,2097152}{4194304,2097152}");
    EXPECT_NE(log_->text().find("The child disk of C:\\vms\\d1.vhdx was previously d2.vhdx and has been deleted, all "
                                "allocated ranges in the old child disk will be copied to d1.vhdx"),
              std::string::npos);
    EXPECT_NE(log_->text().find("The child disk of C:\\vms\\d2.vhdx was previously d3.vhdx and has been deleted"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dataPath("extents-1")));
}

TEST_F(RctTest, AllocationDifferencesBetweenSourceAndStagedCopy)
{
    if (!hyperv_testing::haveQemuTools())
        GTEST_SKIP() << "qemu-img and qemu-io are not installed";
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx((c_ / "vms" / "base.vhdx").string(), 8 * kMiB, kMiB,
                                             {{0, 512}, {2 * kMiB, 4096}, {5 * kMiB + 100, 10}}));
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx((c_ / "stage" / "base.vhdx").string(), 8 * kMiB, kMiB,
                                             {{0, 512}, {3 * kMiB, 512}}));
    writeDisk("vms/new.vhdx", "");
    writeWmi({{"a", "r"}, {"b", "r"}}, {{"a", "C:\\vms\\base.vhdx"}, {"b", "C:\\vms\\new.vhdx"}});
    VelmorOptions::instance()->jobName = "Job_12345";
    Rct* rct = Rct::instance();
    ASSERT_TRUE(rct->loadRctIds(kReferencePoint)) << log_->text();
    const RctDiskEntry* entry = rct->find(L"C:\\vms\\base.vhdx");
    EXPECT_EQ(text(entry->sourceAllocated), "{0,1048576}{2097152,1048576}{5242880,1048576}");
    EXPECT_EQ(text(entry->targetAllocated), "{0,1048576}{3145728,1048576}");
    EXPECT_EQ(text(entry->newAllocations), "{2097152,1048576}{5242880,1048576}");
    EXPECT_EQ(text(entry->unmappedBlocks), "{3145728,1048576}");
    // A disk without a staged copy is skipped.
    EXPECT_TRUE(rct->find(L"C:\\vms\\new.vhdx")->newAllocations.empty());
    EXPECT_EQ(readText(dataPath("Job_12345.extents")),
              "========== BEGIN SOURCE ALLOCATED BLOCKS ==========\nC:\\vms\\base.vhdx\n0 1048576\n2097152 1048576\n"
              "5242880 1048576\n========== END SOURCE ALLOCATED BLOCKS ==========\n"
              "========== BEGIN TARGET ALLOCATED BLOCKS ==========\nC:\\stage\\base.vhdx\n0 1048576\n3145728 1048576\n"
              "========== END TARGET ALLOCATED BLOCKS ==========\n"
              "========== BEGIN NEW BLOCK ALLOCATIONS ==========\nC:\\vms\\base.vhdx\n2097152 1048576\n"
              "5242880 1048576\n========== END NEW BLOCK ALLOCATIONS ==========\n"
              "========== BEGIN UNMAPPED BLOCKS ==========\nC:\\vms\\base.vhdx\n3145728 1048576\n"
              "========== END UNMAPPED BLOCKS ==========\n");

    // A staged copy that is no virtual disk fails the load.
    std::ofstream(c_ / "stage" / "base.vhdx", std::ios::trunc) << "damaged";
    log_->clear();
    EXPECT_FALSE(rct->loadRctIds(kReferencePoint));
    EXPECT_NE(log_->text().find("checkForBlockAllocation: Failed to load extents from C:\\stage\\base.vhdx"),
              std::string::npos);
}

TEST_F(RctTest, DumpsGoOnlyToAPlainJobFile)
{
    Rct* rct = Rct::instance();
    VelmorOptions* o = VelmorOptions::instance();
    rct->saveExtentsDump(L"C:\\vms\\a.vhdx", "UNMAPPED BLOCKS", {{0, 1}});
    EXPECT_FALSE(fs::exists(c_ / "stage" / ".talvoro")) << "no job, no dump";
    for (const char* job : {"..\\Job_1", "sub/Job_1", "C:\\Job_1", "Job..1"}) {
        o->jobName = job;
        log_->clear();
        rct->saveExtentsDump(L"C:\\vms\\a.vhdx", "UNMAPPED BLOCKS", {{0, 1}});
        EXPECT_NE(log_->text().find("is not a plain file name"), std::string::npos) << job;
    }
    EXPECT_EQ(fs::recursive_directory_iterator(c_ / "stage") == fs::recursive_directory_iterator(), true);
    EXPECT_FALSE(fs::exists(c_ / "Job_1.extents"));
    o->jobName = "Job_1";
    rct->saveExtentsDump(L"C:\\vms\\a.vhdx", "UNMAPPED BLOCKS", {});
    EXPECT_EQ(readText(dataPath("Job_1.extents")),
              "========== BEGIN UNMAPPED BLOCKS ==========\nC:\\vms\\a.vhdx\n========== END UNMAPPED BLOCKS "
              "==========\n");
}

TEST_F(RctTest, PruningKeepsTheNewestDumps)
{
    auto dump = [&](const std::string& name, uint64_t size) {
        writeDataFile(name, "");
        fs::resize_file(dataPath(name), size);
    };
    for (int job = 1; job <= 35; ++job)
        dump("Job_" + std::to_string(job) + ".extents", kMiB);
    dump("Job_x.extents", kMiB);
    dump("Job_.extents", kMiB);
    dump("other.extents", kMiB);
    Rct::instance()->pruneExtentsDumps();
    for (int job = 1; job <= 35; ++job)
        EXPECT_EQ(fs::exists(dataPath("Job_" + std::to_string(job) + ".extents")), job >= 7) << job;
    for (const char* name : {"Job_x.extents", "Job_.extents", "other.extents"})
        EXPECT_TRUE(fs::exists(dataPath(name))) << name;
    EXPECT_NE(log_->text().find("Removing old extent file C:\\stage\\.talvoro\\Job_6.extents"), std::string::npos);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uint64_t>> dumps;
        std::vector<std::string> kept;
    } cases[] = {
        {"one large dump", {{"Job_5.extents", 200 * kMiB}}, {"Job_5.extents"}},
        {"the size limit",
         {{"Job_9.extents", 60 * kMiB},
          {"job_8.EXTENTS", 30 * kMiB},
          {"Job_7x.extents", 9 * kMiB},
          {"Job_6.extents", 2 * kMiB},
          {"Job_5.extents", 1}},
         {"Job_9.extents", "job_8.EXTENTS", "Job_7x.extents"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(c_ / "stage" / ".talvoro");
        for (const auto& [name, size] : c.dumps)
            dump(name, size);
        Rct::instance()->pruneExtentsDumps();
        size_t left = 0;
        for (const auto& entry : fs::directory_iterator(c_ / "stage" / ".talvoro")) {
            ++left;
            EXPECT_NE(std::find(c.kept.begin(), c.kept.end(), entry.path().filename().string()), c.kept.end())
                << c.name << ": " << entry.path();
        }
        EXPECT_EQ(left, c.kept.size()) << c.name;
    }
}

} // namespace
