#include "hostagents/filterdriver/src/service/tracked_file_list.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tests/bitmap_store_fixture.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace tracked_file_list_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ebr_testing::kStoreVolume;
using ebr_testing::kStoreVolumeText;

const GUID kOtherVolume{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
const std::wstring kOtherVolumeText = L"01020304-0506-0708-090a-0b0c0d0e0f10";

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// One entry of a value as the driver reads it.
std::vector<uint8_t> entry(uint32_t next, uint64_t fileId, const std::wstring& path, int nameLength = -1)
{
    std::vector<uint8_t> name = platform::toUtf16Le(path);
    const uint16_t length = static_cast<uint16_t>(nameLength < 0 ? name.size() : nameLength);
    std::vector<uint8_t> out(14);
    std::memcpy(out.data(), &next, 4);
    std::memcpy(out.data() + 4, &fileId, 8);
    std::memcpy(out.data() + 12, &length, 2);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

std::vector<uint8_t> header(const GUID& volume, uint32_t count)
{
    std::vector<uint8_t> out{0x18, 0x7c};
    const auto* guid = reinterpret_cast<const uint8_t*>(&volume);
    out.insert(out.end(), guid, guid + 16);
    out.resize(22);
    std::memcpy(out.data() + 18, &count, 4);
    return out;
}

// AddTrackedFile of a change that the list can save: whether the list changed.
bool added(const std::wstring& path, const GUID& volume, uint64_t fileId)
{
    bool changed = false;
    EXPECT_EQ(ebr::AddTrackedFile(path, volume, fileId, changed), 0u);
    return changed;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class TrackedFileListTest : public ebr_testing::BitmapStoreTest {
protected:
    void SetUp() override
    {
        BitmapStoreTest::SetUp();
        ebr::SetLevelMask((1u << ebr::kMessageIndexes) - 1);
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, ebr::kTrackedFileListKey), 0u);
    }
    void TearDown() override
    {
        logged([] { ebr::ShutdownTrackedFileList(); });
        BitmapStoreTest::TearDown();
    }

    uint32_t init()
    {
        return logged([] { return ebr::InitTrackedFileList(); });
    }
    // The registry's value (empty when there is none).
    static std::vector<uint8_t> value(const std::wstring& name)
    {
        platform::RegistryValueData data;
        if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, ebr::kTrackedFileListKey, name,
                                            data) != 0)
            return {};
        EXPECT_EQ(data.type, platform::REG_BINARY);
        return data.data;
    }
    static void setValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data)
    {
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, ebr::kTrackedFileListKey, name,
                                                type, data),
                  0u);
    }
    static std::string listed()
    {
        std::string text;
        for (const ebr::TrackedFile& file : ebr::ListTrackedFiles())
            text += platform::toUtf8(ebr::GuidToString(file.VolumeGuid)) + " " + std::to_string(file.FileId) + " " +
                    platform::toUtf8(file.Path) + "\n";
        return text;
    }
    // A folder of the bitmap root with one file in it.
    void leaveFolder(uint64_t fileId, const std::string& file = "leftover")
    {
        writeFile(fileFolder(fileId) / file, "x");
    }
};

