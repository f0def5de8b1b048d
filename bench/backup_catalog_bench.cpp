// The two costs of the "backup-finish" reply, measured apart:
//   zur-backup-catalog-bench checksum <Linux path of a file>
//       the configuration-file checksum of the whole file; prints "<seconds> <bytes> <checksum> <peak KiB>"
//   zur-backup-catalog-bench catalog <sets> <volumes per set> <items> <output file>
//       builds the catalog of a job with that many volume sets, staging and live volumes per set and backup items
//       (every item an entity of one staging volume of every set), writes it to the file and prints
//       "<seconds> <bytes> <peak KiB>"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/backup_catalog.h"
#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"
#include "hostagents/zurozira/jobs/backup/testing/catalog_job_parts.h"
#include "hostagents/zurozira/model/host.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class BenchHost : public Host {
public:
    std::string getHostName() const override { return "bench-host"; }
    std::string getTimeZone() const override { return "GMT"; }
};

std::string itemName(int item) { return "db" + std::to_string(item); }

// Set s: volume v of the staging group holds the items whose number modulo the volume count is v; the live
// volume v is received by staging volume v through its logical volume's mount point.
std::string volumeSetDocument(int set, int volumes, int items)
{
    std::string staging;
    std::string live;
    for (int v = 0; v < volumes; ++v) {
        const std::string uuid = "stg-" + std::to_string(set) + "-" + std::to_string(v);
        std::string entities;
        for (int i = v; i < items; i += volumes)
            entities += "<entity entityName=\"" + itemName(i) + "\" entityPath=\"C:\\data\\" + itemName(i) +
                        "\" entityType=\"SQL\"/>";
        staging += "<stagingVolume extendfs=\"false\" freespace=\"1048576\" mkfs=\"false\" uuid=\"" + uuid +
                   "\"><protectableEntities>" + entities + "</protectableEntities><recoverableEntities>" + entities +
                   "</recoverableEntities><logicalVolume volName=\"S" + std::to_string(v) + "\" mountPoint=\"" + uuid +
                   "\"/></stagingVolume>";
        live += "<liveVolume uuid=\"live-" + std::to_string(set) + "-" + std::to_string(v) +
                "\"><logicalVolume volName=\"L" + std::to_string(v) + "\" fsType=\"NTFS\" mountPoint=\"" + uuid +
                "\"><hostObject uniqueId=\"lun-" + std::to_string(v) +
                "\" volumeLength=\"1073741824\" volumeStartOffset=\"1048576\"/></logicalVolume></liveVolume>";
    }
    return "<volumeSet uuid=\"set-" + std::to_string(set) + "\"><stagingVolumeGroup>" + staging +
           "</stagingVolumeGroup><liveVolumeGroup>" + live + "</liveVolumeGroup></volumeSet>";
}

int checksum(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::perror(path);
        return 2;
    }
    const platform::HANDLE handle = platform::streamHandle(file);
    uint64_t size = 0;
    if (!platform::getFileSizeEx(handle, size)) {
        std::fprintf(stderr, "cannot size %s\n", path);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    uint32_t sum = 0;
    if (ConfigFileChecksum::ofFile(handle, size, sum) != 0) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::printf("%.6f %llu %u %ld\n", secondsSince(start), static_cast<unsigned long long>(size), sum, peakKiB());
    std::fclose(file);
    return 0;
}

int catalog(int sets, int volumes, int items, const char* output)
{
    BackupCatalog::Job job;
    job.dataMovementMode = 2;
    job.consistencyTime = "2026-12-14 09:30:05";
    for (int s = 0; s < sets; ++s)
        job.volumeSets.push_back(std::make_shared<backup_testing::DocumentVolumeSet>(
            "set-" + std::to_string(s), volumeSetDocument(s, volumes, items)));
    for (int i = 0; i < items; ++i) {
        BackupItem item;
        item.setName(itemName(i));
        item.setPath("C:\\data\\" + itemName(i));
        item.setType("SQL");
        job.backupItems.push_back(item);
    }
    ConfigFileTable files;
    BenchHost host;
    const auto start = std::chrono::steady_clock::now();
    XmlCommand element("hostObjectMetadata");
    if (BackupCatalog::build(element, host, job, files) != 0) {
        std::fprintf(stderr, "the catalog failed\n");
        return 2;
    }
    const std::string text = element.toXml(false);
    const double seconds = secondsSince(start);
    std::FILE* out = std::fopen(output, "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        std::perror(output);
        return 2;
    }
    std::fclose(out);
    std::printf("%.6f %zu %ld\n", seconds, text.size(), peakKiB());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "checksum")
        return checksum(argv[2]);
    if (argc == 6 && std::string(argv[1]) == "catalog")
        return catalog(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr, "usage: %s checksum <file> | catalog <sets> <volumes> <items> <output>\n", argv[0]);
    return 2;
}
