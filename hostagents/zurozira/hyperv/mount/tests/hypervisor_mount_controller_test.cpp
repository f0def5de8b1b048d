// The hypervisor-mount job run whole on a socket session, as the appliance sees it: the replies to each kind of
// request, what the connectors' services were handed, the closing reply of a failure, and the configuration files
// received after the request.
#include "hostagents/zurozira/hyperv/mount/hypervisor_mount_controller.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/mount/testing/fake_mount_connector.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using aux_testing::JobRun;
using aux_testing::kDeclaration;
using backup_testing::ApplianceLink;
using hyperv_mount_testing::MountConnector;
using hyperv_mount_testing::MountScript;
using Listing = std::map<std::string, std::string>;

// Used both as the session's job name and as the name of the job's folder under tmpdata.
constexpr const char* kJob = "Job_7";
// A Windows path, as the agent uses it; platform::hostPath turns it into the place on the test
// host.
constexpr const char* kTmpData = "C:\\Program Files\\Talvoro\\tmpdata";

// A controller whose connectors the test gives.
class TestController : public HypervisorMountController {
public:
    TestController(SessionContext& session, std::vector<ServiceProvider*> providers)
        : HypervisorMountController(session), providers_(std::move(providers))
    {}

protected:
    // Replaces the lookup of the host's connectors, so a job sees exactly those the test passes,
    // in that order. An empty list stands for a host without any. The pointers are not owned here.
    std::vector<ServiceProvider*> listProviders() override { return providers_; }

private:
    std::vector<ServiceProvider*> providers_;
};

// Whether xmllint takes the text for well-formed XML.
bool wellFormed(const std::string& text)
{
    // The text goes to xmllint's standard input and the verdict comes back as its exit status from
    // pclose. Where xmllint is not installed the shell's own failure status makes every text count
    // as malformed, so the tests need the tool.
    FILE* lint = ::popen("xmllint --noout - 2>/dev/null", "w");
    if (lint == nullptr)
        return false;
    std::fwrite(text.data(), 1, text.size(), lint);
    return ::pclose(lint) == 0;
}

std::string document(const std::string& element) { return std::string(kDeclaration) + element; }

std::string ok(const std::string& children = "")
{
    // Replies are compared as text, so the two spellings matter: without children the element
    // closes itself, with children it gets an end tag.
    return document(children.empty() ? "<hypervisor-mount value=\"OK\"/>"
                                     : "<hypervisor-mount value=\"OK\">" + children + "</hypervisor-mount>");
}

// An attribute with its leading blank, left out when empty (as every element the agent writes does).
std::string attribute(const std::string& name, const std::string& value)
{
    return value.empty() ? "" : " " + name + "=\"" + value + "\"";
}

// The attributes stand in the order of the reply's text, and empty ones vanish: machine("vm1", "",
// "u1") gives a running machine with vmname and vmuuid but no vmpath.
std::string machine(const std::string& name, const std::string& path, const std::string& uuid,
                    const std::string& status = "running")
{
    return "<virtualMachine" + attribute("status", status) + attribute("vmname", name) + attribute("vmpath", path) +
           attribute("vmuuid", uuid) + "/>";
}

// A disk as the services list them (disk() below), or with no details at all.
std::string diskElement(const char* element, const std::string& name, const std::string& file, bool boot = false,
                        bool details = true)
{
    // These values are the ones disk() below sets, so a disk from a script comes back with
    // details. The disks a mount reply maps come from the request, which gave only name, file and
    // boot flag, hence the form without details.
    const std::string controller = details ? "controllerid=\"c0\" controlleridentifier=\"ci\" controllertype=\"SCSI\" "
                                             "diskid=\"0\" disktype=\"Virtual Hard Disk\" "
                                           : "";
    return std::string("<") + element + " " + controller + "filename=\"" + file + "\" isbootvmdk=\"" +
           (boot ? "true" : "false") + "\" name=\"" + name + "\"/>";
}

// The errors and warnings are the services' own texts, while "message" is the catalogue's text for
// the code. Empty texts leave their attribute out, which is why many expected failures show no
// warningmessage.
std::string failed(int code, const std::string& warnings, const std::string& errors)
{
    return document("<hypervisor-mount" + attribute("errorcode", std::to_string(code)) +
                    attribute("errormessage", errors) + attribute("message", getErrorMessage(code)) +
                    attribute("value", "failed") + attribute("warningmessage", warnings) + "/>");
}

