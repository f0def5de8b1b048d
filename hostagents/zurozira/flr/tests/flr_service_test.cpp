// The file-level restore service on its own thread: its loop and stop, the start of browsing, the browse commands
// and the recovery with its replies, as the appliance's end of a socket session receives them.
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/flr/restore_file_browse_handlers.h"
#include "hostagents/zurozira/flr/testing/flr_service_fixture.h"
#include "hostagents/zurozira/session/async_event.h"
#include "hostagents/zurozira/session/execution_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using flr_testing::BrowseAnswer;
using flr_testing::TestFLRService;
using flr_testing::document;
using flr_testing::kDeclaration;
using flr_testing::outcome;
using flr_testing::parsed;
using flr_testing::within;

// Drives the service from two ends: a test calls its entry points directly and reads what was sent
// back over the link the fixture holds. A browse entry's return value tells only whether the
// command was taken; the result comes later through the future, with -1 for success and a positive
// code for a failure. Tests set the browse and recovery hooks to dictate a handler's result, and
// leave them null for the default behaviour. Browsing has to be started, and its start reply read,
// before browse commands are sent. Where a test starts a service per case, it stops that service
// and waits for it to close before the next start.
class FlrServiceTest : public flr_testing::FlrServiceFixture {
protected:
    // Starts browsing and reads its reply.
    TestFLRService& browsing()
    {
        TestFLRService& service = start(FLRService::kOperationRestoreFile);
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(0, service.initializeFileLevelRestore("<applications/>", {}, {}, started, &link_->messenger()));
        EXPECT_EQ(-1, outcome(started));
        EXPECT_EQ(document("<restore-file-start value=\"OK\"/>"), link_->readReply());
        return service;
    }
};

const std::string kVolume = "<vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"C:\\mnt\\d\"/>";

TEST_F(FlrServiceTest, StopEndsAnIdleLoopAtOnceAndLaterRequestsAreNotRun)
{
    TestFLRService& service = start(FLRService::kOperationRestoreFile);
    EXPECT_EQ("FileLevelRestore", service.getServiceType());
    EXPECT_FALSE(service.isClosed());
    // The capture begins after the start and before the stop, so the end-of-loop line looked for
    // below falls inside it.
    core_testing::LogCapture log;
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(0, service.stop());
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return service.isClosed(); }));
    // The wake-up reaches the waiting thread: it does not sit out its 10-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(FLRService::kDequeueWaitSeconds));
    EXPECT_NE(std::string::npos, log.text().find(" End eventloop ( ServiceType:FileLevelRestore )"));

    // Both entries refuse by their return value once the loop has ended. Nothing waits on the
    // future, so one can serve both calls, and the empty handled list and silent link confirm that
    // neither request was queued for later.
    ACE_Future<ExecutionContext> started;
    EXPECT_NE(0, service.restoreFileGetDirInfo("<restore-file op=\"getdirinfo\"/>", started));
    EXPECT_NE(0, service.initializeFileLevelRestore("", {}, {}, started, &link_->messenger()));
    EXPECT_EQ(std::vector<std::string>{}, service.handled());
    EXPECT_EQ("(none)", nextSent());
}

