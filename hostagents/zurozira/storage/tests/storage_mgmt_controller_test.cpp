// The storage-management job run whole on a socket session, as the appliance sees it: requests refused before the
// job starts, the walk of the phases, what the connectors' services are handed, the replies, and the end of the link.
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/testing/xml_lint.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_service_provider.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"
#include "hostagents/zurozira/storage/testing/storage_test_connector.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;

// Each row runs against its own connector and must give three things together: one agent error
// with the row's code and text, no phase entered, and no call into the connector's service. The
// code is also handed to run, so a refusal is checked there as well as in the message.
TEST_F(StorageJobTest, ARequestThatCannotBeReadIsAnsweredWithOneAgentErrorAndNoJob)
{
    struct Row {
        const char* request;
        int code;
        const char* text;
    };
    // The codes separate three stages of reading. An empty request is 5001, text or XML that
    // yields no opcode is 5039, and an opcode outside the table is 5040. A known opcode whose
    // target or portal holds a character such as a space, a slash, a semicolon or a newline goes
    // back to 5001, so a bad value is refused like bad syntax.
    const Row rows[] = {
        {"", 5001, "Invalid XML syntax"},
        {"not xml", 5039, "Missing opcode"},
        {"<storagemgmt/>", 5039, "Missing opcode"},
        {"<storagemgmt opcode=\"\"/>", 5039, "Missing opcode"},
        // Opcodes are words of their table exactly as written.
        {"<storagemgmt opcode=\"ScanLuns\"/>", 5040, "Unknown opcode"},
        {"<storagemgmt opcode=\"scan\"/>", 5040, "Unknown opcode"},
        {"<storagemgmt opcode=\"scanluns\" target=\"iqn.2001-04.com.example:disk 1\"/>", 5001, "Invalid XML syntax"},
        {"<storagemgmt opcode=\"scanluns\" target=\"iqn/../disk\"/>", 5001, "Invalid XML syntax"},
        {"<storagemgmt opcode=\"scanluns\" portal=\"10.0.0.5;reboot\"/>", 5001, "Invalid XML syntax"},
        {"<storagemgmt opcode=\"scanluns\" portal=\"10.0.0.5&#10;3260\"/>", 5001, "Invalid XML syntax"},
    };
    for (const Row& row : rows) {
        StorageConnector* storage = connector();
        const Lines messages = run(row.request, {storage}, row.code);
        EXPECT_EQ(Lines{agentError(row.code, row.text)}, messages) << row.request;
        EXPECT_TRUE(controller_->phases.empty()) << row.request;
        // A zero here rules out a job that touched the storage service and only afterwards sent
        // the error.
        EXPECT_EQ(0, storage->script().entries.load()) << row.request;
    }
}