TEST_F(TrackedFileListTest, ValueBytes)
{
    ASSERT_EQ(init(), 0u);
    const std::wstring volumeName = platform::fromUtf8(kStoreVolumeText);
    EXPECT_TRUE(logged([] { return added(L"C:\\data\\b.bin", kStoreVolume, 0x1122334455667788); }));
    EXPECT_TRUE(logged([] { return added(L"C:\\Data\\A.bin", kStoreVolume, 2); }));
    EXPECT_NE(
        log_.find("Started tracking C:\\Data\\A.bin, Volume " + kStoreVolumeText + ", FileId 0x0000000000000002\n"),
        std::string::npos)
        << log_;
    // Signature, GUID in memory order, Count 2; "A.bin" first; its NextEntryOffset 14 + 26; the last 0.
    const std::vector<uint8_t> expected =
        concat({bytes({0x18, 0x7c, 0x0d, 0x0c, 0x0b, 0x0a, 0x11, 0x11, 0x22, 0x22, 0x33,
                       0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x02, 0x00, 0x00, 0x00}),
                bytes({40, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 26, 0}), platform::toUtf16Le(L"C:\\Data\\A.bin"),
                bytes({0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 26, 0}),
                platform::toUtf16Le(L"C:\\data\\b.bin")});
    EXPECT_EQ(value(volumeName), expected);

    // The same FileId again writes nothing at all. A change whose write fails is logged and fails with the
    // registry's error, leaving the value and the list in memory as they were, and saying nothing of tracking.
    platform::setFault("RegSetValueExW", 5);
    log_.clear();
    EXPECT_FALSE(logged([] { return added(L"C:\\data\\b.bin", kStoreVolume, 0x1122334455667788); }));
    EXPECT_EQ(log_, "");
    for (const wchar_t* path : {L"C:\\data\\b.bin", L"C:\\data\\new.bin"}) {
        bool changed = true;
        EXPECT_EQ(logged([&] { return ebr::AddTrackedFile(path, kStoreVolume, 9, changed); }), 5u);
        EXPECT_FALSE(changed);
    }
    EXPECT_NE(log_.find("RegSetValueEx(" + kStoreVolumeText + ") failed: 5\n"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("Started tracking"), std::string::npos) << log_;
    EXPECT_EQ(value(volumeName), expected);
    EXPECT_EQ(listed(),
              kStoreVolumeText + " 2 C:\\Data\\A.bin\n" + kStoreVolumeText + " 1234605616436508552 C:\\data\\b.bin\n");
    // A removal whose write fails keeps the file, in the registry and in memory.
    EXPECT_EQ(logged([] { return ebr::RemoveTrackedFile(L"C:\\data\\b.bin", kStoreVolume); }), 5u);
    EXPECT_EQ(value(volumeName), expected);
    EXPECT_TRUE(ebr::IsFileIdTracked(kStoreVolume, 0x1122334455667788));
    platform::clearFaults();

    // Another FileId rewrites the value; a path differing in letter case is the same entry.
    EXPECT_TRUE(added(L"c:\\DATA\\B.BIN", kStoreVolume, 7));
    std::vector<uint8_t> changed = expected;
    std::memset(changed.data() + 22 + 40 + 4, 0, 8);
    changed[22 + 40 + 4] = 7;
    EXPECT_EQ(value(volumeName), changed);
    GUID volume{};
    uint64_t fileId = 0;
    EXPECT_TRUE(ebr::FindTrackedFile(L"C:\\DATA\\b.bin", volume, fileId));
    EXPECT_EQ(fileId, 7u);
    EXPECT_EQ(std::memcmp(&volume, &kStoreVolume, 16), 0);
    EXPECT_TRUE(ebr::IsFileIdTracked(kStoreVolume, 2));
    EXPECT_FALSE(ebr::IsFileIdTracked(kOtherVolume, 2));

    // Volumes list in GUID byte order.
    EXPECT_TRUE(added(L"D:\\x", kOtherVolume, 5));
    EXPECT_EQ(listed(), platform::toUtf8(kOtherVolumeText) + " 5 D:\\x\n" + kStoreVolumeText + " 2 C:\\Data\\A.bin\n" +
                            kStoreVolumeText + " 7 C:\\data\\b.bin\n");

    // The last file of a volume takes its value and the volume with it.
    EXPECT_EQ(ebr::RemoveTrackedFile(L"c:\\data\\a.bin", kStoreVolume), 0u);
    EXPECT_EQ(value(volumeName).size(), 22u + 14 + 26);
    // Deleting the value fails: the last file stays.
    platform::setFault("RegDeleteValueW", 5);
    EXPECT_EQ(logged([] { return ebr::RemoveTrackedFile(L"C:\\data\\b.bin", kStoreVolume); }), 5u);
    platform::clearFaults();
    EXPECT_EQ(value(volumeName).size(), 22u + 14 + 26);
    EXPECT_TRUE(ebr::IsFileIdTracked(kStoreVolume, 7));
    EXPECT_EQ(ebr::RemoveTrackedFile(L"C:\\data\\b.bin", kStoreVolume), 0u);
    EXPECT_TRUE(value(volumeName).empty());
    EXPECT_EQ(listed(), platform::toUtf8(kOtherVolumeText) + " 5 D:\\x\n");
    EXPECT_EQ(ebr::RemoveTrackedFile(L"C:\\data\\b.bin", kStoreVolume), 0u); // nothing left to remove
}

TEST_F(TrackedFileListTest, Load)
{
    const std::wstring storeName = platform::fromUtf8(kStoreVolumeText);
    // Not taken: a string, and binary values whose names are not GUIDs.
    setValue(storeName, platform::REG_SZ, platform::registryString(L"C:\\text"));
    setValue(L"not a guid", platform::REG_BINARY, concat({header(kStoreVolume, 1), entry(0, 3, L"C:\\n")}));
    setValue(L"g" + storeName.substr(1), platform::REG_BINARY,
             concat({header(kStoreVolume, 1), entry(0, 3, L"C:\\n")}));
    // Named after one volume, holding another: filed under the data's.
    setValue(kOtherVolumeText, platform::REG_BINARY,
             concat({header(kStoreVolume, 2), entry(28, 0, L"C:\\zero"), entry(0, 4, L"C:\\four")}));
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(listed(), kStoreVolumeText + " 4 C:\\four\n" + kStoreVolumeText + " 0 C:\\zero\n");
    EXPECT_NE(log_.find("Loading tracked file list for Volume " + platform::toUtf8(kOtherVolumeText) +
                        ":\n   FileId 0x0000000000000000: C:\\zero\n   FileId 0x0000000000000004: C:\\four\n"),
              std::string::npos)
        << log_;
    GUID volume{};
    uint64_t fileId = 9;
    EXPECT_FALSE(ebr::FindTrackedFile(L"C:\\zero", volume, fileId));
    EXPECT_EQ(fileId, 0u);
    EXPECT_TRUE(ebr::FindTrackedFile(L"c:\\FOUR", volume, fileId));
    EXPECT_EQ(fileId, 4u);
}

TEST_F(TrackedFileListTest, ADamagedValueIsAFailedLoadThatChangesNothing)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::string warning; // "" when the value is sound
    };
    const std::vector<Case> cases = {
        {"sound", concat({header(kStoreVolume, 2), entry(22, 1, L"C:\\a"), entry(0, 2, L"C:\\b")}), ""},
        {"header cut short", bytes({0x18, 0x7c, 1, 2, 3}), "is too short (5 bytes)"},
        {"entry past the data", concat({header(kStoreVolume, 2), entry(22, 1, L"C:\\a"), bytes({0, 0, 0, 0, 2})}),
         "entry 1 of 2 runs past the data"},
        {"name past the data", concat({header(kStoreVolume, 1), entry(0, 1, L"C:\\a", 10)}),
         "entry 0 of 1 runs past the data"},
        {"odd NameLength", concat({header(kStoreVolume, 2), entry(22, 1, L"C:\\a"), entry(0, 2, L"C:\\b", 3)}),
         "entry 1 of 2 has an odd NameLength"},
        {"offset 0 before Count entries",
         concat({header(kStoreVolume, 0xFFFFFFFF), entry(0, 1, L"C:\\a"), entry(0, 2, L"C:\\b")}),
         "entry 0 of 4294967295 is marked the last one"},
        {"offset past the data", concat({header(kStoreVolume, 2), entry(0x7FFFFFFF, 1, L"C:\\a")}),
         "entry 1 of 2 runs past the data"},
    };
    const std::wstring name = platform::fromUtf8(kStoreVolumeText);
    // A sound value of another volume beside it: a damaged one fails the whole load all the same.
    const std::vector<uint8_t> other = concat({header(kOtherVolume, 1), entry(0, 9, L"D:\\x")});
    setValue(kOtherVolumeText, platform::REG_BINARY, other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setValue(name, platform::REG_BINARY, c.data);
        log_.clear();
        if (c.warning.empty()) {
            ASSERT_EQ(init(), 0u);
            EXPECT_EQ(listed(), platform::toUtf8(kOtherVolumeText) + " 9 D:\\x\n" + kStoreVolumeText + " 1 C:\\a\n" +
                                    kStoreVolumeText + " 2 C:\\b\n");
        } else {
            EXPECT_EQ(init(), ebr::kErrorFunctionFailed);
            EXPECT_NE(log_.find(c.warning), std::string::npos) << log_;
            EXPECT_TRUE(ebr::TrackedFileListLoadFailed());
            // Nothing is written back from a part of the list: neither value changes, whatever is started or
            // stopped.
            bool changed = true;
            EXPECT_EQ(logged([&] { return ebr::AddTrackedFile(L"C:\\new", kStoreVolume, 5, changed); }),
                      ebr::kErrorFunctionFailed);
            EXPECT_FALSE(changed);
            EXPECT_EQ(logged([] { return ebr::RemoveTrackedFile(L"D:\\x", kOtherVolume); }), ebr::kErrorFunctionFailed);
            EXPECT_EQ(value(name), c.data);
            EXPECT_EQ(value(kOtherVolumeText), other);
        }
        logged([] { ebr::ShutdownTrackedFileList(); });
    }
}