TEST_F(FlrServiceTest, ABrowseCommandSendsItsHandlersReplyOrFailsWithoutSending)
{
    // A handler result of 0 is not enough for success: without a reply element the outcome becomes
    // 1. When the handler fails, its code 5081 is passed on and the reply it had filled in is
    // dropped. The first reply is written as op, value, numentries but expected as numentries, op,
    // value, because attributes go out in name order.
    struct Case {
        const char* name;
        BrowseAnswer answer;
        int outcome;
        std::string sent;
    } cases[] = {
        {"a reply", {0, "<restore-file op=\"getdirinfo\" value=\"OK\" numentries=\"0\"/>"}, -1,
         document("<restore-file numentries=\"0\" op=\"getdirinfo\" value=\"OK\"/>")},
        {"no reply element", {0, ""}, 1, "(none)"},
        {"the handler fails", {5081, "<restore-file value=\"unsent\"/>"}, 5081, "(none)"},
    };
    TestFLRService& service = browsing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook refers to the current case by reference, and the result is collected before the
        // loop moves on, so a command is answered from its own case.
        service.browse = [&](const std::string&) { return c.answer; };
        ACE_Future<ExecutionContext> started;
        // The call returns 0 even for the case whose handler fails, as the handler's result is
        // reported only through the future.
        ASSERT_EQ(0, service.restoreFileGetDirInfo("<restore-file op=\"getdirinfo\" pathname=\"D:\\\"/>", started));
        EXPECT_EQ(c.outcome, outcome(started));
        EXPECT_EQ(c.sent, nextSent());
    }
    // Each entry hands its handler the command as parsed; an empty text gives it none.
    service.browse = nullptr;
    ACE_Future<ExecutionContext> summary;
    ASSERT_EQ(0, service.restoreFileGetSummary("", summary));
    EXPECT_EQ(-1, outcome(summary));
    ACE_Future<ExecutionContext> download;
    ASSERT_EQ(0, service.restoreFileDownload("<restore-file op=\"sendfilelist\"/>", download));
    EXPECT_EQ(-1, outcome(download));
    const std::vector<std::string> handled = service.handled();
    // Three directory commands from the loop come first, at 0 to 2, so the summary is at 3 and the
    // download at 4. The failed commands count too, since a command is recorded whatever its
    // handler answers. The size is asserted because the lines below index into the list.
    ASSERT_EQ(5u, handled.size());
    EXPECT_EQ("getdirinfo <restore-file op=\"getdirinfo\" pathname=\"D:\\\"/>", handled[0]);
    EXPECT_EQ("getsummary (none)", handled[3]);
    EXPECT_EQ("sendfilelist <restore-file op=\"sendfilelist\"/>", handled[4]);
}

TEST_F(FlrServiceTest, AHandlerThatThrowsFailsItsCommandAndTheServiceGoesOn)
{
    TestFLRService& service = browsing();
    // The exception is thrown inside the handler, so it has to be caught within the service for
    // the second command below to be served at all.
    service.browse = [](const std::string&) -> BrowseAnswer { throw std::bad_alloc(); };
    ACE_Future<ExecutionContext> started;
    ASSERT_EQ(0, service.restoreFileGetDirInfo("<restore-file op=\"getdirinfo\"/>", started));
    // Called to wait for the command to finish before the link and the error text are looked at;
    // the value itself is not checked.
    outcome(started);
    EXPECT_EQ("(none)", nextSent());
    EXPECT_EQ("Cannot process command getdirinfo: std::bad_alloc", service.getErrorMsg());
    service.browse = nullptr;
    ACE_Future<ExecutionContext> again;
    ASSERT_EQ(0, service.restoreFileGetSummary("<restore-file op=\"getsummary\"/>", again));
    EXPECT_EQ(-1, outcome(again));
    EXPECT_EQ(document("<restore-file op=\"getsummary\" value=\"OK\"/>"), nextSent());
}

TEST_F(FlrServiceTest, TheRealHandlersOfAJobWithoutAnImageFailTheirCommandsAndSendNothing)
{
    // The real handlers: the service of the product, not the test's.
    auto service = std::make_unique<FLRService>(&link_->session(), FLRService::kOperationRestoreFile);
    ASSERT_EQ(0, service->start());
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service->isRunning(); }));
    ACE_Future<ExecutionContext> begun;
    ASSERT_EQ(0, service->initializeFileLevelRestore("", {}, {}, begun, &link_->messenger()));
    EXPECT_EQ(-1, outcome(begun));
    EXPECT_EQ(document("<restore-file-start value=\"OK\"/>"), link_->readReply());
    using Entry = int (FLRService::*)(const std::string&, ACE_Future<ExecutionContext>&);
    // The three cases send the same text with op="x", yet the errors name getsummary and
    // sendfilelist. The entry that is called picks the handler, not the op attribute.
    struct Case {
        Entry entry;
        int code;
        std::string error;
    } cases[] = {
        // No volume is mounted: the drive names cannot be given.
        {&FLRService::restoreFileGetDirInfo, 1,
         "No applications suitable for file level restore found for backup image "},
        // The command names no folder.
        {&FLRService::restoreFileGetSummary, 1, "Failed to process options for restore-browse command getsummary"},
        // The command names no entries.
        {&FLRService::restoreFileDownload, 1, "Failed to parse options for sendfilelist command"},
    };
    for (const Case& c : cases) {
        // The error text stays on the service between commands, so it is cleared to make sure that
        // the text compared below comes from this case.
        service->clearErrorMsg();
        ACE_Future<ExecutionContext> started;
        ASSERT_EQ(0, ((*service).*c.entry)("<restore-file op=\"x\" pathname=\"D:\\\"/>", started));
        EXPECT_EQ(c.code, outcome(started));
        EXPECT_EQ(c.error, service->getErrorMsg());
        EXPECT_EQ("(none)", nextSent());
    }
    // The service is owned by this test and destroyed at its end, so its loop is stopped and seen
    // to be closed first.
    service->stop();
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service->isClosed(); }));
}