// The words for "on" differ by attribute, and a wrong word reads as off without failing the
// request. logoff takes both "yes" and "true"; keepSession and ignoreDependencies want "true";
// sendHeartBeat and mountVols want "yes". Merging these into one shared parser would change what
// existing requests mean.
TEST_F(StorageJobTest, FlagsAreReadAsTheirOwnWordsSay)
{
    makeJob({});
    ASSERT_EQ(0, controller_->init("<storagemgmt opcode=\"scanluns\" logoff=\"yes\" keepSession=\"yes\" "
                                   "sendHeartBeat=\"true\" mountVols=\"true\" ignoreDependencies=\"yes\" "
                                   "portal=\"10.0.0.5:3260\" target=\"iqn.2001-04.com.example:disk1\"/>"));
    EXPECT_TRUE(controller_->isIscsiLogoff());
    EXPECT_FALSE(controller_->isKeepSession());
    EXPECT_FALSE(controller_->isSendHeartBeat());
    EXPECT_FALSE(controller_->isMountVolumes());
    EXPECT_FALSE(controller_->isIgnoreDependencies());
    EXPECT_EQ("10.0.0.5:3260", controller_->getIscsiPortal());
    EXPECT_EQ("iqn.2001-04.com.example:disk1", controller_->getIscsiTarget());

    // The same controller reads a second request, this time with each flag in the word it accepts,
    // so the values left by the first one must be overwritten.
    ASSERT_EQ(0, controller_->init("<storagemgmt opcode=\"preparevolumes\" logoff=\"true\" keepSession=\"true\" "
                                   "sendHeartBeat=\"yes\" mountVols=\"yes\" renamedg=\"yes\" dgname=\"dg1\" "
                                   "ignoreDependencies=\"true\"><lun uuid=\"a\" objectScsiId=\"s1\"/><lun/>"
                                   "<lun uuid=\"b\"/></storagemgmt>"));
    EXPECT_TRUE(controller_->isIscsiLogoff());
    EXPECT_TRUE(controller_->isKeepSession());
    EXPECT_TRUE(controller_->isSendHeartBeat());
    EXPECT_TRUE(controller_->isMountVolumes());
    EXPECT_TRUE(controller_->isRenameDiskGroup());
    EXPECT_TRUE(controller_->isIgnoreDependencies());
    EXPECT_EQ("dg1", controller_->getDiskGroupName());
    // The opcode is kept as a number after reading; "preparevolumes" is 12 in the table.
    EXPECT_EQ(12, controller_->getOpcode());
    // Three lun elements give two entries, because the bare one has no uuid and is dropped. The
    // order of the others is kept, and an absent objectScsiId becomes an empty string instead of
    // dropping the LUN.
    ASSERT_EQ(2u, controller_->getLuns().size());
    EXPECT_EQ("a", controller_->getLuns()[0].lunId);
    EXPECT_EQ("s1", controller_->getLuns()[0].objectScsiId);
    EXPECT_EQ("b", controller_->getLuns()[1].lunId);
    EXPECT_EQ("", controller_->getLuns()[1].objectScsiId);
}

TEST_F(StorageJobTest, StaleDeviceDetailsAreReadForTheStaleDeviceCleanUpOnly)
{
    // One set of children serves both requests below, so the difference in what is kept comes from
    // the opcode alone. It holds a vscsilun without its attribute and an unknown port element, to
    // show that a bad child is passed over and its neighbours are still read.
    const std::string children = "<vscsilun vscsilun-cl=\"v1\"/><vscsilun/><vscsilun vscsilun-cl=\"v2\"/>"
                                 "<mevSanPorts><HBAPort wwnn=\"n1\" wwpn=\"p1\"/><Other wwpn=\"p9\"/>"
                                 "<IscsiAdapter initiatorName=\"iqn.a\" portalIP=\"10.0.0.9\"/></mevSanPorts>"
                                 "<lun uuid=\"u1\"/>";
    makeJob({});
    ASSERT_EQ(0, controller_->init("<storagemgmt opcode=\"cleanupstaledevices\">" + children + "</storagemgmt>"));
    EXPECT_EQ((Lines{"v1", "v2"}), controller_->getVscsiLunIds());
    Lines ports;
    for (const SanPortDetails& port : controller_->getApplianceSanPorts())
        ports.push_back(port.getNodeName() + "/" + port.getPortName());
    // The two port kinds fill the same pair of fields from different attributes. An HBAPort gives
    // wwnn as node name and wwpn as port name; an IscsiAdapter gives portalIP as node name and
    // initiatorName as port name.
    EXPECT_EQ((Lines{"n1/p1", "10.0.0.9/iqn.a"}), ports);
    // The lun child is in the request but is not read for this opcode.
    EXPECT_TRUE(controller_->getLuns().empty());
    // The element called Other is not fatal: init still returned 0, and this log line is the trace
    // it leaves.
    EXPECT_NE(std::string::npos, log_.text().find("validateInput: Failed to parse mev sanport"));

    // Another operation reads its LUNs and leaves the rest; a new request empties what the last one read.
    ASSERT_EQ(0, controller_->init("<storagemgmt opcode=\"scanluns\">" + children + "</storagemgmt>"));
    EXPECT_TRUE(controller_->getVscsiLunIds().empty());
    EXPECT_TRUE(controller_->getApplianceSanPorts().empty());
    // The same lun element that was ignored above is read now, which shows that the opcode decides
    // and not the shape of the request.
    ASSERT_EQ(1u, controller_->getLuns().size());
    EXPECT_EQ("u1", controller_->getLuns()[0].lunId);
}

