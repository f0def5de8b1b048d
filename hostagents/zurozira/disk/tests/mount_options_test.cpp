/*
 * Checks the two forms of fetchMountOptions, which decide where a volume is to be mounted: one
 * reads restore options, the other a list of volume maps. Both take the source mount point from
 * the volume's XML metadata, fill a list of drives and folders, create the folders on the
 * simulated drives and record them under the job, where held() reads them back. What per-disk
 * options hand out is remembered per thread, so those tests run on threads of their own. In these
 * tests the first form answers 5200 or 5201 for a folder or drive it cannot accept, the second -1.
 */
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Targets = std::vector<std::string>;

// Values go into the XML as they are, so they must not contain quotes, ampersands or angle
// brackets. The default id begins with 6000abc, the part by which the per-disk options name the
// disk.
std::string volumeXml(const std::string& mountPoint, const std::vector<std::string>& uniqueIds = {"6000abc-0001"})
{
    std::string xml = "<logicalVolume mountPoint=\"" + mountPoint + "\">";
    for (const std::string& id : uniqueIds)
        xml += "<hostObject uniqueId=\"" + id + "\"/>";
    return xml + "</logicalVolume>";
}

// The last argument takes ready-made attributes, such as the object id of a per-disk option.
std::string option(const std::string& name, const std::string& value, const std::string& more = "")
{
    return "<restore-option name=\"" + name + "\" value=\"" + value + "\" " + more + "/>";
}

// Ties the option to a disk: "lun:6000abc" applies to volumes whose unique id is, for example,
// 6000abc-0001.
std::string perDisk(const std::string& name, const std::string& value, const std::string& disk,
                    const std::string& more = "")
{
    return option(name, value, "objectidtype=\"zortargetdeviceid\" objectid=\"lun:" + disk + "\" " + more);
}

std::string restoreXml(const std::string& options, const std::string& attributes = "")
{
    return "<restore-options " + attributes + ">" + options + "</restore-options>";
}

// Runs the work on a thread of its own: the folders and drives that per-disk options gave out are kept per thread.
void onNewThread(const std::function<void()>& work) { std::thread(work).join(); }

class MountOptionsTest : public disk_testing::MountRootFixture {
protected:
    // driveLetters is handed in as well as out: the call can turn it off, so the tests set it to
    // true first. The recover option is added only when a value is given, so that a request
    // without it can be tested too.
    int fromOptions(const std::string& metadata, const std::string& restore, Targets& targets, bool& driveLetters,
                    const std::string& recover = "")
    {
        NameValueCollection options;
        if (!recover.empty())
            options.add("recover", recover);
        return manager_.fetchMountOptions(metadata, restore, options, "Job_m", "", false, targets, nullptr,
                                          driveLetters);
    }
    int fromMaps(const std::string& metadata, const std::vector<std::string>& maps, Targets& targets, bool useSource)
    {
        return manager_.fetchMountOptions(metadata, maps, "Job_m", targets, useSource, true);
    }
    // Returns the folders recorded for the job in the order they were recorded; drive letters are
    // not among them.
    Targets held()
    {
        std::list<std::string> targets = manager_.getJobMountPoints("Job_m");
        return Targets(targets.begin(), targets.end());
    }
};

