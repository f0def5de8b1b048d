// What the job tells the appliance after a mount: the mounted map built from its volume sets, and the discovery
// of the applications its services mounted.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using restore_testing::parsed;
using restore_testing::TestRestoreController;
using services_testing::TestRestoreService;
using Attributes = std::map<std::string, std::string>;

// One side of a backed-up and mounted pair. The tests fill it by position, so a new field belongs
// at the end, or the values in every initialiser move.
struct Volume {
    std::string id;
    std::string root;
    std::string mountPoints;
    std::string groupName;
    std::vector<std::string> mountDirectories;
    bool boot = false;
};

VolumeDetails details(const Volume& volume)
{
    VolumeDetails out;
    out.setVolUuid(volume.id);
    out.setMountPoint(volume.root);
    out.setMountPoints(volume.mountPoints);
    out.setVolumeGroup(volume.groupName);
    out.setTextList(volume.mountDirectories);
    out.setBootVolume(volume.boot);
    return out;
}

// The backed-up volume goes into the volume details and the mounted one into the current volume
// details. Swapping the two would exchange the backedup and mounted attributes of each vol.
RestoreVolumeMetadataMap pair(const Volume& backedUp, const Volume& mounted)
{
    RestoreVolumeMetadataMap map;
    map.setVolumeDetails(details(backedUp));
    map.setCurrentVolumeDetails(details(mounted));
    return map;
}

// A pair whose two sides only have their ids (and the backed-up side its boot flag).
RestoreVolumeMetadataMap ids(const std::string& backedUp, const std::string& mounted, bool boot = false)
{
    return pair({backedUp, "", "", "", {}, boot}, {mounted, "", "", "", {}, false});
}

// The "vol" elements of a mounted map in document order, by their attributes as serialised.
std::vector<Attributes> vols(const std::string& text)
{
    std::vector<Attributes> out;
    // The tree must live until the loop is done, since app and vol point into it. The attributes
    // are copied out, so the result outlasts it.
    std::unique_ptr<XmlCommand> root = parsed(text);
    XmlCommand* app = root->findChild("app");
    if (app == nullptr)
        return out;
    for (XmlCommand* vol = app->findChild("vol"); vol != nullptr; vol = app->findNextChild())
        out.push_back(vol->attributes);
    return out;
}

std::vector<std::pair<std::string, std::string>> pairsOf(const std::vector<Attributes>& vols)
{
    // Reading with at() makes a vol without one of the two ids throw, instead of passing as an
    // empty id.
    std::vector<std::pair<std::string, std::string>> out;
    for (const Attributes& vol : vols)
        out.emplace_back(vol.at("backedupvolumeid"), vol.at("mountedvolumeid"));
    return out;
}

// The well-formedness check of a tool that knows nothing of this code; the exit status.
int xmllintNoout(const std::string& text)
{
    // The lone dash makes xmllint read standard input, which is the pipe opened here. Its messages
    // are dropped because the exit status is all that counts.
    FILE* lint = popen("xmllint --noout - 2>/dev/null", "w");
    if (lint == nullptr)
        return -1;
    fwrite(text.data(), 1, text.size(), lint);
    // Closing the pipe gives xmllint the end of its input, and pclose then waits for it to exit.
    const int status = pclose(lint);
    // A tool that is not installed makes the shell exit with 127, so the check fails rather than
    // being passed over. An end by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The job is neither initialised nor started here. The tests put volume sets and services straight
// into the controller and call the method under test, so no phase has to run first.
class MountedMapTest : public restore_testing::RestoreJobTest {
protected:
    // Also called by hand after fresh() in a table test, where the next row needs a new controller
    // without the services of the last one.
    void SetUp() override { controller_ = std::make_unique<TestRestoreController>(link_->session()); }

    // The set is returned as well as added, so that a test can still change it, for example to
    // make the reading of its maps fail.
    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid,
                                                 std::vector<RestoreVolumeMetadataMap> maps = {})
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
        set->metadataMaps = std::move(maps);
        job().getVolumeSets().push_back(set);
        return set;
    }
    // A service of the job that was never started (the job stops and frees it at the end).
    TestRestoreService& addService()
    {
        auto service = std::make_unique<TestRestoreService>();
        // The reference is taken before the pointer is moved into the job. It stays valid because
        // the move hands over the ownership and leaves the object where it is.
        TestRestoreService& added = *service;
        job().getProviderServices().push_back(std::move(service));
        return added;
    }
    // Enough between rows that add nothing but volume sets: the controller stays and is used
    // again.
    void clear()
    {
        job().getVolumeSets().clear();
        log_ = std::make_shared<CallLog>();
    }

    CallLogPtr log_ = std::make_shared<CallLog>();
};