TEST_F(StorageJobTest, TheDispatcherRunsThisControllerForEveryStorageRequest)
{
    // The job is made for its link: the factory below needs a live session to build a controller
    // on.
    makeJob({});
    registerStorageMgmtJob();
    // The factory is held in a local variable so that the registry can be emptied before the first
    // ASSERT. A failing ASSERT leaves the test at once, and the registration would otherwise stay
    // in the shared registry for the tests that follow.
    DispatchRegistry::ControllerFactory factory = DispatchRegistry::instance().controllerFactory("storagemgmt");
    DispatchRegistry::instance().clear();
    ASSERT_TRUE(factory);
    std::unique_ptr<BaseController> made = factory(link_->session());
    // The cast gives null both for a controller of another type and for no controller, so one
    // check covers both.
    EXPECT_NE(nullptr, dynamic_cast<StorageMgmtController*>(made.get()));
}

// Version 6.2 is Windows Server 2012, where the attribute decides and only "true" among these rows
// turns fetching on. On 6.3 the attribute is not consulted: even fetchiscsi="false" leaves the
// answer true.
TEST_F(StorageJobTest, FetchIscsiIsReadOnlyOnWindowsServer2012)
{
    struct Row {
        const char* version;
        const char* attribute;
        bool fetch;
    };
    const Row rows[] = {
        {"Major=6\nMinor=2\nProductType=3\n", "", false},
        {"Major=6\nMinor=2\nProductType=3\n", " fetchiscsi=\"true\"", true},
        {"Major=6\nMinor=2\nProductType=3\n", " fetchiscsi=\"yes\"", false},
        {"Major=6\nMinor=3\nProductType=3\n", " fetchiscsi=\"false\"", true},
        {"Major=6\nMinor=3\nProductType=3\n", "", true},
    };
    for (const Row& row : rows) {
        makeJob({});
        // The version file lies under the root of the host that makeJob has just set up, so it is
        // written after makeJob and before init reads the request.
        std::ofstream(link_->host().root() + "/os_version.txt") << row.version;
        ASSERT_EQ(0, controller_->init(std::string("<storagemgmt opcode=\"scanluns\"") + row.attribute + "/>"));
        EXPECT_EQ(row.fetch, controller_->isFetchIscsi()) << row.version << row.attribute;
    }
}

// The options are name#value pairs parted by a bar. The password travels encrypted and is held
// decrypted by the ASM instance, while the account name is also written to a keeper file.
TEST_F(StorageJobTest, AsmOptionsGiveTheGridAccountItsDecryptedPassword)
{
    makeJob({});
    const std::string request = "<storagemgmt opcode=\"scanluns\" asmoptions=\"asmuser#grid|asmpassword#" +
                                encryptString("asm secret") + "\"/>";
    ASSERT_EQ(0, controller_->init(request));
    EXPECT_EQ("grid", ASMInstance::instance()->getUser());
    EXPECT_EQ("asm secret", ASMInstance::instance()->getPassword());
    // The string starts empty, so a keeper file that is absent fails the comparison below just as
    // a wrong name does.
    std::string keeper;
    std::getline(std::ifstream(platform::hostPath(std::string("/tal/touch/grid.keeper"))), keeper);
    EXPECT_EQ("grid", keeper);
}