TEST_F(MountOptionsTest, MetadataMustBeAVolumeElement)
{
    Targets targets;
    bool driveLetters = true;
    // Without metadata the options form succeeds but chooses nothing, not even the drive asked for
    // here, while the maps form below fails.
    EXPECT_EQ(fromOptions("", restoreXml(option("mountdriveperimage", "e")), targets, driveLetters), 0);
    EXPECT_EQ(fromMaps("", {"<m mountedmountpoint=\"D:\\x\"/>"}, targets, true), -1);
    EXPECT_TRUE(logged("fetchMountOptions - Failed to get volume details from metadata : Failed to deserialize volume "
                       "metadata"));
    for (const char* text : {"<other mountPoint=\"E:\\\"/>", "not xml"}) {
        EXPECT_EQ(fromMaps(text, {}, targets, true), -1) << text;
        EXPECT_EQ(fromOptions(text, "", targets, driveLetters), -1) << text;
    }
    EXPECT_TRUE(logged("fetchMountOptions - Failed to get volume details from metadata : volume element missing"));
    EXPECT_EQ(fromMaps("<logicalVolume/>", {}, targets, true), -1);
    EXPECT_TRUE(logged("fetchMountOptions - Failed to get volume details from metadata : volume mountpoint missing"));
    // The options of a mount request go on without a source mount point.
    EXPECT_EQ(fromOptions("<logicalVolume/>", "", targets, driveLetters), 0);
    // The list is never cleared in this test, so this covers all the calls above.
    EXPECT_TRUE(targets.empty());
    EXPECT_TRUE(driveLetters);
}

TEST_F(MountOptionsTest, ImageOptionsChooseADriveAndAFolder)
{
    // "SourceDL-E:\" stands for the source's own drive; it appears only when the source is a drive
    // root and no drive was asked for. Values are brought into one form: "e" and "f:" become "E:"
    // and "F:", and doubled or trailing backslashes are removed. default-dl="false" turns the
    // letters off only when a folder was chosen too.
    struct Case {
        std::string name;
        std::string source;
        std::string options;
        Targets targets;
        bool driveLetters;
    } cases[] = {
        {"source drive alone", "E:\\", restoreXml(""), {"SourceDL-E:\\"}, true},
        {"no restore options", "E:\\", "", {"SourceDL-E:\\"}, true},
        {"folder source", "E:\\data", restoreXml(""), {}, true},
        {"drive and folder",
         "E:\\",
         restoreXml(option("mountdriveperimage", "e") + option("mountpointperimage", "D:\\\\mnt\\")),
         {"E:", "D:\\mnt"},
         true},
        {"first image folder wins",
         "E:\\",
         restoreXml(option("mountpointperimage", "D:\\first") + option("mountpointperimage", "D:\\second")),
         {"SourceDL-E:\\", "D:\\first"},
         true},
        {"first image drive wins",
         "",
         restoreXml(option("mountdriveperimage", "f:") + option("mountdriveperimage", "g")),
         {"F:"},
         true},
        {"no default letters with a folder",
         "E:\\",
         restoreXml(option("mountpointperimage", "D:\\nodl"), "default-dl=\"false\""),
         {"SourceDL-E:\\", "D:\\nodl"},
         false},
        {"no default letters without a folder",
         "E:\\",
         restoreXml("", "default-dl=\"false\""),
         {"SourceDL-E:\\"},
         true},
        {"other options are passed over",
         "",
         restoreXml("<restore-option value=\"x\"/>" + option("mountpoint", "x") + option("mountdriveperimage", "h") +
                    "<restore-option name=\"mountpointperimage\"/>"),
         {"H:"},
         true},
    };
    for (const Case& c : cases) {
        Targets targets;
        bool driveLetters = true;
        EXPECT_EQ(fromOptions(volumeXml(c.source), c.options, targets, driveLetters), 0) << c.name;
        EXPECT_EQ(targets, c.targets) << c.name;
        EXPECT_EQ(driveLetters, c.driveLetters) << c.name;
    }
    EXPECT_TRUE(isFolder("D:\\mnt"));
    // A folder that loses to an earlier one must not be created either.
    EXPECT_FALSE(exists("D:\\second"));
    // The cases share one job, so their folders add up in the order of the table.
    EXPECT_EQ(held(), (Targets{"D:\\mnt", "D:\\first", "D:\\nodl"}));
}