// The backed-up volume has mount points too, but a vol reports its root alone. The mounted volume
// has two mount directories, so that a test can see the second one left out.
const Volume kBackedUpE = {"{e-backed}", "E:\\", "E:\\", "vgE", {}, false};
const Volume kMountedE = {"{e-mounted}", "G:\\", "G:\\;C:\\mnt\\e", "vgG", {"C:\\mnt\\e", "C:\\mnt\\e2"}, false};

// Pairs are gathered set by set and written in reverse, and a repeat keeps its first place: A, B,
// A, C counts 4 and is written as C, B, A. Both ids make up the key, and upper and lower case
// differ.
TEST_F(MountedMapTest, EachDistinctPairIsOneVolLastGatheredFirstAndTheCountHasEveryPair)
{
    struct Case {
        const char* name;
        std::vector<std::vector<RestoreVolumeMetadataMap>> sets;
        // Counts the repeats as well, so it can be higher than the number of vol elements.
        int count;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"one pair from two sets", {{ids("A", "X")}, {ids("A", "X")}}, 2, {{"A", "X"}}},
        {"three pairs", {{ids("A", "X"), ids("B", "Y")}, {ids("C", "Z")}}, 3, {{"C", "Z"}, {"B", "Y"}, {"A", "X"}}},
        {"one backed-up volume mounted twice", {{ids("A", "X"), ids("A", "Y")}}, 2, {{"A", "Y"}, {"A", "X"}}},
        {"ids compared as they are", {{ids("a", "X"), ids("A", "X"), ids("a", "x")}}, 3,
         {{"a", "x"}, {"A", "X"}, {"a", "X"}}},
        {"a repeat between others", {{ids("A", "X"), ids("B", "Y"), ids("A", "X"), ids("C", "Z")}}, 4,
         {{"C", "Z"}, {"B", "Y"}, {"A", "X"}}},
        {"no volume", {{}, {}}, 0, {}},
        {"no set", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.sets.size(); ++i)
            addSet("vs" + std::to_string(i + 1), c.sets[i]);
        core_testing::LogCapture log;
        std::string text;
        // Starts at a value that no row expects, so the rows with a count of 0 prove that the call
        // wrote it.
        int count = -1;
        ASSERT_EQ(0, job().getMountedMap(text, count));
        EXPECT_EQ(c.count, count);
        const std::unique_ptr<XmlCommand> root = parsed(text);
        EXPECT_EQ("applications", root->name);
        XmlCommand* app = root->findChild("app");
        ASSERT_NE(nullptr, app);
        // The whole attribute map is compared, so an attribute added to this element fails the
        // test as well as a changed text.
        EXPECT_EQ((Attributes{{"name", "Dummy-app-name-for-backward-compatibility"},
                              {"type", "Dummy-app-type-for-backward-compatibility"}}),
                  app->attributes);
        // Goes on from the search for app above: however many sets and volumes there are, they
        // share one app element.
        EXPECT_EQ(nullptr, root->findNextChild());
        EXPECT_EQ(c.pairs, pairsOf(vols(text)));
        // The repeats are the difference between the two counts, for example 4 - 3 = 1 in the row
        // with a repeat between others.
        EXPECT_EQ(static_cast<size_t>(c.count) - c.pairs.size(),
                  occurrences(log.text(), "Skipping duplicate mountedmap entry : "));
        EXPECT_EQ(c.pairs.size(), occurrences(log.text(), "Adding Mountedmap bvolguid="));
        for (size_t i = 0; i < c.sets.size(); ++i)
            EXPECT_NE(std::string::npos, log.text().find("Restore volume set vs" + std::to_string(i + 1) + " has " +
                                                         std::to_string(c.sets[i].size()) + " mounted volumes"));
        // With a start position of 0, rfind can match nowhere but at the beginning, so the text
        // has to open with the XML declaration.
        EXPECT_EQ(0, text.rfind("<?xml", 0)) << text;
        EXPECT_EQ(0, xmllintNoout(text)) << text;
        clear();
    }
}

