#pragma once
// The transaction-log backup files of SQL Server databases: where they are written, how they are named
// ("..._<milliseconds since 1970>.trn") and found again, and which of them a retention rule or a replay to a point
// in time takes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Application;

// A point in time: seconds and microseconds since 1970-01-01 00:00 UTC. The zero value stands for no time.
struct SqlLogTime {
    int64_t seconds = 0;
    int64_t microseconds = 0;

    bool isZero() const { return seconds == 0 && microseconds == 0; }
    int64_t milliseconds() const { return seconds * 1000 + microseconds / 1000; }
};

// The name with each of \ / : * ? " < > | replaced by "_", so that it makes one folder or file name.
std::string sanitizeLogName(const std::string& name);
// The option text of BACKUP LOG: " WITH COMPRESSION", " WITH NO_TRUNCATE" ... then BUFFERCOUNT and MAXTRANSFERSIZE
// (the transfer size counted in 64 KiB units) when above 0, joined by " WITH " or " , ".
std::string logBackupOptionText(bool truncate, bool compress, uint64_t bufferCount, uint64_t maxTransferSize);

// "<folder>\talvoro_<database>_<ms>.trn" in the folder of the database's first file set; empty for an application
// of another writer or one without a file set.
std::string getDefaultLogBackupPath(const std::shared_ptr<Application>& application);
// Creates the file's folder with its missing parents; a failure is logged, and the caller goes on.
void createParentDirectories(const std::string& filePath);
// Appends the database's "talvoro_<database>_*.trn" files in its default folder; with a volume (its mount point),
// only when that folder lies on it.
void getLogBackupFiles(const std::shared_ptr<Application>& application, std::vector<std::string>& files,
                       const std::string& volume);
// Appends the files (never folders) that match the wildcard file part of the pattern, in the file system's order.
void listMatchingFiles(const std::string& pattern, std::vector<std::string>& files);

// The time stamp of a log backup file: the decimal text between its last "_" and its last four characters. False
// (with a warning) for a name that carries none, which every selection passes over.
bool logFileTimeStamp(const std::string& path, int64_t& milliseconds);
// The files stamped from start up to before end, in ascending stamp (equal stamps in listing order), and with
// takeNext the files of the first stamp at or after end too.
std::vector<std::string> selectLogFilesBetween(const std::vector<std::string>& files, const SqlLogTime& start,
                                               const SqlLogTime& end, bool takeNext);
// The files a replay from start to stop needs: those between, and those of the first stamp at or after stop.
std::vector<std::string> selectLogFilesForRestore(const std::vector<std::string>& files, const SqlLogTime& start,
                                                  const SqlLogTime& stop);
// The files stamped before the cut-off (seconds since 1970).
std::vector<std::string> selectLogFilesBefore(const std::vector<std::string>& files, int64_t cutOff);
// As selectLogFilesBefore, less the newest of them, which stays as the base of a later replay; newestKept is its
// stamp in seconds (0 when none was older).
std::vector<std::string> selectLogFilesBeforeKeepingNewest(const std::vector<std::string>& files, int64_t cutOff,
                                                           uint64_t& newestKept);

// The STOPAT text "YYYY-MM-DD hh:mm:ss.mmm" of a point in time for a server in the given time zone: a text of 8
// characters such as "GMT-0530" or "GMT+0100" moves it by that offset and formats it as UTC, as does "GMT"
// unchanged; any other text formats it in this host's local time. Daylight saving adds an hour.
std::string formatStopAtTime(const SqlLogTime& stop, const std::string& timeZone, bool daylightSaving);
