#pragma once
// The log-management options of a job, read from its policy options: whether log management is on, which kind it
// is ("db" or "log"), how large the log staging disk is, how long logs are kept and the sizing figures of the log
// staging disk; and the job's log sequences and previous backup times, which the Oracle form and the job set. The
// VSS backup service asks it whether a job backs up SQL Server transaction logs.
#include "hostagents/zurozira/model/log_seq.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QuorlinProcessor {
public:
    explicit QuorlinProcessor(std::string policyOptions) : policyOptions_(std::move(policyOptions)) {}
    virtual ~QuorlinProcessor() = default;

    // Reads the options text. Each setting changes only when its option is present, so running it again after
    // setOptions keeps what the new text does not name. Only a log staging size that is no usable GiB count (which
    // then reads 0) and a purge retention past 32 bits of minutes (kept) are logged; a figure that does not convert
    // stays as it was without a line. Until the first run the processor is off, of no type and sizes nothing.
    virtual void init();
    // The option "quorlin" is exactly "true".
    virtual bool isEnabled() const { return enabled_; }
    // "daronly" is exactly "true".
    virtual bool isDarOnly() const { return darOnly_; }
    // An alternate location is set and no log staging disk is sized.
    virtual bool useAlternateLocation() const { return useAlternateLocation_; }
    // "logpurgeretention" (read as atoi reads it) in minutes: times 1440 with "logpurgeretentunit" exactly "day",
    // else times 60 (both needed).
    virtual int32_t getLogPurgeRetention() const { return retainMinutes_; }
    // "logstagingdisksize" (whole GiB) in bytes; 0 when absent, not a number (no leading digits), negative, or too
    // large for 64 bits, each of the last three logged at WARN with the option's name.
    virtual uint64_t getLogStagingDiskSize() const { return logStagingDiskSize_; }
    // "logalterloc".
    virtual std::string getLogAlterLocation() const { return alterLocation_; }
    // The option "quorlintype" as given ("db", "log" ...).
    virtual std::string getLogType() const { return type_; }
    virtual void setLogStagingDiskSize(uint64_t bytes) { logStagingDiskSize_ = bytes; }
    virtual void setLogAlterLocation(const std::string& value) { alterLocation_ = value; }
    virtual void setLogType(const std::string& value) { type_ = value; }
    virtual void setLogPurgeRetention(int32_t value) { retainMinutes_ = value; }
    virtual void setDarOnly(bool value) { darOnly_ = value; }
    virtual void setEnabled(bool value) { enabled_ = value; }
    virtual void setOptions(const std::string& value) { policyOptions_ = value; }
    virtual std::string getOptions() const { return policyOptions_; }
    virtual void addLogSequence(std::shared_ptr<LogSeq> sequence) { logSequences_.push_back(std::move(sequence)); }
    virtual void setLogSizeBuffer(uint64_t days) { logSizeBuffer_ = days; }
    virtual void setLogResizePercent(uint64_t value) { logResizePercent_ = value; }
    virtual void setChangeRate(uint64_t value) { changeRate_ = value; }
    virtual void setLogBackupRetention(uint64_t days) { logBackupRetention_ = days; }
    virtual void setLogModel(int32_t value) { logModel_ = value; }
    virtual uint64_t getLogSizeBuffer() const { return logSizeBuffer_; }
    virtual uint64_t getLogResizePercent() const { return logResizePercent_; }
    virtual uint64_t getChangeRate() const { return changeRate_; }
    // "logbackupretention" in days as stored: "-1" is 2^64 - 1 (the syncers bound it where they use it).
    virtual uint64_t getLogBackupRetention() const { return logBackupRetention_; }
    virtual int32_t getLogModel() const { return logModel_; }
    virtual void setPrevDbBeginPit(uint64_t value) { prevDbBeginPit_ = value; }
    virtual void setPrevDbEndPit(uint64_t value) { prevDbEndPit_ = value; }
    virtual void setPrevLogBeginPit(uint64_t value) { prevLogBeginPit_ = value; }
    virtual void setPrevLogEndPit(uint64_t value) { prevLogEndPit_ = value; }
    virtual uint64_t getPrevDbBeginPit() const { return prevDbBeginPit_; }
    virtual uint64_t getPrevDbEndPit() const { return prevDbEndPit_; }
    virtual uint64_t getPrevLogBeginPit() const { return prevLogBeginPit_; }
    virtual uint64_t getPrevLogEndPit() const { return prevLogEndPit_; }

    std::vector<std::shared_ptr<LogSeq>>& getLogSequences() { return logSequences_; }

private:
    void readRetainMinutes();

    std::string policyOptions_;
    bool enabled_ = false;
    bool darOnly_ = false;
    bool useAlternateLocation_ = false;
    int32_t retainMinutes_ = 0;
    std::string type_;
    uint64_t logStagingDiskSize_ = 0;
    std::string alterLocation_;
    std::vector<std::shared_ptr<LogSeq>> logSequences_;
    uint64_t logSizeBuffer_ = 2;
    uint64_t logResizePercent_ = 0;
    uint64_t changeRate_ = 0;
    uint64_t logBackupRetention_ = 0;
    int32_t logModel_ = 0;
    uint64_t prevDbBeginPit_ = 0;
    uint64_t prevDbEndPit_ = 0;
    uint64_t prevLogBeginPit_ = 0;
    uint64_t prevLogEndPit_ = 0;
};

// The GiB count that an option's text starts with (its leading decimal digits: "50GB" is 50), and that many GiB in
// bytes. False, both untouched, when the text is empty; also false, logged at WARN naming the option, when it
// holds no leading digits, is negative or does not fit in 64 bits (as a count or in bytes).
bool gibibytesOption(const std::string& optionName, const std::string& text, uint64_t& count, uint64_t& bytes);
// The leading decimal digits of an option's text as an unsigned 64-bit number; false (WARN naming the option) when
// the text is not empty but holds no such number, is negative or overflows; false without a line when empty.
bool unsignedOption(const std::string& optionName, const std::string& text, uint64_t& value);
