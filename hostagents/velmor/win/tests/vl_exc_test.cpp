/*
 * Tests the exceptions that report failed calls, together with the stack trace they carry. An
 * ApiErrorMessage collects the error code, the call and its objects and formats the text; a
 * VL_ExcT then takes it over with a file and line, and handlers read everything through the base
 * VL_Exc. The trace is tested twice, once through what() of a real exception and once by giving
 * lists of frames to its filter.
 */
#include "hostagents/velmor/win/vl_exc.h"

#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/exception_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

VL_ExcT<2> exceptionWith(const std::string& api, int32_t code)
{
    ApiErrorMessage message(code);
    message.formatFailedFor(api, L"C:\\x");
    return VL_ExcT<2>(message, "win\\Win32", 7);
}

TEST(VlExc, QueriesReadTheMessageAndTheCode)
{
    // The top bit is set, so the code is negative as an int32_t; it must still answer isDiskFull()
    // as 112 does.
    const int32_t diskFullStatus = static_cast<int32_t>(0xC000007Fu);
    struct {
        std::string api;
        int32_t code;
        // The expected answers. Disk full depends on the code alone and the others on the call's
        // name, so WriteFileTarget with 112 is both a full disk and a write error. Read and
        // set-size names match in any case, as READFILE and SETFILESIZE show; chown, like open,
        // matches in lower case alone.
        bool diskFull, read, write, setSize, open, chown;
    } cases[] = {
        {"WriteFileTarget", 112, true, false, true, false, false, false},
        // An NT status is normalised before it is compared.
        {"SetFileSize(10)", diskFullStatus, true, false, false, true, false, false},
        {"ReadFileSource", 5, false, true, false, false, false, false},
        {"READFILE", 5, false, true, false, false, false, false},
        {"ftruncate64", 5, false, false, false, true, false, false},
        {"SETFILESIZE(1)", 5, false, false, false, true, false, false},
        // "open" only in exactly that case: the capitalised call is no open error, a "reopen" is.
        {"OpenVolume", 5, false, false, false, false, false, false},
        {"reopen", 5, false, false, false, false, true, false},
        {"fchown", 5, false, false, false, false, false, true},
        {"FCHOWN", 5, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        VL_ExcT<2> e = exceptionWith(c.api, c.code);
        EXPECT_EQ(e.isDiskFull(), c.diskFull);
        EXPECT_EQ(e.isReadError(), c.read);
        EXPECT_EQ(e.isWriteError(), c.write);
        EXPECT_EQ(e.isSetSizeError(), c.setSize);
        EXPECT_EQ(e.isOpenError(), c.open);
        EXPECT_EQ(e.isChownError(), c.chown);
        EXPECT_FALSE(e.isReservedCondition());
    }
}

TEST(VlExc, CarriesTheBuilderAndCopiesWhole)
{
    // The second argument is the error kind that getErrorKind() gives back.
    ApiErrorMessage message(5, 65);
    // Replaces the system's text for code 5, and the formatted message below ends in it.
    message.setErrorText("custom text");
    // Both objects are kept, but the message names the first one alone.
    message.formatFailedFor("CopyTwo", L"C:\\a", L"C:\\b");
    VL_ExcT<2> original(message, "src\\File", 42);
    VL_ExcT<2> copy = original;
    // Read through the base class and from the copy, which is how a handler may see it.
    const VL_Exc& e = copy;
    EXPECT_EQ(e.getMessage(), "CopyTwo failed for C:\\a: custom text");
    EXPECT_EQ(e.getObject(), "C:\\a");
    EXPECT_EQ(e.getObject2(), "C:\\b");
    EXPECT_EQ(e.getErrorKind(), 65);
    EXPECT_EQ(e.getErrorText(), "custom text");
    EXPECT_STREQ(e.getFile(), "src\\File");
    EXPECT_EQ(e.getLine(), 42);
    // The copy keeps the original's trace as well, since what() includes it.
    EXPECT_STREQ(e.what(), original.what());

    ApiErrorMessage call(5);
    call.formatFailed("OpenProcessToken");
    // Without an object the message has no "for" part.
    EXPECT_EQ(VL_ExcT<1>(call, "win\\Win32", 1).getMessage(), "OpenProcessToken failed: " + call.getErrorText());
    EXPECT_NE(call.getErrorText().find("[ERROR_ACCESS_DENIED]"), std::string::npos) << call.getErrorText();
}

TEST(VlExc, TraceFollowsTheMessageInWhatOnly)
{
    ApiErrorMessage message(0);
    // The text is the whole message here: no call name, no "failed" and no error text are added.
    message.formatText("Unsupported wildcard");
    VL_ExcT<0> e(message, "win\\Win32", 1);
    EXPECT_EQ(e.getMessage(), "Unsupported wildcard");
    std::string what = e.what();
    // rfind() from position 0 is a test for a prefix, which leaves room for the trace after it.
    ASSERT_EQ(what.rfind("Unsupported wildcard", 0), 0u);
    // This test's own function is on the stack, the exception's construction is not.
    EXPECT_NE(what.find("\n    Frame 0: "), std::string::npos) << what;
    EXPECT_EQ(what.find("Frame 0: VL_ExcT"), std::string::npos) << what;
}

TEST(ExceptionTrace, DropsItsOwnFramesAndWhatLiesBelowTheEngineThread)
{
    using Frames = std::vector<std::string>;
    struct {
        Frames frames;
        // Leading getStackTrace and VL_ExcT frames are dropped up to the first other frame. The
        // list then ends with the first thread function, which is kept: in the last row
        // ProducerThreadProc comes first, so WorkerThreadProc and "b" go. Without a thread
        // function everything down to main stays.
        Frames kept;
    } cases[] = {
        {{}, {}},
        {{"getStackTrace()", "VL_ExcT<2>::VL_ExcT(...)"}, {}},
        {{"getStackTrace()", "VL_ExcT<2>::VL_ExcT(...)", "copyFileData(...)", "main"}, {"copyFileData(...)", "main"}},
        // Only leading frames go; a later one of the same name stays.
        {{"copyFileData(...)", "VL_ExcT<1>::x", "main"}, {"copyFileData(...)", "VL_ExcT<1>::x", "main"}},
        {{"VL_ExcT<0>::VL_ExcT", "Work::run", "FileList::WorkerThreadProc(void*)", "start_thread", "clone"},
         {"Work::run", "FileList::WorkerThreadProc(void*)"}},
        {{"a", "FileList::ProducerThreadProc", "FileList::WorkerThreadProc", "b"},
         {"a", "FileList::ProducerThreadProc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filterExceptionTrace(c.frames), c.kept);
    // No frames give no text, so what() is then the bare message. Otherwise each frame brings its
    // own leading newline and the text ends without one.
    EXPECT_EQ(exceptionTraceText({}), "");
    EXPECT_EQ(exceptionTraceText({"a (x.cpp:1)", "b"}), "\n    Frame 0: a (x.cpp:1)\n    Frame 1: b");
}

} // namespace