TEST_F(StorageJobTest, AScanWalksEveryPhaseHandsEachServiceTheLunsAndClosesTheLinkAfterItsReply)
{
    StorageConnector* first = connector();
    StorageConnector* second = connector();
    // The five lun elements cover the forms of localId. The word before the space gives the type
    // whatever its case, so "HCTL 1:0:0:2" becomes type 1 with local 1:0:0:2, and "PCI" gives type
    // 3. The unknown word "lun" leaves u3 without type or local id, a lone "hctl" gives type 1
    // with an empty id, and the element without a uuid is dropped.
    const Lines messages =
        run("<storagemgmt opcode=\"scanluns\"><lun uuid=\"u1\" localId=\"HCTL 1:0:0:2\"/>"
            "<lun uuid=\"u2\" localId=\"PCI 0000:00:10.0\" pciSlotNumber=\"7\"/><lun localId=\"hctl 9:9:9:9\"/>"
            "<lun uuid=\"u3\" localId=\"lun 7\"/><lun uuid=\"u4\" localId=\"hctl\"/></storagemgmt>",
            {first, second});
    EXPECT_EQ(Lines{reply("scanluns", "OK")}, messages);
    EXPECT_TRUE(closed());
    EXPECT_EQ(walk(1, 22), controller_->phases);
    // The list holds one entry per quit, so this checks both that the job ended with 0 and that it
    // ended once.
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    const Lines expected = {"scanLuns_Impl [u1{type=1,local=1:0:0:2},u2{type=3,local=0000:00:10.0},u3,"
                            "u4{type=1,local=}] []"};
    // Both services get the full list; the LUNs are not shared out between connectors.
    EXPECT_EQ(expected, first->script().record.lines());
    EXPECT_EQ(expected, second->script().record.lines());

    // Of the operations' entry lines, only the request's own.
    const std::string log = log_.text();
    // The search restarts one character past the last match, so each entry line is counted once. A
    // count above one would mean that the walk also entered the state of an operation the request
    // did not name.
    size_t entries = 0;
    for (size_t at = log.find("StorageMgmtController: Entering"); at != std::string::npos;
         at = log.find("StorageMgmtController: Entering", at + 1))
        ++entries;
    EXPECT_EQ(1u, entries);
    EXPECT_NE(std::string::npos, log.find("StorageMgmtController: Entering ScanLuns\n"));
}

// A failed scan is reported in general terms. The reply carries no error code, and the job quits
// with 1 and not with the service's own 5062, unlike a failed "removeluns", which passes its code
// on.
TEST_F(StorageJobTest, AFailedOrRefusedScanIsAnsweredFailedAndEndsTheJobBeforeTheLinkCloses)
{
    // A service that finds no device for a LUN.
    StorageConnector* failing = connector(5062);
    EXPECT_EQ(Lines{reply("scanluns", "failed")},
              run("<storagemgmt opcode=\"scanluns\"><lun uuid=\"u1\"/></storagemgmt>", {failing}));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    // The walk stops at phase 2, where the scan runs; the later phases are not entered after a
    // failure.
    EXPECT_EQ(walk(1, 2), controller_->phases);
    EXPECT_EQ(Lines{"scanLuns_Impl [u1] []"}, failing->script().record.lines());

    // The first service's queue refuses: the second is never called.
    StorageConnector* refusing = connector();
    refusing->script().refuseQueue = true;
    StorageConnector* second = connector();
    EXPECT_EQ(Lines{reply("scanluns", "failed")},
              run("<storagemgmt opcode=\"scanluns\"><lun uuid=\"u1\"/></storagemgmt>", {refusing, second}));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    // The refusing service counts one entry, so it was reached and then declined the work; the
    // refusal itself is enough to stop the loop over the connectors.
    EXPECT_EQ(1, refusing->script().entries.load());
    EXPECT_EQ(0, second->script().entries.load());
}

TEST_F(StorageJobTest, WithoutAStorageServiceNothingIsReportedDone)
{
    // A connector that offers no storage management.
    OracleServiceProvider pending;
    for (const char* request : {"<storagemgmt opcode=\"scanluns\"><lun uuid=\"u1\"/></storagemgmt>",
                                "<storagemgmt opcode=\"replacelun\"><lun uuid=\"u1\"/><targetlun uuid=\"u2\"/>"
                                "</storagemgmt>"}) {
        // The log is emptied for each request, otherwise the message from the scan would satisfy
        // the search made for "replacelun".
        log_.clear();
        const Lines messages = run(request, {&pending});
        ASSERT_EQ(1u, messages.size()) << request;
        EXPECT_NE(std::string::npos, messages[0].find("value=\"failed\"")) << messages[0];
        EXPECT_EQ(std::vector<int>{1}, controller_->quits) << request;
        EXPECT_NE(std::string::npos, log_.text().find("No storage-management service to carry out the request, err 5042"))
            << request;
    }
}

