#pragma once
// The records of the Oracle restore service: one loaded image of a job, and one instance of a RAC database.
#include <cstdint>
#include <memory>
#include <string>

class RmanBackupOptions;
class OracleBackupMetadata;

// One image whose metadata a job loaded, kept in load order.
struct OracleRestoreImage {
    std::string sid;
    std::string diskgroup; // empty at load
    std::shared_ptr<RmanBackupOptions> options;
    std::shared_ptr<OracleBackupMetadata> backupPiece; // the image's parsed metadata
    bool mounted = false;
};

// One instance of a RAC database: its name and number, and the node it runs on.
struct RACInstance {
    RACInstance(const std::string& name, int32_t number, const std::string& hostName, const std::string& hostAddress)
        : name(name), number(number), hostName(hostName), hostAddress(hostAddress)
    {}

    std::string name;
    int32_t number = 0;
    std::string hostName;
    std::string hostAddress;
};
