#pragma once
// A failure as the Hyper-V operations leave it for their caller: the failed object's path and a detail (empty for
// the management operations), the code and its text. Each thread has one record of its own, which an operation
// that fails on that thread overwrites; readers (the backup and mount services) take its code and message after
// the operation they ran.
#include <cstdint>
#include <string>

struct ErrorRecord {
    std::string path;
    std::string detail;
    int32_t code = 0;
    std::string message;

    // Copies the record into the calling thread's record.
    static void storeForThread(const ErrorRecord& record);
};

// Stores a failure of a management operation (no path, code -1 and the message) as the thread's record.
void storeThreadFailure(const std::string& message);

// The calling thread's record: empty texts and code 0 until an operation stores one; gone with the thread.
ErrorRecord& threadErrorRecord();
