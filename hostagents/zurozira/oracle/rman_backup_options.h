#pragma once
// The settings of the RMAN runs of one job (RmanBackupOptions) and the recovery catalog they may connect to
// (CatalogDBInfo). Plain records, shared through shared pointers between the backup manager, its syncers and every
// RMANProxy of the job, or built smaller by the restore side; no lock of their own (one job uses them at a time).
#include <cstdint>
#include <memory>
#include <string>

// An RMAN recovery catalog: its database (a TNS service), owner and password (clear in memory).
class CatalogDBInfo {
public:
    CatalogDBInfo() = default;
    CatalogDBInfo(std::string database, std::string user, std::string password)
        : database_(std::move(database)), user_(std::move(user)), password_(std::move(password))
    {}

    const std::string& getDatabase() const { return database_; }
    const std::string& getUser() const { return user_; }
    const std::string& getPassword() const { return password_; }
    void setDatabase(const std::string& value) { database_ = value; }
    void setUser(const std::string& value) { user_ = value; }
    void setPassword(const std::string& value) { password_ = value; }

private:
    std::string database_;
    std::string user_;
    std::string password_;
};

class RmanBackupOptions {
public:
    // The restore side's options: no catalog.
    RmanBackupOptions(int32_t channels, std::string destinationFolder, std::string rmanTag, std::string logPath);
    // The backup side's options, with the job's catalog (null for none).
    RmanBackupOptions(int32_t channels, std::string destinationFolder, std::string rmanTag, std::string logPath,
                      std::shared_ptr<CatalogDBInfo> catalogInfo);

    // A catalog is there and names its database.
    bool hasCatalog() const;
    // The catalog's texts when hasCatalog, else "".
    std::string getCatalogDb() const;
    std::string getCatalogUser() const;
    std::string getCatalogPassword() const;
    // skipInaccessibleLogs is "true" in any letter case.
    bool isSkipInaccessibleLogs() const;
    std::string getLogPurgeRetention() const { return logPurgeRetention; }

    // Disk channels of datafile work; job option "numberofchannels".
    int32_t channelCount;
    // The backup destination folder on the staging disk.
    std::string destination;
    // RMAN tag of the image copies.
    std::string tag;
    std::string archiveLogDestination;
    // The RMAN log file handed to the wrapper.
    std::string rmanLogPath;
    std::shared_ptr<CatalogDBInfo> catalog;
    std::string restoreValidate = "false";
    std::string skipInaccessibleLogs = "false";
    bool quorlinLogBackup = false;
    bool doNotUncatalog = false;
    std::string spfilePath;
    std::string wallet;
    // Hours of archive logs kept by log truncation.
    std::string logPurgeRetention;
    // The staging destination is an ASM disk group.
    bool asmDestination = false;
    // How many backups an archive log needs before truncation deletes it.
    std::string logPurgeRetentionNum;
    bool crosscheckArchivelog = false;
    bool crosscheckBackupOfArchivelog = false;
    bool compressedBackupset = false;
    // Folder of the control-file and parameter-file copies; empty: destination.
    std::string parameterFileFolder;
    // Below 1: one file per backup set.
    int32_t filesPerSet = 0;
    // Disk channels of archive-log work; the backup manager sets it, the restore side never reads it.
    int32_t archiveChannelCount = 2;
    uint64_t logBackupRetentionDays = 7;
    // Ends of the previous database and log backups, milliseconds since 1970.
    uint64_t prevDbEndPit = 0;
    uint64_t prevLogEndPit = 0;
    bool archiveLogBackupsPresent = true;
    bool crosscheckBackupOfArchivelogDaily = false;
    // Option "archivebackuptime": the archive logs not backed up since then.
    std::string archiveBackupTime;
    // The staging ASM diskgroup of the datafile sync (without "+").
    std::string diskgroup;
    // Set by the in-band unfreeze once the destination is the application's touch folder.
    bool inbandUnfreeze = false;
};
