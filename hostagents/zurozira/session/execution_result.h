#pragma once
// The outcome of one job step or one queued connector call: status, error code, the figures of a running copy,
// and the error and warning texts that go back to the appliance.
//
// While a queued call runs, the service thread writes the result that the waiting session thread polls. The waiting
// side reads only the code and the copy figures, so those (and the status) are atomics; the texts belong to
// whichever thread holds the result once the call has finished.
#include <atomic>
#include <cstdint>
#include <string>

class ExecutionResult {
public:
    static constexpr int32_t kStatusUnset = 0;
    static constexpr int32_t kStatusSuccess = -1;
    static constexpr int32_t kStatusFailed = 1;

    // The appliance's codes for a VM snapshot that failed on a shared bus controller or a full datastore.
    static constexpr int32_t kVmSnapshotSharedBusController = 1095;
    static constexpr int32_t kVmSnapshotInsufficientDatastoreSpace = 1096;

    ExecutionResult() = default;
    ExecutionResult(int32_t status, int32_t errorCode);
    ExecutionResult(const ExecutionResult& other);
    ExecutionResult& operator=(const ExecutionResult& other);
    virtual ~ExecutionResult() = default;

    // Copies all seven fields.
    void copyFrom(const ExecutionResult& other);

    virtual bool isUnset() const;
    virtual bool isSuccess() const;
    virtual bool isFailed() const;
    // Stores the status only.
    virtual void setStatus(int32_t status);
    virtual int32_t getStatus() const;
    virtual int32_t getProgress() const;
    virtual void setProgress(int32_t percentage);
    virtual uint64_t getBytesCopied() const;
    virtual double getDuration() const;
    virtual void setDataCopied(uint64_t bytes, double duration);
    virtual int32_t getErrorCode() const;
    // Stores the code; the status becomes success for 0 and failed for anything else (never unset).
    virtual void setErrorCode(int32_t code);
    // The message, for callers that append to it in place.
    virtual std::string& getMessage();
    virtual void setMessage(const std::string& text);
    // Adds one error text: nothing for an empty text or one the message already holds (logged as skipped),
    // otherwise joined to the message with a full stop and one blank.
    virtual void addErrorMsg(const std::string& text);
    virtual std::string& getWarning();
    virtual void setWarning(const std::string& text);
    // Appends with no separator and no test for repeats.
    virtual void addWarning(const std::string& text);
    // Whether the given code (not the stored one) is one of the two VM snapshot failure codes.
    virtual bool isVmSnapshotFailureCode(int32_t code) const;

    const std::string& getMessage() const { return message_; }
    const std::string& getWarning() const { return warning_; }

private:
    std::atomic<int32_t> status_{kStatusUnset};
    std::atomic<int32_t> errorCode_{0};
    std::atomic<int32_t> progress_{0};
    std::atomic<uint64_t> bytesCopied_{0};
    std::atomic<double> duration_{0.0};
    std::string message_;
    std::string warning_;
};
