#include "hostagents/zurozira/hyperv/error_record.h"

ErrorRecord& threadErrorRecord()
{
    thread_local ErrorRecord record;
    return record;
}

void ErrorRecord::storeForThread(const ErrorRecord& record) { threadErrorRecord() = record; }
