/*
 * Checks how error records are filled from two sources, an engine exception built on an API
 * message and a plain system error, and what the exception that carries an exit code reports.
 */
#include "hostagents/velmor/src/ignored_error_record.h"

#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"

#include <gtest/gtest.h>

namespace {

TEST(IgnoredErrorRecord, FilledFromAnEngineFailureOrFromASystemError)
{
    ApiErrorMessage message(5);
    message.formatFailedFor("MoveFileEx", L"C:\\src\\old", L"C:\\src\\new");
    VL_ExcT<2> failure(message, "src\\Test", 1);
    IgnoredErrorRecord record;
    captureExceptionDetails(record, failure);
    EXPECT_EQ(record.path, "C:\\src\\old");
    EXPECT_EQ(record.path2, "C:\\src\\new");
    // The code is the message's 5, not the 1 passed to the exception.
    EXPECT_EQ(record.code, 5);
    EXPECT_EQ(record.description, "MoveFileEx:" + failure.getErrorText());

    SystemError notFound(2);
    // The caller's 49 becomes the code; the system error, built from 2, supplies only the text
    // after the colon.
    IgnoredErrorRecord made = makeIgnoredErrorRecord(L"C:\\src\\gone", 49, "GetFileAttributesEx", notFound);
    EXPECT_EQ(made.path, "C:\\src\\gone");
    EXPECT_EQ(made.path2, "");
    EXPECT_EQ(made.code, 49);
    EXPECT_EQ(made.description, "GetFileAttributesEx:" + notFound.message());

    IgnoredErrorException ended(49);
    EXPECT_STREQ(ended.what(), "IgnoredError with exit code 49");
    EXPECT_EQ(ended.exitCode(), 49);
}

} // namespace