// A request that cannot be accepted is answered with an agentError element rather than a failed
// hypervisor-mount, and the cases that expect it also expect 5211 from the job's start.
const std::string kMalformed = document(
    "<agentError errorcode=\"5211\" errormessage=\"Talvoro Connector: Encountered malformed hypervisor-mount "
    "command\"/>");

// The order of the parents matters: a listing with parentdisk shows the last one. With parents
// d1_A.avhdx and d1.vhdx the disk d1_B.avhdx is listed as d1.vhdx.
std::shared_ptr<VirtualDisk> disk(const std::string& name, const std::string& file,
                                  std::vector<std::string> parents = {})
{
    auto d = std::make_shared<VirtualDisk>();
    d->name = name;
    d->fileName = file;
    d->parentFiles = std::move(parents);
    d->diskType = "Virtual Hard Disk";
    d->diskId = "0";
    d->controllerId = "c0";
    d->controllerType = "SCSI";
    d->controllerIdentifier = "ci";
    return d;
}

std::string request(const std::string& attributes, const std::string& children = "")
{
    return "<hypervisor-mount " + attributes + (children.empty() ? "/>" : ">" + children + "</hypervisor-mount>");
}

// What the appliance announces for a file that follows the request.
std::string sending(const std::string& name, size_t length, const std::string& checksum = "")
{
    // The length is whatever the caller states, not measured from a body, so a test can announce
    // more bytes than it sends. Without a checksum the attribute is left out altogether, which is
    // a different case from a checksum of "0".
    return "<sending filename=\"" + name + "\" length=\"" + std::to_string(length) + "\"" +
           (checksum.empty() ? "" : " checksum=\"" + checksum + "\"") + "/>";
}

// The decimal text of the controller's own checksum, as the sending element carries it. That this
// function is right is checked apart, against ConfigFileChecksum.
std::string checksumOf(const std::string& content)
{
    return std::to_string(HypervisorMountController::configFileChecksum(
        reinterpret_cast<const unsigned char*>(content.data()), content.size()));
}

// The machine most requests name; accepted ones answer with it as machine("vm1", "D:\\vms", "u1").
const std::string kVm = "<virtualMachine vmuuid=\"u1\" vmname=\"vm1\" vmpath=\"D:\\vms\"/>";

// Each run gets a fresh link and controller, while the installation stays for the whole test. The
// listing taken before a run is what written() compares with, so it shows only the changes since
// the latest run began.
class HypervisorMountJobTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The controller was built on the link's session, so it has to go before the link does.
        controller_.reset();
        link_.reset();
    }

    // One job on a fresh link whose session carries the job name as the dispatcher sets it; the bodies follow the
    // request on the link.
    JobRun run(const std::string& text, std::vector<ServiceProvider*> providers,
               const std::vector<std::string>& bodies = {}, const std::string& jobName = kJob)
    {
        // The same order as in TearDown: the previous run's controller goes first, then the link
        // whose session it used.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        link_->session().setJobName(jobName);
        // The folder is made before the listing is taken, otherwise tmpdata itself would count as
        // something the job wrote.
        makeTmpData();
        before_ = rootListing();
        controller_ = std::make_unique<TestController>(link_->session(), std::move(providers));
        // The bodies are sent before the job is started, so they are already on the link when it
        // comes to read the announced files.
        for (const std::string& body : bodies)
            link_->send(body);
        JobRun job = aux_testing::runJob(*link_, *controller_, text);
        // Checked for every run, so a test that compares only part of the outcome still notices a
        // reply that is not XML.
        for (const std::string& reply : job.replies)
            EXPECT_TRUE(wellFormed(reply)) << reply;
        return job;
    }

    // Everything under the platform root, by path.
    static Listing rootListing() { return backup_testing::treeListing(std::getenv("ZUROZIRA_PLATFORM_ROOT")); }
    // What the job added or changed under the platform root.
    Listing written() const
    {
        // An entry counts when its path is new or its text differs from before. A path that has
        // disappeared is not reported.
        Listing changed;
        for (const auto& [path, entry] : rootListing()) {
            auto old = before_.find(path);
            if (old == before_.end() || old->second != entry)
                changed[path] = entry;
        }
        return changed;
    }
    // The listing's name of an entry under tmpdata (a Windows path relative to it).
    static std::string inTmpData(const std::string& relative)
    {
        const std::string root = std::getenv("ZUROZIRA_PLATFORM_ROOT");
        // Cuts off the root and the separator behind it, since the listing names its entries
        // relative to the root. With a root of 9 characters the name begins at index 10. This
        // needs a root without a closing separator.
        return platform::hostPath(std::string(kTmpData) + "\\" + relative).substr(root.size() + 1);
    }
    // The agent makes its tmpdata folder at start-up.
    static void makeTmpData() { std::filesystem::create_directories(platform::hostPath(kTmpData)); }

    // Members are destroyed in reverse order, so the clock and the installation outlast the link
    // and the controller.
    backup_testing::FastClock clock_;
    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<TestController> controller_;
    Listing before_;
};

