/*
 * Holds the outcome of a step so that one thread can update the figures while another reads them.
 * Each figure is atomic by itself, but no group of them changes as one unit, and the two texts
 * have no lock. Only setErrorCode() ties status and code together; setStatus() and the
 * two-argument constructor accept any pairing.
 */
#include "hostagents/zurozira/session/execution_result.h"

#include "hostagents/zurozira/session/session_log.h"

ExecutionResult::ExecutionResult(int32_t status, int32_t errorCode) : status_(status), errorCode_(errorCode) {}

// Written by hand because std::atomic cannot be copied; the members take their defaults first and
// are then overwritten.
ExecutionResult::ExecutionResult(const ExecutionResult& other) { copyFrom(other); }

ExecutionResult& ExecutionResult::operator=(const ExecutionResult& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

void ExecutionResult::copyFrom(const ExecutionResult& other)
{
    // The fields are copied one after another, so a copy made during a running call may mix older
    // and newer figures. The texts must not change meanwhile. A field added to the class has to be
    // added here too, or copies lose it.
    status_.store(other.status_.load());
    errorCode_.store(other.errorCode_.load());
    progress_.store(other.progress_.load());
    bytesCopied_.store(other.bytesCopied_.load());
    duration_.store(other.duration_.load());
    message_ = other.message_;
    warning_ = other.warning_;
}

bool ExecutionResult::isUnset() const { return status_.load() == kStatusUnset; }

bool ExecutionResult::isSuccess() const { return status_.load() == kStatusSuccess; }

bool ExecutionResult::isFailed() const { return status_.load() == kStatusFailed; }

void ExecutionResult::setStatus(int32_t status) { status_.store(status); }

int32_t ExecutionResult::getStatus() const { return status_.load(); }

int32_t ExecutionResult::getProgress() const { return progress_.load(); }

void ExecutionResult::setProgress(int32_t percentage) { progress_.store(percentage); }

uint64_t ExecutionResult::getBytesCopied() const { return bytesCopied_.load(); }

double ExecutionResult::getDuration() const { return duration_.load(); }

void ExecutionResult::setDataCopied(uint64_t bytes, double duration)
{
    // Two separate stores: a reader in between sees the new byte count with the previous duration.
    bytesCopied_.store(bytes);
    duration_.store(duration);
}

int32_t ExecutionResult::getErrorCode() const { return errorCode_.load(); }

void ExecutionResult::setErrorCode(int32_t code)
{
    // The code is stored before the status, so a reader that sees the failed status set here also
    // finds its code.
    errorCode_.store(code);
    status_.store(code == 0 ? kStatusSuccess : kStatusFailed);
}

std::string& ExecutionResult::getMessage() { return message_; }

void ExecutionResult::setMessage(const std::string& text) { message_ = text; }

void ExecutionResult::addErrorMsg(const std::string& text)
{
    if (text.empty())
        return;
    // Several steps of one job often report the same failure; the appliance shows the message once.
    if (message_.find(text) != std::string::npos) {
        // The test looks for a substring, so "disk" is skipped once the message holds "disk full".
        sessionLog(SessionLogLevel::INFO, "ExecutionResult::addErrorMsg: Skipping repeated error message %s.", text);
        return;
    }
    // Entries are joined by a full stop and a blank; a message that already ends in a full stop (with or without
    // its blank) gets no second one, but the blank is always added.
    if (!message_.empty()) {
        // Adding "B" to "A" or to "A." gives "A. B"; adding it to "A. " gives two blanks before
        // the "B".
        if (!message_.ends_with(". ") && !message_.ends_with('.'))
            message_ += '.';
        message_ += ' ';
    }
    message_ += text;
}

std::string& ExecutionResult::getWarning() { return warning_; }

void ExecutionResult::setWarning(const std::string& text) { warning_ = text; }

void ExecutionResult::addWarning(const std::string& text) { warning_ += text; }

bool ExecutionResult::isVmSnapshotFailureCode(int32_t code) const
{
    return code == kVmSnapshotSharedBusController || code == kVmSnapshotInsufficientDatastoreSpace;
}
