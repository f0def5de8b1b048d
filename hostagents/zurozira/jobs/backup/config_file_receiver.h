#pragma once
// Receives the configuration files that a backup-start request announces (the previous catalog among them): each
// arrives as one message right after the request, is checked against its announced length and checksum, and is
// kept in the job's folder under tmpdata, open, for the job to read.
#include "hostagents/zurozira/jobs/backup/records/config_file_table.h"

#include <cstdint>
#include <string>
#include <vector>

class Messenger;

// One announced configuration file.
struct ConfigFileEntry {
    std::string fileName;
    int64_t size = 0;
    // 0: not checked.
    uint32_t checksum = 0;
    uint32_t sequenceNumber = 0;
};

class ConfigFileReceiver {
public:
    static constexpr int kReceiveTimeoutSeconds = 30;
    static constexpr int32_t kErrorReceive = 5033;
    static constexpr int32_t kErrorSizeMismatch = 5034;
    static constexpr int32_t kErrorChecksumMismatch = 5035;
    static constexpr int32_t kErrorSave = 5036;
    static constexpr int32_t kErrorCreate = 5191;

    // The files go to tmpdata\<jobName>\<file name>.
    ConfigFileReceiver(Messenger* messenger, const std::string& jobName);

    // Receives the files in the order of their sequence numbers (equal numbers in the order announced) and adds
    // each one saved to `files`. 0, or the code of the first failure, at which it stops: a file that failed is
    // not kept. A job or file name that is not one plain name is refused with kErrorCreate before anything is
    // written.
    int receive(std::vector<ConfigFileEntry> entries, ConfigFileTable& files);
    // One file: received, checked and saved as `receive` does each; 0 or the code of the failure.
    int receiveFile(const ConfigFileEntry& entry, ConfigFileTable& files);
    // Reads and drops the contents of `count` announced files that are not taken (their request refused, a file
    // before them failed), waiting for each as receiveFile does: contents left unread on the link when the job
    // closes it reset the link under the job's reply. Stops at the first that does not come; the number read.
    size_t skipFiles(size_t count);
    // The copy of an earlier receive still in the job's folder (after a reboot nothing is sent again), opened for
    // reading without any check of its length or checksum. False when it is not there, or is not a plain file of
    // the folder (a link is never followed).
    bool reopen(const ConfigFileEntry& entry, ConfigFileTable& files);
    // Closes and removes the files this receiver saved (taking them out of `files`), and the job's folder when it
    // made it and it is empty now: what a request that is refused, or a job that has ended, leaves behind.
    void discard(ConfigFileTable& files);

private:
    // The job's folder, made private to the agent; false when it cannot be had.
    bool prepareJobFolder();

    Messenger* messenger_;
    std::string jobName_;
    std::string jobFolder_;
    bool madeJobFolder_ = false;
    bool folderReady_ = false;
    std::vector<std::string> savedNames_;
};