TEST_F(MountedMapTest, AVolSaysWhereTheVolumeWasAndIsAndOnlyABackedUpBootVolumeIsMarked)
{
    const Volume backedUpBoot = {"{c-backed}", "C:\\", "", "", {}, true};
    // This volume has its boot flag set on the mounted side. Its vol must still come out without
    // isBootVolume, since the mark follows the backed-up side.
    const Volume mountedBoot = {"{c-mounted}", "H:\\", "H:\\", "", {}, true};
    // Gathered as e, c, d and therefore expected below as d, c, e.
    addSet("vs1", {pair(kBackedUpE, kMountedE), pair(backedUpBoot, {"{f-mounted}", "", "", "", {}, false}),
                   pair({"{d-backed}", "D:\\", "", "", {}, false}, mountedBoot)});
    std::string text;
    int count = 0;
    ASSERT_EQ(0, job().getMountedMap(text, count));
    EXPECT_EQ(3, count);
    // Empty values are set and left out of the text; the first mount directory alone is given.
    EXPECT_EQ((std::vector<Attributes>{
                  {{"backedupvolumeid", "{d-backed}"},
                   {"mountedvolumeid", "{c-mounted}"},
                   {"backedupmountpoint", "D:\\"},
                   {"mountedmountpoint", "H:\\"},
                   {"mountedmountpoints", "H:\\"}},
                  {{"backedupvolumeid", "{c-backed}"},
                   {"isBootVolume", "true"},
                   {"mountedvolumeid", "{f-mounted}"},
                   {"backedupmountpoint", "C:\\"}},
                  {{"backedupvolumeid", "{e-backed}"},
                   {"mountedvolumeid", "{e-mounted}"},
                   {"backedupmountpoint", "E:\\"},
                   {"mountedmountpoint", "G:\\"},
                   {"mountedmountpoints", "G:\\;C:\\mnt\\e"},
                   {"mountedmountdirs", "C:\\mnt\\e"},
                   {"backedupvgname", "vgE"},
                   {"mountedvgname", "vgG"}},
              }),
              vols(text));
}

// Quotes, angle brackets and ampersands would break attribute values if they were written as they
// are. The test looks at both directions: another tool must accept the text, and parsing it must
// give back the exact values.
TEST_F(MountedMapTest, TextsFromTheHostStayWellFormedXml)
{
    const Volume hostile = {"{a&b}", "E:\\\"<x>", "E:\\;'F:'", "vg&<>\"", {"C:\\mnt\\<&>"}, false};
    addSet("vs1", {pair(hostile, hostile)});
    std::string text;
    int count = 0;
    ASSERT_EQ(0, job().getMountedMap(text, count));
    EXPECT_EQ(0, xmllintNoout(text)) << text;
    const std::vector<Attributes> found = vols(text);
    // Stops the test before the element access below if the vol is missing.
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("{a&b}", found[0].at("mountedvolumeid"));
    EXPECT_EQ("E:\\\"<x>", found[0].at("backedupmountpoint"));
    EXPECT_EQ("vg&<>\"", found[0].at("mountedvgname"));
    EXPECT_EQ("C:\\mnt\\<&>", found[0].at("mountedmountdirs"));
}

