#pragma once
// What the in-band tests on the shadow-copy stand-in share: a host whose E: holds a writer's component (E:\docs,
// every file below it) beside a file of no writer, the disk manager's answers for E:, and the figures the tests
// compare with.
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace docs_writer_host {

inline constexpr const char* kWriter = "Docs Writer";
inline constexpr const char* kComponent = "docs";
// The job's data-path mode in which the appliance's storage already holds the volumes.
inline constexpr int32_t kInBand = 2;

inline void writeFile(const std::filesystem::path& path, size_t bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

// The volumes, the writer and its files under the platform root; E: as the disk manager knows it.
inline void write(const std::filesystem::path& root, disk_testing::RecordingVdsManager& disks)
{
    ASSERT_TRUE(platform::testing::writeVolumeFixture(root));
    ASSERT_TRUE(platform::testing::writeVssWriterFile(
        root, "10-docs",
        "name=Docs Writer\nid={d0c5d0c5-0000-0000-0000-0000000000d1}\n"
        "instance={00000000-0000-0000-0000-0000000000d2}\n"
        "component=docs\nselectable=true\nnotify=true\nfile=E:\\docs\\|*|true\n"));
    writeFile(root / "drives/E/docs/a.dat", 70000);
    writeFile(root / "drives/E/docs/b.dat", 5000);
    writeFile(root / "drives/E/docs/deep/c.dat", 123456);
    writeFile(root / "drives/E/other.dat", 900000);
    // By its letter and by its volume name.
    const std::string e = "E:\\";
    const std::string name = platform::toUtf8(platform::testing::kVolumeE);
    FsProp prop;
    prop.fsType = "NTFS";
    prop.blockSize = 4096;
    for (const std::string& path : {e, name}) {
        disks.volumeMountPoints[path] = {e};
        disks.volumeUuids[path] = name;
        disks.sizes[path] = {uint64_t{10} << 30, uint64_t{1} << 30};
        disks.lunExtents[path] = {};
        disks.fsProps[path] = {prop, e};
        disks.volumesOfFiles[path] = name;
    }
    disks.volumeMetadata[name] =
        "<logicalVolume volName=\"" + name + "\" mountPoint=\"E:\\\" fsType=\"NTFS\" blockSize=\"4096\"/>";
}

// `du -B1 -c` over `find <folder> -type f`: the bytes the files take on disk.
inline uint64_t duOfFiles(const std::filesystem::path& folder)
{
    std::string out;
    EXPECT_TRUE(platform::runSystemTool(
        {"sh", "-c", "find \"$1\" -type f -print0 | du -B1 -c --files0-from=- | tail -n 1 | cut -f1", "sh",
         folder.string()},
        &out));
    return out.empty() ? 0 : std::stoull(out);
}

// The status the agent's provider gives the requestor's snapshot of E:; negative when there is none.
inline int32_t snapshotStatusOfE(const VssRequestor& requestor)
{
    const std::map<std::string, GUID>& snapshots = requestor.getSnapshotIdByVolume();
    const auto found = snapshots.find(platform::toUtf8(platform::testing::kVolumeE));
    platform::VSS_SNAPSHOT_PROP properties;
    if (found == snapshots.end() ||
        TalVssSwProvider::instance()->GetSnapshotProperties(found->second, &properties) != 0)
        return -1;
    return properties.m_eStatus;
}

} // namespace docs_writer_host
