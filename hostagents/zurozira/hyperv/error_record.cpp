/*
 * Keeps one failure record per thread in a function-local thread_local, built on that thread's
 * first use and overwritten whole by each store.
 */
#include "hostagents/zurozira/hyperv/error_record.h"

ErrorRecord& threadErrorRecord()
{
    thread_local ErrorRecord record;
    return record;
}

void ErrorRecord::storeForThread(const ErrorRecord& record) { threadErrorRecord() = record; }

void storeThreadFailure(const std::string& message)
{
    ErrorRecord failure;
    failure.code = -1;
    failure.message = message;
    ErrorRecord::storeForThread(failure);
}