TEST_F(TrackedFileListTest, NoKey)
{
    platform::setFault("RegOpenKeyExW", 5);
    EXPECT_EQ(init(), 1627u);
    EXPECT_NE(log_.find("RegCreateKey SYSTEM\\CurrentControlSet\\Services\\TalvoroActivityMonitor\\Parameters\\"
                        "TrackedFileList failed: 5\n"),
              std::string::npos)
        << log_;
    platform::clearFaults();
    platform::setFault("RegEnumValueW", 1015);
    log_.clear();
    EXPECT_EQ(init(), 1627u);
    EXPECT_NE(log_.find("RegEnumValue(0) failed: 1015\n"), std::string::npos) << log_;
}

TEST_F(TrackedFileListTest, Cleanup)
{
    const uint64_t tracked = 0x100, untracked = 0x200;
    create(tracked);
    leaveFolder(untracked);
    leaveFolder(0); // names the clean-up never takes
    writeFile(install() / "cbt" / kStoreVolumeText / "short" / "x", "x");
    added(L"C:\\tracked", kStoreVolume, tracked); // before the key is open: memory only
    ASSERT_EQ(init(), 0u);
    // The first pass runs at once.
    ASSERT_TRUE(clock_.awaitWait(60000ms, 1));
    EXPECT_FALSE(fs::exists(fileFolder(untracked)));
    EXPECT_TRUE(fs::exists(fileFolder(tracked)));
    EXPECT_TRUE(fs::exists(fileFolder(0)));

    // A bitmap still mapped stays, the rest of its folder goes; a later pass takes it once it is unmapped.
    auto pinned = ebr::PinBitmapsForFile(kStoreVolume, tracked, ebr::PinFor::Reading);
    ASSERT_EQ(pinned.size(), 1u);
    leaveFolder(tracked, "extra");
    fs::create_directories(fileFolder(tracked) / "sub" / "deeper");
    writeFile(fileFolder(tracked) / "sub" / "deeper" / "f", "x");
    fs::create_directory_symlink(install() / "config", fileFolder(tracked) / "link");
    logged([] { ebr::RemoveTrackedFile(L"C:\\TRACKED", kStoreVolume); });
    ASSERT_TRUE(clock_.awaitWait(60000ms, 2));
    EXPECT_TRUE(fs::exists(fileOf(pinned.front()->BitmapId, tracked)));
    EXPECT_FALSE(fs::exists(fileFolder(tracked) / "extra"));
    EXPECT_FALSE(fs::exists(fileFolder(tracked) / "sub"));
    EXPECT_FALSE(fs::exists(fileFolder(tracked) / "link"));
    EXPECT_TRUE(fs::exists(install() / "config")); // the link went, not what it named
    ebr::UnpinBitmaps(pinned);
    logged([] { ebr::ShutdownBitmapManager(); }); // unmaps it
    clock_.advance(60000ms);
    ASSERT_TRUE(clock_.awaitWait(60000ms, 3));
    EXPECT_FALSE(fs::exists(fileFolder(tracked)));
    EXPECT_TRUE(fs::exists(install() / "cbt" / kStoreVolumeText)); // still holds folders that are not FileIds

    fs::remove_all(fileFolder(0));
    fs::remove_all(install() / "cbt" / kStoreVolumeText / "short");
    leaveFolder(untracked);
    clock_.advance(60000ms);
    ASSERT_TRUE(clock_.awaitWait(60000ms, 4));
    EXPECT_FALSE(fs::exists(install() / "cbt" / kStoreVolumeText)); // left empty, it goes too
}

TEST_F(TrackedFileListTest, StopInPass)
{
    // Enough folders for a pass to take far longer than the stop may.
    for (uint64_t fileId = 1; fileId <= 1500; ++fileId)
        leaveFolder(fileId);
    ebr::SetLevelMask(0);
    ASSERT_EQ(init(), 0u);
    std::this_thread::sleep_for(10ms);
    const auto stopping = std::chrono::steady_clock::now();
    logged([] { ebr::ShutdownTrackedFileList(); });
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_TRUE(fs::exists(install() / "cbt" / kStoreVolumeText)); // the pass ended early
}

} // namespace tracked_file_list_test