TEST_F(StorageJobTest, AServiceThatNeverRunsFailsTheFirstPhaseAndTheApplianceHearsWhy)
{
    // The clock sits in an optional so that it can be taken away in the middle of the test, before
    // the controller is destroyed.
    std::optional<backup_testing::StillClock> still;
    still.emplace();
    StorageConnector* stuck = connector();
    stuck->script().neverRuns = true;
    const Lines messages = run("<storagemgmt opcode=\"removeluns\"><lun uuid=\"u1\"/></storagemgmt>", {stuck});
    // This failure comes from the phase and not from an operation, so the reply includes the error
    // code and its text, which the plain failed replies of the scan leave out.
    EXPECT_EQ(Lines{reply("removeluns", "failed",
                          "errorcode=\"5042\" message=\"" + getErrorMessage(5042) + "\" ")},
              messages);
    // The job quits with 5042 itself here, not with the general 1.
    EXPECT_EQ(std::vector<int>{5042}, controller_->quits);
    EXPECT_EQ(std::vector<int>{1}, controller_->phases);
    EXPECT_EQ(0, stuck->script().entries.load());
    // Time runs again (fast) for the service to close.
    still.reset();
    // The order matters: the still clock goes first, then the fixture's clock is installed, and
    // only then is the controller destroyed. With time still standing, closing the service could
    // wait on a clock that does not move.
    platform::setClock(&clock_);
    controller_.reset();
}

TEST_F(StorageJobTest, AHeartbeatAskedForGoesOutOnceBeforeTheWork)
{
    // "true" is not the word sendHeartBeat accepts, so the second round is the same request
    // without a heartbeat. The service must be called identically in both rounds.
    for (const char* flag : {"yes", "true"}) {
        StorageConnector* storage = connector();
        const Lines messages = run(std::string("<storagemgmt opcode=\"preparevolumes\" sendHeartBeat=\"") + flag +
                                       "\" mountVols=\"yes\" renamedg=\"yes\" dgname=\"dg7\"><lun uuid=\"p1\"/>"
                                       "</storagemgmt>",
                                   {storage});
        const Lines expected = std::string(flag) == "yes"
                                   ? Lines{kHeartbeatFrame, reply("preparevolumes", "OK")}
                                   : Lines{reply("preparevolumes", "OK")};
        EXPECT_EQ(expected, messages) << flag;
        // The two flags arrive as true and the disk group name follows them, so the options reach
        // the service and are not merely stored in the controller.
        EXPECT_EQ(Lines{"prepareVolumes_Impl [p1] true true dg7"}, storage->script().record.lines());
    }
}

TEST_F(StorageJobTest, RequestsWithoutTheirLunsAreRefusedBeforeAnyServiceIsCalled)
{
    // A LUN without a uuid counts as no LUN, which is why the second request is refused like the
    // first. "replacelun" needs one LUN and a target: two LUNs, no target, or a target alone are
    // each refused.
    const char* requests[] = {
        "<storagemgmt opcode=\"preparevolumes\"/>",
        "<storagemgmt opcode=\"preparevolumes\"><lun objectScsiId=\"s\"/></storagemgmt>",
        "<storagemgmt opcode=\"replacelun\"><lun uuid=\"a\"/><lun uuid=\"b\"/><targetlun uuid=\"t\"/></storagemgmt>",
        "<storagemgmt opcode=\"replacelun\"><lun uuid=\"a\"/></storagemgmt>",
        "<storagemgmt opcode=\"replacelun\"><targetlun uuid=\"t\"/></storagemgmt>",
        "<storagemgmt opcode=\"removeunmappedluns\"/>",
    };
    for (const char* request : requests) {
        StorageConnector* storage = connector();
        const Lines messages = run(request, {storage});
        ASSERT_EQ(1u, messages.size()) << request;
        EXPECT_NE(std::string::npos, messages[0].find("value=\"failed\"")) << request;
        EXPECT_EQ(0, storage->script().entries.load()) << request;
        EXPECT_EQ(std::vector<int>{1}, controller_->quits) << request;
    }

    // One LUN and its target: moved.
    StorageConnector* storage = connector();
    // Two targets are not refused: the later one replaces the earlier, so the service is handed
    // t2.
    EXPECT_EQ(Lines{reply("replacelun", "OK")},
              run("<storagemgmt opcode=\"replacelun\"><lun uuid=\"a\"/><targetlun uuid=\"t1\"/>"
                  "<targetlun uuid=\"t2\"/></storagemgmt>",
                  {storage}));
    EXPECT_EQ(Lines{"replaceLun_Impl a t2"}, storage->script().record.lines());
}