TEST_F(MountOptionsTest, InvalidOrMisleadingValuesAreRefused)
{
    fs::create_directories(root_->path() / "elsewhere");
    // The link sits on D: but leads to a folder outside that drive, so a path through it would end
    // up somewhere other than its text says.
    fs::create_directory_symlink(root_->path() / "elsewhere", host("D:\\link"));
    struct Case {
        std::string options;
        // A drive must be a single letter, and a folder needs a drive and a name below its root. A
        // path with ".." parts or through a link is turned down with a message of its own.
        std::string line;
    } cases[] = {
        {option("mountdriveperimage", "EF"), "fetchMountOptions - Invalid Mount Drive EF specified"},
        {option("mountdriveperimage", "1:"), "fetchMountOptions - Invalid Mount Drive 1: specified"},
        {option("mountpointperimage", "D:\\"), "fetchMountOptions - Invalid Mount Point D:\\ specified"},
        {option("mountpointperimage", "mnt\\x"), "fetchMountOptions - Invalid Mount Point mnt\\x specified"},
        {option("mountpointperimage", "D:\\mnt\\..\\..\\x"),
         "fetchMountOptions - Mount Point D:\\mnt\\..\\..\\x refused"},
        {option("mountpointperimage", "D:\\link\\x"), "fetchMountOptions - Mount Point D:\\link\\x refused"},
    };
    for (const Case& c : cases) {
        Targets targets;
        bool driveLetters = true;
        EXPECT_EQ(fromOptions(volumeXml("E:\\"), restoreXml(c.options), targets, driveLetters), 5200) << c.options;
        EXPECT_TRUE(targets.empty()) << c.options;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // The paths must be turned down before anything is created, on the drive or behind the link.
    EXPECT_FALSE(exists("D:\\x"));
    EXPECT_FALSE(fs::exists(root_->path() / "elsewhere" / "x"));
    EXPECT_TRUE(held().empty());
}

TEST_F(MountOptionsTest, DiskOptionsApplyToTheVolumesOfTheirDisk)
{
    onNewThread([&] {
        Targets targets;
        bool driveLetters = true;
        // The last folder for the disk wins; options for other disks, of another id type or for another source
        // drive are passed over.
        std::string options =
            perDisk("mountpointperdisk", "D:\\pd1", "6000abc") + perDisk("mountpointperdisk", "D:\\pd2", "6000ABC") +
            perDisk("mountpointperdisk", "D:\\pd2", "6000abc") +
            option("mountpointperdisk", "D:\\pd3", "objectidtype=\"other\" objectid=\"lun:6000abc\"") +
            perDisk("mountpointperdisk", "D:\\pd4", "7000def") +
            perDisk("mountdriveperdisk", "k", "6000abc", "volume=\"F:\\\"") +
            perDisk("mountdriveperdisk", "m", "6000abc", "volume=\"e:\\\"");
        EXPECT_EQ(fromOptions(volumeXml("E:\\"), restoreXml(options), targets, driveLetters), 0);
        EXPECT_EQ(targets, (Targets{"M:", "D:\\pd2"}));
        EXPECT_TRUE(logged("OsdepVdsManager::fetchMountOptions : volume : F:\\, sourceMountPoint : E:\\, "
                           "optionNameIter->second : mountdriveperdisk"));

        // The same volume may ask again; another volume of the job may not have its folder or its drive.
        targets.clear();
        EXPECT_EQ(fromOptions(volumeXml("E:\\"),
                              restoreXml(perDisk("mountdriveperdisk", "m", "6000abc", "volume=\"E:\\\"")), targets,
                              driveLetters),
                  0);
        EXPECT_EQ(targets, (Targets{"M:"}));
        for (const std::string& taken :
             {perDisk("mountpointperdisk", "D:\\pd2", "7000def"), perDisk("mountdriveperdisk", "M", "7000def")}) {
            targets.clear();
            EXPECT_EQ(fromOptions(volumeXml("F:\\", {"7000def-1"}), restoreXml(taken), targets, driveLetters), 5200)
                << taken;
            EXPECT_TRUE(targets.empty());
        }
    });
    // Another thread runs another job: its volumes start afresh.
    onNewThread([&] {
        Targets targets;
        bool driveLetters = true;
        // The manager is the same as above, so what blocked M: there was kept with the thread and
        // not with the manager.
        EXPECT_EQ(fromOptions(volumeXml("F:\\", {"7000def-1"}),
                              restoreXml(perDisk("mountdriveperdisk", "M", "7000def")), targets, driveLetters),
                  0);
        EXPECT_EQ(targets, (Targets{"M:"}));
    });
}

TEST_F(MountOptionsTest, TransactionLogVolumesGetTheirOwnFolder)
{
    // The ending _TransactionLog of the source mount point is what makes this a log volume in
    // these tests.
    const std::string log = volumeXml("F:\\db_TransactionLog");
    const std::string options = restoreXml(option("mountdriveperimage", "g") + option("mountpointperimage", "D:\\tl"));
    Targets targets;
    bool driveLetters = true;
    // Recovering: no drive letters at all, and the folder gets "_Log".
    EXPECT_EQ(fromOptions(log, options, targets, driveLetters, "yes"), 0);
    EXPECT_EQ(targets, (Targets{"D:\\tl_Log"}));
    EXPECT_FALSE(driveLetters);
    // The cluster question is asked about the folder as given, before "_Log" is added. That it
    // fails is only logged, and the folder is used all the same.
    EXPECT_EQ(manager_.clusteredPathsAsked, (std::vector<std::string>{"D:\\tl"}));
    EXPECT_TRUE(logged("fetchMountOptions - isClusteredPath for D:\\tl failed, error -1"));

    targets.clear();
    driveLetters = true;
    EXPECT_EQ(fromOptions(log, options, targets, driveLetters, "no"), 0);
    // D:\tl_Log was handed out by the first call, so this one gets a number added. With recover
    // set to "no" the drive stays in the list and letters remain allowed.
    EXPECT_EQ(targets, (Targets{"G:", "D:\\tl_Log_1"}));
    EXPECT_TRUE(driveLetters);

    // A folder on a cluster disk is not used for the log.
    manager_.clusteredPathResult = 0;
    // Counts only together with the result 0 set above, which says that the question could be
    // answered.
    manager_.pathIsClustered = true;
    targets.clear();
    EXPECT_EQ(fromOptions(log, restoreXml(option("mountpointperimage", "D:\\ct")), targets, driveLetters, "true"), 0);
    // A clustered folder is left out and not treated as an error: the call returns 0 with nothing
    // chosen, since a source that is a folder adds no drive either.
    EXPECT_TRUE(targets.empty());
    EXPECT_FALSE(exists("D:\\ct_Log"));
    EXPECT_TRUE(logged("fetchMountOptions - User specified a clustered mountpoint D:\\ct. Ignoring the mountpoint for "
                       "TransactionLog volume"));

    // A folder in use by something else is not available.
    makeFile("D:\\full\\f");
    targets.clear();
    // D:\full is not empty, which makes it unavailable. The cluster answers set above still hold,
    // yet the result is the error 5201 and not an ignored folder.
    EXPECT_EQ(fromOptions(log, restoreXml(option("mountpointperimage", "D:\\full")), targets, driveLetters), 5201);
    EXPECT_TRUE(logged("fetchMountOptions - isMountPointAvailable for D:\\full failed"));
}

TEST_F(MountOptionsTest, VolumeMapsGiveTheFoldersOfTheSourceMountPoint)
{
    const std::string data = volumeXml("E:\\data");
    std::vector<std::string> maps = {
        "not xml",
        "<volumeMap backedupmountpoint=\"E:\\data\"/>",
        "<volumeMap mountedmountpoint=\"D:\\other\"/>",
        "<volumeMap backedupmountpoint=\"e:\\data\" mountedmountpoint=\"D:\\no\"/>",
        "<volumeMap backedupmountpoint=\"E:\\data\" mountedmountpoint=\"e:\\DATA\" "
        "mountedmountpoints=\"D:\\a,,D:\\b,\"/>",
        "<volumeMap backedupmountpoint=\"E:\\data\" mountedmountpoint=\"D:\\later\"/>",
    };
    Targets targets;
    // With the source mount point: the maps whose folder is the source's.
    EXPECT_EQ(fromMaps(data, maps, targets, true), 0);
    EXPECT_EQ(targets, (Targets{"e:\\DATA", "D:\\a", "D:\\b"}));
    EXPECT_TRUE(isFolder("E:\\DATA") && isFolder("D:\\a") && isFolder("D:\\b"));
    EXPECT_TRUE(logged("fetchMountOptions - Using preferred mountpoint e:\\DATA mountpoints D:\\a,,D:\\b, for backup "
                       "volume E:\\data"));
    // Every folder chosen is also recorded for the job, in the same order.
    EXPECT_EQ(held(), targets);

    // Without: the first map backed up from exactly the source.
    targets.clear();
    // Now backedupmountpoint has to match to the letter: "e:\data" does not, and the second map
    // matches but names no folder. The fifth map is the first usable one, so the sixth is no
    // longer looked at.
    EXPECT_EQ(fromMaps(data, maps, targets, false), 0);
    EXPECT_EQ(targets, (Targets{"e:\\DATA", "D:\\a", "D:\\b"}));
    EXPECT_FALSE(exists("D:\\no") || exists("D:\\later") || exists("D:\\other"));
    targets.clear();
    // Having no map for the source is a success with an empty result.
    EXPECT_EQ(fromMaps(volumeXml("E:\\none"), maps, targets, false), 0);
    EXPECT_TRUE(targets.empty());

    // A transaction-log volume takes every map.
    targets.clear();
    // Neither map mentions the source, and both are used. The element name <m> shows that only the
    // attributes matter.
    EXPECT_EQ(fromMaps(volumeXml("E:\\x_TransactionLog"),
                       {"<m mountedmountpoint=\"D:\\t1\"/>", "<m mountedmountpoint=\"D:\\t2\"/>"}, targets, true),
              0);
    EXPECT_EQ(targets, (Targets{"D:\\t1", "D:\\t2"}));
}

TEST_F(MountOptionsTest, VolumeMapFoldersThatCannotBeMadeOrMisleadFail)
{
    // A plain file in the place of a parent folder makes it impossible to create D:\file\x.
    makeFile("D:\\file");
    fs::create_directories(root_->path() / "elsewhere");
    fs::create_directory_symlink(root_->path() / "elsewhere", host("D:\\link"));
    Targets targets;
    EXPECT_EQ(fromMaps(volumeXml("E:\\data"),
                       {"<m mountedmountpoint=\"E:\\data\" mountedmountpoints=\"D:\\file\\x\"/>"}, targets, true),
              -1);
    EXPECT_TRUE(logged("fetchMountOptions - createDirectoryRecursive D:\\file\\x failed for backup volume E:\\data, "
                       "Error 0x8007010b"));
    // The folder made before the failure stays in the list; the failing one was not added.
    EXPECT_EQ(targets, (Targets{"E:\\data"}));

    // A folder with a ".." part or through a link: nothing is made or recorded.
    for (const char* others : {"D:\\ok2,D:\\..\\evil", "D:\\link\\x"}) {
        targets.clear();
        std::string map = "<m backedupmountpoint=\"E:\\data\" mountedmountpoint=\"D:\\ok\" mountedmountpoints=\"" +
                          std::string(others) + "\"/>";
        EXPECT_EQ(fromMaps(volumeXml("E:\\data"), {map}, targets, false), -1) << others;
        EXPECT_TRUE(targets.empty());
    }
    // D:\ok comes first in the map and could have been made, so its absence shows that all folders
    // are checked before the first is created.
    EXPECT_FALSE(exists("D:\\ok") || exists("D:\\evil") || fs::exists(root_->path() / "elsewhere" / "x"));
    // D:\file\x is recorded although it could not be created: recording comes before creation. The
    // two calls in the loop added nothing.
    EXPECT_EQ(held(), (Targets{"E:\\data", "D:\\file\\x"}));
}

} // namespace
