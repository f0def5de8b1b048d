#pragma once
// The log-management options of a job, read from its policy options: whether log management is on, which kind it
// is ("db" or "log") and how large the log staging disk is. The VSS backup service asks it whether a job backs up
// SQL Server transaction logs.
#include <cstdint>
#include <string>

class QuorlinProcessor {
public:
    explicit QuorlinProcessor(std::string policyOptions) : policyOptions_(std::move(policyOptions)) {}
    virtual ~QuorlinProcessor() = default;

    // Reads the options; until then the processor is off, of no type and sizes nothing.
    virtual void initialize();
    // The option "quorlin" is exactly "true".
    virtual bool isEnabled() const { return enabled_; }
    // The option "quorlintype" as given ("db", "log" ...).
    virtual std::string getType() const { return type_; }
    // "logstagingdisksize" (whole GiB) in bytes; 0 when absent, not a number (no leading digits), negative, or too
    // large for 64 bits, each of the last three logged at WARN with the option's name.
    virtual uint64_t getLogStagingDiskSize() const { return logStagingDiskSize_; }

private:
    std::string policyOptions_;
    bool enabled_ = false;
    std::string type_;
    uint64_t logStagingDiskSize_ = 0;
};

// The GiB count that an option's text starts with (its leading decimal digits: "50GB" is 50), and that many GiB in
// bytes. False, both untouched, when the text is empty; also false, logged at WARN naming the option, when it
// holds no leading digits, is negative or does not fit in 64 bits (as a count or in bytes).
bool gibibytesOption(const std::string& optionName, const std::string& text, uint64_t& count, uint64_t& bytes);
// The leading decimal digits of an option's text as an unsigned 64-bit number; false (WARN naming the option) when
// the text is not empty but holds no such number, is negative or overflows; false without a line when empty.
bool unsignedOption(const std::string& optionName, const std::string& text, uint64_t& value);