TEST_F(StorageJobTest, AnOperationThisAgentDoesNotCarryIsAnsweredFailed)
{
    // Every operation of the table has its state; one that had none would be answered by this one.
    StorageConnector* storage = connector();
    makeJob({storage});
    ASSERT_EQ(0, controller_->init("<storagemgmt opcode=\"sap-config\"/>"));
    // The state is built by hand and executed directly, outside the walk, because no opcode leads
    // to it. The request read before it gives the reply its "sap-config" name.
    UnbuiltStorageState state(*controller_, 16);
    const ExecutionResult result = state.execute();
    // The state reports failure with the general code 1, while the specific 5040 goes only into
    // the reply.
    EXPECT_TRUE(result.isFailed());
    EXPECT_EQ(1, result.getErrorCode());
    EXPECT_EQ(Lines{reply("sap-config", "failed",
                          "errorcode=\"5040\" message=\"" + getErrorMessage(5040) + "\" ")},
              sent());
    EXPECT_EQ(0, storage->script().entries.load());
}

TEST_F(StorageJobTest, AnExecuteScriptRequestRunsItsScriptAndTheWalkGoesOnToTheEnd)
{
    // The job is made before the script is written, because the script must lie in that job's
    // installation folder; runMade then starts this same job instead of making a new one.
    makeJob({});
    const fs::path scripts = platform::hostPath(std::string(backup_testing::TestInstallation::kInstallDir) + "\\scripts");
    fs::create_directories(scripts);
    // The file has a .bat name but shell content, since the test host runs it as an ordinary
    // executable. For the same reason it needs the execute permission set below.
    std::ofstream(scripts / "ok.bat") << "#!/bin/sh\nexit 0\n";
    fs::permissions(scripts / "ok.bat", fs::perms::owner_all);

    // The script's run keeps the appliance informed with heartbeats of its own.
    Lines messages = runMade("<storagemgmt opcode=\"executescript\" scriptname=\"ok.bat\"/>");
    // Dropping the heartbeat frames makes the comparison independent of how many were sent while
    // the script ran.
    messages.erase(std::remove(messages.begin(), messages.end(), kHeartbeatFrame), messages.end());
    EXPECT_EQ(Lines{reply("executescript", "OK")}, messages);
    EXPECT_EQ(walk(1, 22), controller_->phases);
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_TRUE(closed());
    EXPECT_NE(std::string::npos, log_.text().find("StorageMgmtController: Entering exeScript_"));

    // Without a script name the request is accepted but its operation fails. The reply names 5921,
    // while the job still quits with 1.
    const Lines failed = run("<storagemgmt opcode=\"executescript\"/>", {});
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(std::string::npos, failed[0].find("errorcode=\"5921\""));
    EXPECT_NE(std::string::npos, failed[0].find("value=\"failed\""));
    EXPECT_EQ(std::vector<int>{1}, controller_->quits);
}

// The "removeluns" exchange: a reply, then the appliance's follow-up on the same link.
class RemoveLunsTest : public StorageJobTest {
protected:
    // The constants describe one request and the two service calls it can lead to. Both calls
    // carry m1 and m2: the first removes them while mapped, the second is the clean-up made when
    // no follow-up does it. A follow-up that does arrive brings its own LUNs, so the recorded line
    // tells the two apart.
    static constexpr const char* kRemove =
        "<storagemgmt opcode=\"removeluns\" keepSession=\"true\" backupname=\"Img1\">"
        "<lun uuid=\"m1\" localId=\"hctl 2:0:0:1\"/><lun uuid=\"m2\"/></storagemgmt>";
    static constexpr const char* kRemovedLine = "removeMappedLuns_Impl [m1{type=1,local=2:0:0:1},m2] [] false";
    static constexpr const char* kCleanedUpLine = "removeUnmappedLuns_Impl [m1{type=1,local=2:0:0:1},m2] [] false";

    // Starts the exchange on the job made last and reads the first reply; the job then waits.
    std::string firstReply(const std::string& request)
    {
        // EXPECT is used because an ASSERT can stand only in a function returning void, and this
        // one returns the reply.
        EXPECT_EQ(0, begin(request));
        return link_->nextReply();
    }
    // For tests that need nothing prepared between making the job and starting it. Those that
    // write files or set configuration first call makeJob themselves and then the other overload.
    std::string firstReply(const std::string& request, StorageConnector* storage)
    {
        makeJob({storage});
        return firstReply(request);
    }