TEST_F(HypervisorMountJobTest, EachRequestIsAnsweredAsItsKindAsksAndItsServiceIsHandedTheRequest)
{
    // The children of the unmount case that names no machine: one disk, "own", which must reach
    // the service although there is no machine to go with it.
    const std::string parents = "<vmvolumes><vmvolume name=\"own\" filename=\"D:\\own.vhdx\"/></vmvolumes>";
    struct Case {
        const char* title;
        std::string text;
        std::vector<std::shared_ptr<VirtualDisk>> disks; // what getVmDisks finds
        bool setDeleted;
        // Either 0, and the job runs to its end, or 5211, and the request is turned down before
        // any service exists.
        int initCode;
        std::vector<std::string> replies;
        // The lines the script recorded, which show what the job made of the request. They stay
        // empty for a request that was turned down.
        std::vector<std::string> calls;
        std::vector<std::string> bodies; // the contents of the files announced, behind the request
    };
    // The operation is matched without regard to case but handed on as written, as "Mount" shows.
    // Of the mappings, b2 has no restoeObjectId and is dropped, while b3 has no local id and
    // appears in maps alone. A LUN's uuid loses everything up to its first dot, so "6000c29.abc"
    // becomes "abc" and "x.y.z" becomes "y.z"; "plain" stays whole and an empty uuid is skipped.
    // The clean request takes its machine from its own attributes, so vm9 is removed and not the
    // vm1 among its children.
    const std::vector<Case> cases = {
        {"not XML", "<hypervisor-mount operation=\"getvmdisks\" vmuuid=\"u1\"", {}, false, 5211, {kMalformed}, {}},
        {"another root", "<hypervisor-umount operation=\"getvmdisks\" vmuuid=\"u1\"/>", {}, false, 5211,
         {kMalformed}, {}},
        {"getvmdisks without vmuuid", request("operation=\"getvmdisks\" vmname=\"vm1\""), {}, false, 5211,
         {kMalformed}, {}},
        {"getvmdisks lists the disks, each by its last parent file",
         request("operation=\"getvmdisks\" vmname=\"vm1\" vmuuid=\"u1\" parentdisk=\"true\""),
         {disk("d1", "D:\\d1_B.avhdx", {"D:\\d1_A.avhdx", "D:\\d1.vhdx"}), disk("d2", "D:\\d2.vhdx")},
         false,
         0,
         {ok(machine("vm1", "", "u1") + "<vmvolumes>" + diskElement("vmvolume", "d1", "D:\\d1.vhdx") +
             diskElement("vmvolume", "d2", "D:\\d2.vhdx") + "</vmvolumes>")},
         {"getVmDisks vm=vm1|u1|"}},
        {"getvmdisks without parentdisk keeps the disk's own file",
         request("operation=\"GETVMDISKS\" vmuuid=\"u1\""),
         {disk("d1", "D:\\d1_B.avhdx", {"D:\\d1.vhdx"})},
         false,
         0,
         {ok(machine("", "", "u1") + "<vmvolumes>" + diskElement("vmvolume", "d1", "D:\\d1_B.avhdx") +
             "</vmvolumes>")},
         {"getVmDisks vm=|u1|"}},
        {"getvmdisks of a machine without disks", request("operation=\"getvmdisks\" vmuuid=\"u1\""), {}, false, 0,
         {ok(machine("", "", "u1"))}, {"getVmDisks vm=|u1|"}},
        {"mount with only vmname", request("operation=\"mount\"", "<virtualMachine vmname=\"vm1\"/>"), {}, false,
         5211, {kMalformed}, {}},
        {"an operation outside the table", request("operation=\"resize\"", kVm), {}, false, 5211, {kMalformed}, {}},
        {"Mount hands over everything and replies with the mappings",
         request("operation=\"Mount\" poweron=\"true\"",
                 "<hostObject2zorObject2retoreObjectMappings>"
                 "<objectMapping hostBackupObjectId=\"b1\" restoeObjectId=\"m1\" restoeObjectLocalId=\"l1\"/>"
                 "<objectMapping hostBackupObjectId=\"b2\"/>"
                 "<objectMapping hostBackupObjectId=\"b3\" restoeObjectId=\"m3\"/>"
                 "</hostObject2zorObject2retoreObjectMappings>"
                 "<vmvolumes><vmvolume name=\"d1\" filename=\"D:\\d1.vhdx\" isbootvmdk=\"True\"/></vmvolumes>"
                 "<FilesetDesc fullpath=\"C:\\fs\" spec=\"set1\"/>" +
                     kVm),
         {},
         false,
         0,
         {ok(machine("vm1", "D:\\vms", "u1") + "<vmObject2HostObjectMappings>" +
             diskElement("objectMapping", "d1", "D:\\d1.vhdx", true, false) +
             "</vmObject2HostObjectMappings>")},
         {"mountVolumes Mount fileset=C:\\fs\\set1 vm=vm1|u1|D:\\vms maps=b1>m1,b3>m3, local=m1>l1, "
          "disks=d1:D:\\d1.vhdx:boot, deletevm=0 poweron=1"}},
        {"unmount without a machine", request("operation=\"unmount\"", parents), {}, false, 0, {ok()},
         {"mountVolumes unmount fileset= vm=none maps= local= disks=own:D:\\own.vhdx, deletevm=0 poweron=0"}},
        {"unmount that deletes the machine", request("operation=\"unmount\" deletevm=\"true\"", kVm), {}, true, 0,
         {ok(machine("vm1", "D:\\vms", "u1", "deleted"))},
         {"mountVolumes unmount fileset= vm=vm1|u1|D:\\vms maps= local= disks= deletevm=1 poweron=0"}},
        {"addrdm", request("operation=\"addrdm\"",
                           "<luns><lun uuid=\"6000c29.abc\"/><lun uuid=\"\"/><lun uuid=\"plain\"/></luns>" + kVm),
         {}, false, 0, {ok(machine("vm1", "D:\\vms", "u1"))}, {"addRdmLuns vm=vm1|u1|D:\\vms luns=abc:0,plain:0,"}},
        {"removerdm", request("operation=\"removerdm\"", "<luns><lun uuid=\"x.y.z\"/></luns>" + kVm), {}, false, 0,
         {ok(machine("vm1", "D:\\vms", "u1"))}, {"removeRdmLuns vm=vm1|u1|D:\\vms luns=y.z:0,"}},
        // The file's contents are read off the link all the same.
        {"clean ignores the children",
         request("operation=\"clean\" name=\"vm9\" uniqueid=\"u9\" username=\"dom\\admin\"",
                 kVm + "<luns><lun uuid=\"a.b\"/></luns>" + sending("vm.xml", 3)),
         {}, false, 0, {ok(machine("vm9", "", "u9"))}, {"removeVM vm=vm9|u9||dom\\admin|"}, {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A new script for each case keeps the recorded calls of one case out of the next.
        auto script = std::make_shared<MountScript>();
        script->disks = c.disks;
        // Only the unmount with deletevm sets this; the flag the service raises is what turns the
        // machine's status in the reply from "running" to "deleted".
        script->setDeleted = c.setDeleted;
        MountConnector connector(script);
        JobRun job = run(c.text, {&connector}, c.bodies);
        EXPECT_EQ(job.initCode, c.initCode);
        EXPECT_EQ(job.replies, c.replies);
        EXPECT_EQ(script->calls(), c.calls);
        if (c.initCode == 0) {
            EXPECT_TRUE(job.ended);
            EXPECT_TRUE(job.closed);
        } else {
            // A rejected request must not have created a service, although a connector that offers
            // one was at hand.
            EXPECT_TRUE(controller_->getServices().empty());
        }
        // Nothing was received or written for any of them.
        EXPECT_EQ(written(), Listing());
    }
}

TEST_F(HypervisorMountJobTest, EveryConnectorsServiceTakesPartAndTheDisksComeInServiceOrder)
{
    auto first = std::make_shared<MountScript>();
    auto second = std::make_shared<MountScript>();
    first->disks = {disk("a", "D:\\a.vhdx")};
    second->disks = {disk("b", "D:\\b.vhdx"), disk("c", "D:\\c.vhdx")};
    // The order of the connectors decides the order of the disks: a from the first, then b and c
    // from the second, in one list.
    MountConnector one(first), two(second);
    JobRun job = run(request("operation=\"getvmdisks\" vmname=\"vm1\" vmuuid=\"u1\""), {&one, &two});
    EXPECT_EQ(job.replies, std::vector<std::string>{ok(machine("vm1", "", "u1") + "<vmvolumes>" +
                                                       diskElement("vmvolume", "a", "D:\\a.vhdx") +
                                                       diskElement("vmvolume", "b", "D:\\b.vhdx") +
                                                       diskElement("vmvolume", "c", "D:\\c.vhdx") + "</vmvolumes>")});
    EXPECT_EQ(first->calls().size(), 1u);
    EXPECT_EQ(second->calls().size(), 1u);

    // No connector offers the service: the disks' listing goes on with none and answers for the machine alone;
    // work that only a service could do is never answered "OK".
    job = run(request("operation=\"getvmdisks\" vmname=\"vm1\" vmuuid=\"u1\""), {});
    EXPECT_EQ(job.replies, std::vector<std::string>{ok(machine("vm1", "", "u1"))});
    // Each of these requests is complete, the unmount without a machine included, so the failure
    // can only come from the missing service and not from the request's check. The second text is
    // the step's own failure line, which opens the error message.
    const std::pair<std::string, std::string> withoutService[] = {
        {request("operation=\"mount\"", kVm), "mountVolumes: Failed to mount volumes for restore"},
        {request("operation=\"unmount\""), "mountVolumes: Failed to mount volumes for restore"},
        {request("operation=\"addrdm\"", kVm), "addRdmLuns: Failed to add rdm luns"},
        {request("operation=\"removerdm\"", kVm), "removeRdmLuns: Failed to remove rdm luns"},
        {request("operation=\"clean\" uniqueid=\"u1\""), "removeVm: Failed to remove VM"},
    };
    for (const auto& [text, step] : withoutService) {
        SCOPED_TRACE(text);
        job = run(text, {});
        // 5002 is HypervisorMountState::kErrorNoService. The step's text and the reason are joined
        // by a colon, and as no service exists there are no warnings to add.
        EXPECT_EQ(job.replies, std::vector<std::string>{failed(
                                   5002, "", step + ": no connector of this host offers the hypervisor mount service")});
        EXPECT_TRUE(job.closed);
    }
}

TEST_F(HypervisorMountJobTest, AFailingServiceEndsTheJobWithTheClosingReplyAndEveryText)
{
    // In every case the first service succeeds and only the second fails, either by its answer or
    // by refusing the call. One failure among several services must fail the whole job.
    struct Case {
        const char* title;
        std::string text;
        int code;     // the second service's answer
        bool refuse;  // the second service's queue refuses the call
        int replyCode;
        const char* firstCall;
    } cases[] = {
        {"the machine is missing", request("operation=\"getvmdisks\" vmuuid=\"u1\""), 5276, false, 5276,
         "getVmDisks vm=|u1|"},
        {"disks could not be added", request("operation=\"mount\"", kVm), 5306, false, 5306,
         "mountVolumes mount fileset= vm=vm1|u1|D:\\vms maps= local= disks= deletevm=0 poweron=0"},
        {"a staging LUN stays online", request("operation=\"addrdm\"", "<luns><lun uuid=\"l1\"/></luns>" + kVm),
         5062, false, 5062, "addRdmLuns vm=vm1|u1|D:\\vms luns=l1:0,"},
        {"the call cannot be queued", request("operation=\"clean\" name=\"vm1\" uniqueid=\"u1\""), 0, true, 5042,
         "removeVM vm=vm1|u1|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto first = std::make_shared<MountScript>();
        auto second = std::make_shared<MountScript>();
        first->errorMessage = "first failed. ";
        first->warningMessage = "first warned. ";
        second->errorMessage = "second failed";
        // In the refused case this is 0, so the 5042 of the reply comes from the queue's refusal
        // and not from an answer of the service.
        second->code = c.code;
        second->refuseQueue = c.refuse;
        MountConnector one(first), two(second);
        JobRun job = run(c.text, {&one, &two});
        EXPECT_EQ(job.initCode, 0);
        EXPECT_TRUE(job.ended);
        // The texts of both services are joined in service order with nothing put between them;
        // the blank after "first failed." is part of the first text. The succeeding service's
        // texts are reported too.
        EXPECT_EQ(job.replies,
                  std::vector<std::string>{failed(c.replyCode, "first warned. ", "first failed. second failed")});
        EXPECT_TRUE(job.closed);
        // The first call was made, and had finished before the job answered.
        EXPECT_EQ(first->calls(), std::vector<std::string>{c.firstCall});
        // A refused call never reaches the service's thread, so the second script has recorded
        // nothing; a failing one was made and recorded once.
        EXPECT_EQ(second->calls().size(), c.refuse ? 0u : 1u);
    }
}

// A machine that did not start is no failure of the mount, but the appliance hears of it.
TEST_F(HypervisorMountJobTest, ASuccessCarriesTheServicesWarnings)
{
    auto script = std::make_shared<MountScript>();
    // The scripted code stays 0, so the warning alone must not turn the reply into a failure: the
    // value remains "OK", the machine is still listed, and the text is added as one more
    // attribute.
    script->warningMessage = "the virtual machine vm1 (u1) could not be started";
    MountConnector connector(script);
    JobRun job = run(request("operation=\"mount\" poweron=\"true\"", kVm), {&connector});
    EXPECT_EQ(job.replies, std::vector<std::string>{document(
                               "<hypervisor-mount value=\"OK\" warningmessage=\"the virtual machine vm1 (u1) could "
                               "not be started\">" +
                               machine("vm1", "D:\\vms", "u1") + "</hypervisor-mount>")});
}

TEST_F(HypervisorMountJobTest, AServiceThatNeverRunsFailsTheJobAndOneThatDoesNotCloseIsLeftToItsThread)
{
    // The still clock outlives every thread of the test's services: a thread that logs after its wait was given
    // up reads the clock that was set when it began.
    backup_testing::StillClock still;
    platform::setClock(&clock_);
    auto script = std::make_shared<MountScript>();
    // The service is created but never reports that it runs, so the job has to give up its wait
    // for the start.
    script->neverRuns = true;
    MountConnector connector(script);
    JobRun job;
    // The still clock is in force only around the steps whose wait is to be given up: this run,
    // and the controller's destruction further down.
    platform::setClock(&still);
    job = run(request("operation=\"getvmdisks\" vmuuid=\"u1\""), {&connector});
    platform::setClock(&clock_);
    EXPECT_TRUE(job.ended);
    EXPECT_EQ(job.replies, std::vector<std::string>{failed(
                               5042, "", "HypervisorMountController: A hypervisor mount service did not start within "
                                         "60 seconds")});
    // The job failed while waiting for the service to start, so no call was ever made on it.
    EXPECT_TRUE(script->calls().empty());

    // Cleared before the next run, whose new service shares this script and must be able to start.
    script->neverRuns = false;
    job = run(request("operation=\"getvmdisks\" vmuuid=\"u1\""), {&connector});
    // Asserted rather than expected, because the next line reads the first element.
    ASSERT_EQ(controller_->getServices().size(), 1u);
    // Taken while the controller still holds the service; after the controller is gone this
    // pointer is the only way to reach it.
    HypervisorMountService* service = controller_->getServices()[0].get();
    // Set only after the job has ended normally, so it affects nothing but the closing that the
    // controller waits for as it is destroyed.
    script->holdOpen = true;
    platform::setClock(&still);
    controller_.reset();
    platform::setClock(&clock_);
    // Still a live object: it closes once its thread may, and can go then.
    script->holdOpen = false;
    // The object may be deleted only once it reports closed, since until then its thread may still
    // be using it. The assertion ends the test before the delete if that does not happen.
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    // The controller left the service behind when it gave up waiting, so the test has to free it.
    delete service;
}

TEST_F(HypervisorMountJobTest, AnnouncedFilesAreSavedAsReceivedUntilOneFailsAndTheJobGoesOn)
{
    // Bytes of every value, a line end of each kind and a length that is no multiple of four.
    std::string binary;
    // 37 is odd, so i * 37 runs through all 256 byte values before it repeats; 515 bytes are two
    // full rounds and three more.
    for (int i = 0; i < 515; ++i)
        binary += static_cast<char>((i * 37) & 0xFF);
    // The length of 7 is given because the text holds a zero byte: without it the string would end
    // after the three line-end characters. The content comes to 522 bytes, which leaves 2 over
    // when divided by four.
    binary += std::string("\r\n\n\0end", 7);
    const std::string xml = "<vm name=\"vm1\"/>\r\n";
    // The job's folder, marked as its own until the job ends (JobFolder).
    const Listing folder = {{kJob, "dir"}, {std::string(kJob) + "\\" + JobFolder::kMarkName, "file 600 job Job_7\n"}};
    // Takes the files by value and adds the folder and its mark, which are there whenever the
    // job's folder could be made.
    auto withFolder = [&](Listing files) {
        files.insert(folder.begin(), folder.end());
        return files;
    };
    struct Case {
        const char* title;
        std::string announced;
        std::vector<std::string> bodies;
        std::string jobName;
        // An empty listing means that not even the job's folder was made, while "folder" alone
        // means it was made but no file was kept.
        Listing saved; // relative to tmpdata
    };
    // The first failure ends the reception, but files saved before it stay. In the third case
    // short.bin is announced with 523 bytes and only 522 come, so neither it nor after.xml is
    // saved, while vm.xml, received first, remains. In the second case vm.bin is not saved
    // although nothing is wrong with it, as it comes after the file that failed. The last four are
    // refused for a name, of the file or of the job, and leave nothing at all under tmpdata.
    const std::vector<Case> cases = {
        {"checksum 0 takes any content",
         sending("vm.bin", binary.size(), "0") + sending("vm.xml", xml.size(), checksumOf(xml)),
         {binary, xml},
         kJob,
         withFolder({{std::string(kJob) + "\\vm.bin", "file 600 " + binary},
                     {std::string(kJob) + "\\vm.xml", "file 600 " + xml}})},
        {"a checksum that differs stops the reception",
         sending("vm.xml", xml.size(), checksumOf(xml + "x")) + sending("vm.bin", binary.size()),
         {xml, binary},
         kJob,
         folder},
        {"one byte short stops the reception unsaved",
         sending("vm.xml", xml.size()) + sending("short.bin", binary.size() + 1) + sending("after.xml", xml.size()),
         {xml, binary, xml},
         kJob,
         withFolder({{std::string(kJob) + "\\vm.xml", "file 600 " + xml}})},
        {"a file name that leaves the folder", sending("..\\escape.xml", xml.size()), {xml}, kJob, {}},
        {"a file name Windows refuses", sending("vm?.xml", xml.size()), {xml}, kJob, {}},
        {"a job name that leaves tmpdata", sending("vm.xml", xml.size()), {xml}, "..", {}},
        {"a job name with a folder", sending("vm.xml", xml.size()), {xml}, "a\\b", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto script = std::make_shared<MountScript>();
        MountConnector connector(script);
        // Created before the run so that it catches the refusal logged during it.
        core_testing::LogCapture log;
        JobRun job = run(request("operation=\"mount\"", c.announced + kVm), {&connector}, c.bodies, c.jobName);
        // The job itself goes on whatever became of the files.
        EXPECT_EQ(job.initCode, 0);
        // The same reply for every case: a file that was not saved shows up neither as an error
        // nor as a warning.
        EXPECT_EQ(job.replies, std::vector<std::string>{ok(machine("vm1", "D:\\vms", "u1"))});
        EXPECT_EQ(script->calls().size(), 1u);
        Listing expected;
        for (const auto& [relative, entry] : c.saved)
            expected[inTmpData(relative)] = entry;
        EXPECT_EQ(written(), expected);
        // Picks out the refused names: they expect no entry and send a single body. The case with
        // the differing checksum expects the folder, so it is not asked for this log line.
        if (c.saved.empty() && c.bodies.size() == 1) {
            EXPECT_NE(log.text().find("Refusing the configuration file"), std::string::npos);
        }
        // The files go with the job.
        controller_.reset();
        // Destroying the controller removes the folder together with its mark and files, so the
        // tree is back to what it was before the run.
        EXPECT_EQ(written(), Listing{});
    }
}

TEST(HypervisorMountChecksum, EqualsTheConfigurationFileChecksumForEveryLengthUpTo1030Bytes)
{
    // A fixed seed gives the same bytes in every run, so a length that fails can be tried again.
    std::mt19937 random(124);
    std::vector<unsigned char> data(1030);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(random());
    // Both ends are included, from the empty input up to 1030 bytes. Each remainder of a division
    // by four therefore occurs many times, and 1030 itself leaves 2.
    for (size_t length = 0; length <= data.size(); ++length) {
        // Made anew for each length, so that no state of a shorter input enters the next sum.
        ConfigFileChecksum expected;
        expected.add(data.data(), length);
        // Stops at the first length that differs and prints it, rather than reporting every longer
        // one as well.
        ASSERT_EQ(HypervisorMountController::configFileChecksum(data.data(), length), expected.finish()) << length;
    }
}

TEST_F(HypervisorMountJobTest, TheDispatcherRunsTheJobForAHypervisorMountRequestAndItsFiles)
{
    // Does without run(), since here the dispatcher and not the test creates the controller; the
    // link, the folder and the listing are therefore prepared by hand, in the same order.
    link_ = std::make_unique<ApplianceLink>();
    makeTmpData();
    before_ = rootListing();
    // Registered before the dispatcher starts, so the job's kind is known when the request is
    // read.
    registerHypervisorMountJob();
    link_->socket().startDispatcher();
    const std::string xml = "<vm name=\"vm1\"/>";
    // The job name comes from the request's jobname attribute here, whereas run() sets it on the
    // session itself. The file's folder below must therefore be Job_9.
    link_->send(request("operation=\"mount\" jobname=\"Job_9\"", sending("vm.xml", xml.size()) + kVm));
    link_->send(xml);
    const std::string answer = link_->nextReply();
    // The registry is shared by the whole process, so the entry is taken out again once the reply
    // is in, and later tests start without it.
    DispatchRegistry::instance().clear();
    // The agent's own connectors: none offers the service here, and no mount is answered "OK" without one.
    EXPECT_EQ(answer, failed(5002, "", "mountVolumes: Failed to mount volumes for restore: no connector of this host "
                                       "offers the hypervisor mount service"));
    // The reply can arrive before the session has finished, so the tree is compared only after the
    // session reports that it is done.
    EXPECT_TRUE(link_->pumpUntil([&] { return link_->session().isDone(); }));
    // The mount failed for want of a service, yet the announced file was received whole and lies
    // in the folder of the job, beside its mark.
    EXPECT_EQ(written(), (Listing{{inTmpData("Job_9"), "dir"},
                                  {inTmpData(std::string("Job_9\\") + JobFolder::kMarkName), "file 600 job Job_9\n"},
                                  {inTmpData("Job_9\\vm.xml"), "file 600 " + xml}}));
}

TEST(HypervisorMountPhases, FollowOneAnotherAndEndAtTheReply)
{
    // Each pair is a phase and the one that follows it. From 0 the way is 1, 2, 3, 4, 6, 5, 7:
    // phase 6 comes before 5, so the numbers are not in running order. Phase 7 leads to itself, so
    // asking again at the end changes nothing.
    const int expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {6, 5}, {5, 7}, {7, 7}};
    for (const auto& step : expected)
        EXPECT_EQ(HypervisorMountController::nextPhase(step[0]), step[1]) << step[0];
}

} // namespace