TEST_F(FlrServiceTest, TheRecoverFilesRequestIsReadAtOnce)
{
    // Skip wins when both flags are set, and with neither flag true a conflict leads to a rename.
    // "yes" counts as "true". Without a target directory, keepdirectory comes out true although it
    // was not given. In a target, slashes become backslashes, repeated ones collapse and a
    // trailing one is dropped, so E:/out/ gives E:\out. A drive root keeps its backslash as E:\,
    // and a share keeps its leading pair.
    struct Case {
        const char* name;
        std::string attributes;
        int32_t conflictMode;
        bool keepDirectory;
        std::wstring targetDir;
    } cases[] = {
        {"neither skip nor overwrite", "targetdir=\"E:\\out\"", FLRService::kConflictRename, false, L"E:\\out"},
        {"skip", "skip=\"true\" targetdir=\"E:/out/\"", FLRService::kConflictSkip, false, L"E:\\out"},
        {"skip and overwrite", "skip=\"yes\" overwrite=\"true\"", FLRService::kConflictSkip, true, L""},
        {"overwrite alone", "overwrite=\"yes\" targetdir=\"E:\\\\a\\\\\\b\" keepdirectory=\"true\"",
         FLRService::kConflictOverwrite, true, L"E:\\a\\b"},
        {"overwrite false", "overwrite=\"false\" targetdir=\"E:\\\"", FLRService::kConflictRename, false, L"E:\\"},
        {"a share", "targetdir=\"\\\\srv\\share\\\\x\\\" keepdirectory=\"no\"", FLRService::kConflictRename, false,
         L"\\\\srv\\share\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFLRService& service = start(FLRService::kOperationRecoverFiles);
        // A recovery that succeeds at once leaves only the reading of the request to be tested.
        service.recovery = [](FLRService&) { return 0; };
        // Starts at 0, which is not the -1 of a success, so a result that was never filled in
        // fails the check below.
        int finished = 0;
        ASSERT_EQ(0, recover("<recoverfiles type=\"FileSystem\" " + c.attributes + "/>", {kVolume}, &finished));
        EXPECT_EQ(-1, finished);
        EXPECT_EQ(c.conflictMode, service.getConflictMode());
        EXPECT_EQ(c.keepDirectory, service.getKeepDirectory());
        EXPECT_EQ(c.targetDir, service.getTargetDir());
        EXPECT_EQ(document("<recoverfiles value=\"OK\"/>"), link_->readReply());
        service.stop();
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service.isClosed(); }));
    }
}