    // The journal holds other calls too; keeping just these two, in order, lets a test check that
    // the session was opened once and closed once across the whole exchange.
    Lines sessionCalls() const
    {
        Lines calls;
        for (const std::string& call : journal_.calls())
            if (call == "openSession" || call == "closeSession")
                calls.push_back(call);
        return calls;
    }

    static void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }
};

// The reply repeats keepSession="true", which tells the appliance that the job is waiting for a
// second request on this link.
TEST_F(RemoveLunsTest, AKeptSessionRunsTheFollowUpOnTheSameLinkAndTheBackupsFilesGo)
{
    StorageConnector* storage = connector();
    makeJob({storage});
    fs::create_directories(tmpData());
    // The link's target lies beside the temporary folder, so following the link during removal
    // would show up as damage outside it.
    const fs::path outside = tmpData().parent_path() / "outside";
    // The image's four saved files go by their whole names; another image whose name begins the same way, a name
    // that only looks like one of them, a folder and a link stay.
    const std::vector<std::string> saved = {"Img1_restore-init", "Img1_restore-prepare", "Img1_restore-mount",
                                            "Img1_restore-mount_response"};
    for (const std::string& name : saved)
        writeFile(tmpData() / name, "a");
    for (const char* name : {"Img10_restore-init", "Img1_1_restore-init", "Img1_a", "Img1"})
        writeFile(tmpData() / name, "kept");
    writeFile(outside, "kept");
    fs::create_directories(tmpData() / "Img1_dir");
    fs::create_symlink(outside, tmpData() / "Img1_link");

    EXPECT_EQ(reply("removeluns", "OK", "keepSession=\"true\" "), firstReply(kRemove));
    // This is checked straight after the first reply, so the files must already be gone by then
    // and do not depend on the follow-up.
    for (const std::string& name : saved)
        EXPECT_FALSE(fs::exists(tmpData() / name)) << name;
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // file it points to.
    for (const char* kept : {"Img10_restore-init", "Img1_1_restore-init", "Img1_a", "Img1", "Img1_dir", "Img1_link"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmpData() / kept))) << kept;
    std::string content;
    std::getline(std::ifstream(outside), content);
    EXPECT_EQ("kept", content);
    EXPECT_NE(std::string::npos,
              log_.text().find("Unlinking file C:\\Program Files\\Talvoro\\tmpdata\\Img1_restore-init"));
    EXPECT_FALSE(controller_->isFinished());

    link_->send("<storagemgmt opcode=\"removeunmappedluns\"><lun uuid=\"x1\"/><lun uuid=\"x2\"/></storagemgmt>");
    ASSERT_TRUE(runToEnd());
    // The first reply was already taken from the link, so only the answer to the follow-up is
    // left.
    EXPECT_EQ(Lines{reply("removeunmappedluns", "OK")}, sent());
    EXPECT_TRUE(closed());
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
    EXPECT_EQ(walk(1, 22), controller_->phases);
    // The follow-up's own x1 and x2 are used, not the m1 and m2 of the first request, and no
    // further clean-up call comes after it.
    EXPECT_EQ((Lines{kRemovedLine, "removeUnmappedLuns_Impl [x1,x2] [] false"}), storage->script().record.lines());
    EXPECT_EQ((Lines{"openSession", "closeSession"}), sessionCalls());
}

// A refused name skips only the saved files: the LUN removal still runs and is answered OK. The
// planted files are what these names would lead to if they were simply joined to the folder, for
// example "sub\x" followed by "_a".
TEST_F(RemoveLunsTest, ABackupNameThatIsNotOnePlainNameRemovesNothing)
{
    for (const char* name : {"..", "sub\\x", "sub/x", "C:x"}) {
        makeJob({connector()});
        fs::create_directories(tmpData() / "sub");
        writeFile(tmpData() / "sub" / "x_a", "a");
        writeFile(tmpData() / ".._a", "b");
        EXPECT_EQ(reply("removeluns", "OK"),
                  firstReply(std::string("<storagemgmt opcode=\"removeluns\" backupname=\"") + name +
                             "\"><lun uuid=\"m1\"/></storagemgmt>"))
            << name;
        EXPECT_TRUE(fs::exists(tmpData() / "sub" / "x_a")) << name;
        EXPECT_TRUE(fs::exists(tmpData() / ".._a")) << name;
        EXPECT_NE(std::string::npos, log_.text().find(std::string("Not removing saved files for '") + name +
                                                      "': the name is not one plain file name"))
            << name;
    }
}