// The text and the count are filled at the very end or not at all, so a caller never gets the
// volumes of vs1 alone when vs2 fails.
TEST_F(MountedMapTest, ASetWhoseMapsCannotBeReadEndsTheCallWithItsCodeAndFillsNothing)
{
    addSet("vs1", {ids("A", "X")});
    addSet("vs2", {ids("B", "Y")})->metadataMapsResult = -1;
    addSet("vs3", {ids("C", "Z")});
    core_testing::LogCapture log;
    // Neither value could come from the call itself, so finding them unchanged shows that the
    // outputs were left alone.
    std::string text = "as given";
    int count = 42;
    EXPECT_EQ(-1, job().getMountedMap(text, count));
    EXPECT_EQ("as given", text);
    EXPECT_EQ(42, count);
    EXPECT_NE(std::string::npos, log.text().find("Failed to get restore volume maps for volset uuid vs2 err -1"));
    // The sets are read in order and the first failure ends the loop: vs3 is not asked.
    EXPECT_EQ((std::vector<std::string>{"getRestoreVolumeMetadataMaps vs1", "getRestoreVolumeMetadataMaps vs2"}),
              log_->calls);
}

// An application whose document carries a password, as a database's does.
class CredentialApplication : public Application {
public:
    using Application::Application;

    int saveAsXml(std::string& out) override
    {
        std::string text;
        // A failure of the base class is handed on, and out stays as it was.
        if (const int code = Application::saveAsXml(text))
            return code;
        std::unique_ptr<XmlCommand> element = parsed(text);
        // Set on the root element of the document, to be looked for later in the reply and in the
        // log.
        element->setAttribute("password", "Secret9");
        out = element->toDocument();
        return 0;
    }
};

std::shared_ptr<Application> application(const std::string& name)
{
    return std::make_shared<Application>(name, name, "SqlServerWriter", "SQL Server", "");
}

// The first service restored an application but mounted none, and the second has nothing at all.
// What decides is the map of mounted applications, not the list of restored ones.
TEST_F(MountedMapTest, NothingMountedGivesNoDiscoveryAndTheTextAsGiven)
{
    TestRestoreService& service = addService();
    service.applicationAware = true;
    service.restoreTargets().push_back(application("db"));
    addService();
    core_testing::LogCapture log;
    std::string text;
    int count = -1;
    // Starts as true so that the false expected below must have been written by the call.
    bool logReplayed = true;
    EXPECT_EQ(0, job().discoverMountedApplications(text, count, logReplayed));
    EXPECT_EQ("", text);
    EXPECT_EQ(0, count);
    EXPECT_FALSE(logReplayed);
    EXPECT_NE(std::string::npos, log.text().find("providerServices[0] logReplayed : false"));
    // No discovery step ran: neither the host nor the reply was made.
    EXPECT_EQ(std::string::npos, log.text().find("Discovery response xml"));
    EXPECT_EQ(std::string::npos, log.text().find("Mounted application discovery map"));
}

// A service has a say when it is application aware and has restore targets. Among those, one that
// replayed its logs is enough for true.
TEST_F(MountedMapTest, OnlyAnApplicationAwareServiceThatRestoredApplicationsTellsWhetherLogsWereReplayed)
{
    struct Service {
        bool aware;
        bool restored;
        bool replayed;
    };
    struct Case {
        const char* name;
        std::vector<Service> services;
        bool logReplayed;
        // One log line for each service that has a say. The index is the position among all
        // services, so the fourth row expects 0 and 2, with the service in between left out.
        std::vector<std::string> lines;
    } cases[] = {
        {"aware, replayed", {{true, true, true}}, true, {"providerServices[0] logReplayed : true"}},
        {"not aware, replayed", {{false, true, true}}, false, {}},
        {"aware, nothing restored, replayed", {{true, false, true}}, false, {}},
        {"one of two replayed",
         {{true, true, false}, {false, true, true}, {true, true, true}},
         true,
         {"providerServices[0] logReplayed : false", "providerServices[2] logReplayed : true"}},
        {"none replayed", {{true, true, false}}, false, {"providerServices[0] logReplayed : false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Service& s : c.services) {
            TestRestoreService& service = addService();
            service.applicationAware = s.aware;
            if (s.restored)
                service.restoreTargets().push_back(application("db"));
            service.setLogReplayed(s.replayed);
        }
        core_testing::LogCapture log;
        std::string text;
        int count = 0;
        // Starts as the opposite of what is expected, so a call that leaves it alone fails in
        // every row.
        bool logReplayed = !c.logReplayed;
        EXPECT_EQ(0, job().discoverMountedApplications(text, count, logReplayed));
        EXPECT_EQ(c.logReplayed, logReplayed);
        // Counting the lines catches one written for a service that has no say, which the search
        // for the expected lines would miss.
        EXPECT_EQ(c.lines.size(), occurrences(log.text(), "] logReplayed : "));
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, log.text().find(line)) << line;
        // The services belong to the controller, so dropping the sets would not be enough. The job
        // is renewed as a whole, and SetUp makes the next controller.
        fresh();
        SetUp();
    }
}