TEST_F(FlrServiceTest, EntriesAndMountedVolumesOfTheRequestAreKeptForTheRecovery)
{
    TestFLRService& service = start(FLRService::kOperationRecoverFiles);
    service.recovery = [](FLRService&) { return 0; };
    int finished = 0;
    ASSERT_EQ(0, recover("<RecoverFiles type=\"FileSystem\" targetdir=\"E:\\out\">"
                         "<entry name=\"D:\\docs\\a.txt\" targetname=\"b.txt\"/>"
                         "<ENTRY name=\"D:\\docs\\sub\" isdirectory=\"true\"/><other name=\"x\"/>"
                         "<entry name=\"D:\\d\xc3\xa9j\xc3\xa0\" isdirectory=\"no\"/></RecoverFiles>",
                         {kVolume, "",
                          "<vol backedupmountpoint=\"F:\\\" mountedmountpoint=\"C:\\mnt\\f\" "
                          "mountedmountpoints=\"C:\\mnt\\f2,C:\\mnt\\f3\"/>",
                          "<vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"C:\\mnt\\d2\"/>"},
                         &finished));
    EXPECT_EQ(-1, finished);
    // Entries keep the order of the request. A missing targetname becomes an empty string, and a
    // missing isdirectory counts as false, just as "no" does.
    EXPECT_EQ((std::vector<FLRService::RecoveryEntry>{{L"D:\\docs\\a.txt", "b.txt", false},
                                                       {L"D:\\docs\\sub", "", true},
                                                       {L"D:\\d\u00e9j\u00e0", "", false}}),
              service.getRecoveryEntries());
    // A later volume of one backed-up mount point takes the earlier one's place.
    EXPECT_EQ((std::map<std::string, std::string>{{"D:\\", "C:\\mnt\\d2"}, {"F:\\", "C:\\mnt\\f"}}),
              service.getMountPointMap());
    EXPECT_EQ(1, service.recoveries());
}

TEST_F(FlrServiceTest, AVirtualMachineImageKeepsTheFirstMountPointOfEachVolume)
{
    TestFLRService& service = start(FLRService::kOperationRecoverFiles);
    service.recovery = [](FLRService&) { return 0; };
    int finished = 0;
    // For this type the list takes precedence over the single attribute, the reverse of the file
    // system case: the first volume gives C:\vm\1, neither C:\vm\1b nor C:\x. The second has no
    // list and falls back to its single mount point. The volumes name no backed-up mount point,
    // and the map stays empty.
    ASSERT_EQ(0, recover("<recoverfiles type=\"VMBackup\"/>",
                         {"<vol mountedmountpoints=\"C:\\vm\\1,C:\\vm\\1b\" mountedmountpoint=\"C:\\x\"/>",
                          "<vol mountedmountpoint=\"C:\\vm\\2\"/>"},
                         &finished));
    EXPECT_EQ(-1, finished);
    EXPECT_EQ((std::vector<std::string>{"C:\\vm\\1", "C:\\vm\\2"}), service.getMountedMountPoints());
    EXPECT_TRUE(service.getMountPointMap().empty());
}

TEST_F(FlrServiceTest, ARequestThatCannotBeUsedIsRefusedBeforeAnythingRuns)
{
    // Two kinds of refusal are told apart. A request or volume that cannot be read gives code 1
    // and a log line but sends nothing. A readable request for something unsupported gives its own
    // code and is also answered with a failed reply. The CIFS case counts as its original place
    // because it has no targetdir.
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> volumes;
        int code;
        std::string logged;
        std::string reply;
    } cases[] = {
        {"empty", "", {kVolume}, 1, "FLRService::initializeFileLevelRecovery: Failed to deserialize recoverfiles",
         "(none)"},
        {"another root", "<restore-file/>", {kVolume}, 1,
         "FLRService::initializeFileLevelRecovery: Expected recoverfiles but xml node is restore-file", "(none)"},
        {"not XML", "recoverfiles", {kVolume}, 1,
         "FLRService::initializeFileLevelRecovery: Expected recoverfiles but xml node is ", "(none)"},
        {"a volume without a mounted mount point", "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\o\"/>",
         {kVolume, "<vol backedupmountpoint=\"F:\\\" mountedmountpoints=\"\"/>"}, 1,
         "FLRService::initializeFileLevelRecovery: No mount points or drive letters available for a mounted volume",
         "(none)"},
        {"a CIFS share to its original place", "<recoverfiles type=\"CIFS\"/>", {kVolume}, 5637,
         "CIFS applications cannot be recovered to their original location",
         document("<recoverfiles value=\"failed\" errorcode=\"5637\" message=\"" + getErrorMessage(5637) + "\"/>")},
        {"an unsupported application", "<recoverfiles type=\"Oracle\" targetdir=\"E:\\o\"/>", {kVolume}, 5636,
         "Unsupported application type Oracle. Cannot process mounted volumes for this application",
         document("<recoverfiles value=\"failed\" errorcode=\"5636\" message=\"" + getErrorMessage(5636) +
                  "\" errormessage=\"Application type Oracle is not supported\" "
                  "warningmessage=\"Application type Oracle is not supported\"/>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFLRService& service = start(FLRService::kOperationRecoverFiles);
        service.recovery = [](FLRService&) { return 0; };
        core_testing::LogCapture log;
        // No place for a finished result is passed, because the refusal is the return value of the
        // call itself.
        EXPECT_EQ(c.code, recover(c.request, c.volumes));
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
        const std::string sent = nextSent();
        if (c.reply == "(none)") {
            EXPECT_EQ(c.reply, sent);
        } else {
            // Attribute order is the serialiser's: compare the parsed elements.
            EXPECT_EQ(parsed(c.reply)->attributes, parsed(sent)->attributes);
            EXPECT_EQ(kDeclaration, sent.substr(0, std::string(kDeclaration).size()));
        }
        // The hook would have reported success, so this count is what shows that the recovery was
        // not reached.
        EXPECT_EQ(0, service.recoveries());
        service.stop();
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service.isClosed(); }));
    }
}