// The scan is not run, and the reply is still named after "removeluns", the operation that owns
// the exchange. No clean-up call is made in this case, unlike when the link or the heartbeat
// fails, but the session is closed all the same.
TEST_F(RemoveLunsTest, AFollowUpOfAnotherOperationIsAnsweredAsAFailedRemoval)
{
    StorageConnector* storage = connector();
    ASSERT_EQ(reply("removeluns", "OK", "keepSession=\"true\" "), firstReply(kRemove, storage));
    link_->send("<storagemgmt opcode=\"scanluns\"><lun uuid=\"x1\"/></storagemgmt>");
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(Lines{reply("removeluns", "failed")}, sent());
    EXPECT_EQ(std::vector<int>{5040}, controller_->quits);
    EXPECT_EQ(Lines{kRemovedLine}, storage->script().record.lines());
    EXPECT_EQ((Lines{"openSession", "closeSession"}), sessionCalls());
}

// keepSession is missing from the failed reply, since no follow-up is awaited. The job goes on by
// itself to the clean-up, because the request had asked for the session to be kept, and 5060
// remains the code it quits with.
TEST_F(RemoveLunsTest, AFailedRemovalEndsTheJobWithItsOwnCodeAfterCleaningUpAKeptSession)
{
    StorageConnector* storage = connector(5060);
    EXPECT_EQ(reply("removeluns", "failed"), firstReply(kRemove, storage));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(std::vector<int>{5060}, controller_->quits);
    EXPECT_EQ((Lines{kRemovedLine, kCleanedUpLine}), storage->script().record.lines());
    EXPECT_EQ((Lines{"openSession", "closeSession"}), sessionCalls());
}

TEST_F(RemoveLunsTest, WhileWaitingTheAgentKeepsTheApplianceAwakeAndGivesUpOnlyWhenItIsGone)
{
    StorageConnector* storage = connector();
    makeJob({storage});
    // The interval belongs to the host of the job just made and has to be set before the job
    // begins to wait.
    link_->host().setConfig(kConfigHeartbeatInterval, "1");
    ASSERT_EQ(0, begin(kRemove));
    ASSERT_EQ(reply("removeluns", "OK", "keepSession=\"true\" "), link_->nextReply());
    // No heartbeat from the appliance for an interval: the agent sends one, and still waits.
    ASSERT_TRUE(link_->pumpUntil([&] { return link_->messenger().heartbeats >= 1; }));
    // Pumping a little longer gives a wrong ending time to show itself before the job is checked
    // as still waiting.
    link_->socket().pump(100);
    EXPECT_FALSE(controller_->isFinished());
    EXPECT_EQ(Lines{kRemovedLine}, storage->script().record.lines());

    // Its heartbeat no longer goes: the LUNs are cleaned up as the follow-up would have, and the job ends.
    link_->messenger().failHeartbeats = true;
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(std::vector<int>{5063}, controller_->quits);
    EXPECT_EQ((Lines{kRemovedLine, kCleanedUpLine}), storage->script().record.lines());
    EXPECT_EQ((Lines{"openSession", "closeSession"}), sessionCalls());
}

// A closed link quits with 5017 and an unsendable heartbeat with 5063, so the two ways of losing
// the appliance stay distinct although the clean-up is the same.
TEST_F(RemoveLunsTest, TheLinkClosingWhileWaitingEndsTheJobAfterTheCleanUp)
{
    StorageConnector* storage = connector();
    ASSERT_EQ(reply("removeluns", "OK", "keepSession=\"true\" "), firstReply(kRemove, storage));
    ::shutdown(link_->socket().applianceFd(), SHUT_RDWR);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(std::vector<int>{5017}, controller_->quits);
    EXPECT_EQ((Lines{kRemovedLine, kCleanedUpLine}), storage->script().record.lines());
    EXPECT_EQ((Lines{"openSession", "closeSession"}), sessionCalls());
}

} // namespace