// Four entries from two services are brought down to three mounted applications, each looked up
// with its source. The reply must then show the password that the log hides.
TEST_F(MountedMapTest, TheMountedApplicationsAreDiscoveredWithTheApplicationsTheyWereMountedFrom)
{
    auto mountedDb = std::make_shared<CredentialApplication>("db on G", "db on G", "SqlServerWriter", "SQL Server", "");
    auto mountedLogs = application("logs on H");
    auto unpaired = application("unpaired");
    TestRestoreService& first = addService();
    first.getMountedApplicationMap().emplace(mountedDb, application("db"));
    TestRestoreService& second = addService();
    second.getMountedApplicationMap().emplace(mountedLogs, application("logs"));
    // Reported again by another service: the first pairing holds.
    second.getMountedApplicationMap().emplace(mountedDb, application("other db"));
    // Without a source application this one is still counted, but it does not appear among the
    // applications of the reply.
    second.getMountedApplicationMap().emplace(unpaired, nullptr);

    core_testing::LogCapture log;
    std::string text;
    int count = 0;
    bool logReplayed = true;
    EXPECT_EQ(0, job().discoverMountedApplications(text, count, logReplayed));
    // Four entries were added and mountedDb is in two of them, which leaves 3.
    EXPECT_EQ(3, count);
    EXPECT_FALSE(logReplayed);

    const std::unique_ptr<XmlCommand> reply = parsed(text);
    EXPECT_EQ("discover", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    EXPECT_EQ("wide", reply->getAttribute("level"));
    EXPECT_NE(nullptr, reply->findChild("host"));
    ASSERT_NE(nullptr, reply->findChild("hostagents"));
    EXPECT_NE(nullptr, reply->findChild("hostagents")->findChild("agent"));
    XmlCommand* applications = reply->findChild("applications");
    ASSERT_NE(nullptr, applications);
    // Gathered by name, so the test does not depend on the order in which the applications appear
    // in the reply.
    std::map<std::string, std::string> sources;
    for (XmlCommand* app = applications->findChild("application"); app != nullptr;
         app = applications->findNextChild()) {
        // This search runs on app and not on applications, so it does not disturb the position
        // that the loop goes on from.
        XmlCommand* original = app->findChild("original-application");
        XmlCommand* source = original != nullptr ? original->findChild("application") : nullptr;
        // The placeholder would make an application without a source visible in the comparison
        // below, had it been written to the reply.
        sources[app->getAttribute("name")] = source != nullptr ? source->getAttribute("name") : "(none)";
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"db on G", "db"}, {"logs on H", "logs"}}), sources);
    EXPECT_NE(std::string::npos, log.text().find("Processing mounted application db on G, backedup application db"));
    EXPECT_NE(std::string::npos,
              log.text().find("Processing mounted application logs on H, backedup application logs"));

    // The reply keeps the password; the log shows its place only.
    EXPECT_NE(std::string::npos, text.find("password=\"Secret9\""));
    EXPECT_NE(std::string::npos, log.text().find("Mounted application discovery map: "));
    EXPECT_NE(std::string::npos, log.text().find("password=\"*******\""));
    // Searches the whole captured log, so the password may not turn up in any other line either.
    EXPECT_EQ(std::string::npos, log.text().find("Secret9"));
}

} // namespace