TEST_F(FlrServiceTest, TheRecoveryIsAnsweredWithItsOutcome)
{
    // The reply is compared as a whole map, so an attribute too many fails as well: a success has
    // no errorcode, and a plain failure has no errormessage. An exception is turned into code
    // 5590, with its text in errormessage. The null hook runs the real recovery, which needs a
    // host without a drive E to give 5587.
    struct Case {
        const char* name;
        std::function<int(FLRService&)> recovery;
        int outcome;
        std::map<std::string, std::string> reply;
    } cases[] = {
        {"success with a warning",
         [](FLRService& service) {
             service.setWarningMsg("one file skipped");
             return 0;
         },
         -1, {{"value", "OK"}, {"warningmessage", "one file skipped"}}},
        {"a failure", [](FLRService&) { return 5588; }, 5588,
         {{"value", "failed"}, {"errorcode", "5588"}, {"message", getErrorMessage(5588)}}},
        {"an exception", [](FLRService&) -> int { throw std::runtime_error("disk gone"); }, 5590,
         {{"value", "failed"},
          {"errorcode", "5590"},
          {"message", getErrorMessage(5590)},
          {"errormessage", "Exception during recovery: disk gone"}}},
        {"the real recovery of a target on no drive of the host", nullptr, 5587,
         {{"value", "failed"}, {"errorcode", "5587"}, {"message", getErrorMessage(5587)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFLRService& service = start(FLRService::kOperationRecoverFiles);
        service.recovery = c.recovery;
        core_testing::LogCapture log;
        int finished = 0;
        ASSERT_EQ(0, recover("<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\"/>", {kVolume}, &finished));
        EXPECT_EQ(c.outcome, finished);
        std::map<std::string, std::string> reply = parsed(link_->readReply())->attributes;
        // Only the start of this message is fixed here; find() returning 0 means that the text
        // begins with the expected words. The attribute is then removed so that the rest can be
        // compared exactly.
        if (!c.recovery) {
            EXPECT_EQ(0u, reply["errormessage"].find(" E:\\out cannot be created because E:\\ is not a valid drive on "))
                << reply["errormessage"];
            reply.erase("errormessage");
        }
        EXPECT_EQ(c.reply, reply);
        EXPECT_EQ("(none)", nextSent());
        // The count is 1 for the null hook too, so the test's service counts a recovery before
        // passing it to the real one.
        EXPECT_EQ(1, service.recoveries());
        EXPECT_NE(std::string::npos, log.text().find("Processing file list for recovery to target dir E:\\out"));
        if (c.outcome == 5590 && c.recovery) {
            EXPECT_NE(std::string::npos,
                      log.text().find("FLRService::initializeFileRecovery_Impl: Exception during recovery: disk gone"));
        }
        service.stop();
        ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return service.isClosed(); }));
    }
}

} // namespace
