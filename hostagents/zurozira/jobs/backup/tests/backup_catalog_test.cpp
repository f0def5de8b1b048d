/*
 * Checks the catalog that BackupCatalog builds for a backup job: its XML against golden files and
 * a schema, the logical volumes found for a backup item, the files gathered beside the XML, and
 * the codes it fails with. The fixture places tmpDataDir inside a temporary platform root, and its
 * build() passes a fixed host and the table files_ to the builder. Entries stay in files_ from one
 * build to the next, so a test that builds several times has to call closeAll where it needs an
 * empty table. The last test feeds a built catalog into a volume set, as the next job would.
 */
#include "hostagents/zurozira/jobs/backup/backup_catalog.h"

#include "hostagents/platform/testing/test_data.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/backup/testing/catalog_job_parts.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"
#include "hostagents/zurozira/model/vm_device_blob.h"
#include "hostagents/zurozira/model/volume_config_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using backup_testing::DocumentVolumeSet;
using backup_testing::hyperVMachine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// A host whose details the test fixes.
class FixedHost : public Host {
public:
    // The summer-time flag is the one detail that varies between cases. The others are constants,
    // so the catalog text does not depend on the machine that runs the test.
    explicit FixedHost(bool dst) : dst_(dst) {}
    std::string getHostName() const override { return "host1.example.com"; }
    std::string getOsRelease() const override { return "Windows Server 2019"; }
    std::string getOsVersion() const override { return "Build 17763"; }
    std::string getOsArch() const override { return "x64"; }
    std::string getTimeZone() const override { return "GMT+0100"; }
    bool isDst() const override { return dst_; }

private:
    bool dst_;
};

// The document as a writer gives it: no white space between elements.
std::string withoutIndentation(const std::string& text)
{
    std::string out;
    bool lineStart = false;
    for (char c : text) {
        if (c == '\n') {
            lineStart = true;
            continue;
        }
        // Only spaces that follow a line break are dropped; spaces inside a tag stay, and so would
        // a tab. The break itself is not replaced by anything: "<a>", a new line and "  <b/>"
        // become "<a><b/>".
        if (lineStart && c == ' ')
            continue;
        lineStart = false;
        out += c;
    }
    return out;
}

// A staging volume of the next job, which records the documents it is reloaded from.
class RecordingStagingVolume : public BackupStagingVolume {
public:
    int loadMetadata(const std::string& text) override
    {
        // Keeps the documents in the order of the calls. The 0 below reports success, so a reload
        // through this volume does not fail on its account.
        loaded.push_back(text);
        return 0;
    }
    std::vector<std::string> loaded;
};

// One set: a staging volume holding entities of several kinds, and live volumes that it receives in different ways:
//   lv-a  its logical volume's mount point is the staging volume's uuid in other letters
//   lv-b  the live volume's own uuid is the staging volume's uuid
//   lv-c  neither
//   (a fourth live volume has no logical volume)
const std::string kVolumeSet = withoutIndentation(R"(<?xml version="1.0"?>
<volumeSet uuid="set1">
  <stagingVolumeGroup>
    <stagingVolume extendfs="false" freespace="1024" mkfs="true" uuid="stg-1">
      <protectableEntities>
        <entity entityName="db1" entityPath="C:\db" entityType="SQL"/>
        <entity entityName="ora" entityPath="/o" entityType="Oracle"/>
        <entity entityName="both" entityPath="p" entityType="T"/>
      </protectableEntities>
      <recoverableEntities>
        <entity entityName="both" entityPath="p" entityType="T"/>
        <entity entityName="rec" entityPath="r" entityType="T"/>
      </recoverableEntities>
      <logicalVolume volName="staging-lv" mountPoint="S:\"/>
    </stagingVolume>
  </stagingVolumeGroup>
  <liveVolumeGroup>
    <liveVolume uuid="live-a"><logicalVolume volName="lv-a" mountPoint="STG-1"/></liveVolume>
    <liveVolume uuid="STG-1"><logicalVolume volName="lv-b" mountPoint="D:\"/></liveVolume>
    <liveVolume uuid="live-c"><logicalVolume volName="lv-c" mountPoint="E:\"/></liveVolume>
    <liveVolume uuid="live-d"/>
  </liveVolumeGroup>
</volumeSet>)");

// Builds an item from the values it is matched by. The type is compared with its case: an item of
// type "sql" does not find the entity of type "SQL". Options stay unset; a test that needs them
// adds them itself.
BackupItem item(const std::string& name, const std::string& path, const std::string& type)
{
    BackupItem result;
    result.setName(name);
    result.setPath(path);
    result.setType(type);
    return result;
}

// Gives the whole content of a stream that may just have been written. The flush brings out
// buffered bytes, and C requires a flush or a reposition between writing and reading. The rewind
// lets a second call give the same text.
std::string fileText(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    size_t n;
    // Appending by count keeps zero bytes, which a plain C string would end at.
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, n);
    return text;
}

std::string catalogSchemaPath() { return testDataDir() + "/catalog/catalog.rng"; }

class BackupCatalogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paths are one object for the whole process. This copy is put back in TearDown;
        // without it, later tests would go on using a folder that is gone.
        saved_ = *InstallationPaths::instance();
        // The agent is given a Windows path; on disk it is the folder drives/C/agent/tmpdata below
        // root_, which tmpData() names.
        InstallationPaths::instance()->tmpDataDir = "C:\\agent\\tmpdata";
        fs::create_directories(tmpData());
    }
    void TearDown() override
    {
        // Done while the temporary root still exists, since root_ is a member and is destroyed
        // only after TearDown.
        volume_config_files::closeAll(files_);
        *InstallationPaths::instance() = saved_;
    }

    fs::path tmpData() const { return root_.path() / "drives" / "C" / "agent" / "tmpdata"; }

    // The catalog of the job as text (no declaration), and its code.
    int build(const BackupCatalog::Job& job, std::string& text, bool dst = false)
    {
        XmlCommand catalog("hostObjectMetadata");
        const int code = BackupCatalog::build(catalog, FixedHost(dst), job, files_);
        // Taken whatever the code is, so after a failed build the text holds what the catalog had
        // until then.
        text = catalog.toXml(true);
        return code;
    }

    std::vector<std::string> fileNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : files_)
            names.push_back(entry.first);
        return names;
    }

    core_testing::TempPlatformRoot root_{"catalog"};
    InstallationPaths saved_;
    ConfigFileTable files_;
};

// Builds the same job once in each data movement mode, 2 for in-band and 1 for out-of-band. Both
// cases are given the same snapshot set id, so the mode alone decides whether it is written.
TEST_F(BackupCatalogTest, GoldenCatalogsMatchAndFollowTheSchema)
{
    struct Case {
        const char* file;
        int32_t mode;
        const char* snapshotSetId;
        bool dst;
    } cases[] = {
        // The snapshot set id is written for an in-band job only.
        {"inband.xml", 2, "{5c1b2d4e-0000-4000-8000-00000000abcd}", true},
        {"outofband.xml", 1, "{5c1b2d4e-0000-4000-8000-00000000abcd}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        BackupCatalog::Job job;
        job.dataMovementMode = c.mode;
        job.persistentSnapshotSetId = c.snapshotSetId;
        job.consistencyTime = "2026-12-14 09:30:05";
        job.jobName = "Job_0042";
        job.applications = {std::make_shared<Application>("db1", "db1", "SQL", "SQL Server", "a database"),
                            hyperVMachine("vm1")};
        job.volumeSets = {std::make_shared<DocumentVolumeSet>("set1", kVolumeSet)};
        job.backupItems = {item("db1", "C:\\db", "SQL"), item("ora", "/o", "Oracle")};
        // Only the first item has options, so the job covers an item with them and one without.
        job.backupItems[0].setOptions("skiplogs#true");
        std::string text;
        ASSERT_EQ(build(job, text, c.dst), 0);

        // Not fatal, so a schema error and a difference from the golden file are reported in the
        // same run.
        EXPECT_EQ(volumeSetSchemaErrors(text, catalogSchemaPath()), "");
        std::ifstream golden(testDataDir() + "/catalog/" + c.file);
        ASSERT_TRUE(golden) << "no golden file; the catalog reads:\n" << text;
        std::stringstream expected;
        expected << golden.rdbuf();
        std::string wanted = expected.str();
        // The built text has no line break at its end, while a golden file may have one or more.
        while (!wanted.empty() && wanted.back() == '\n')
            wanted.pop_back();
        EXPECT_EQ(text, wanted);
        // The entries of this case would otherwise still be in the table when the next one is
        // built.
        volume_config_files::closeAll(files_);
    }
}

TEST_F(BackupCatalogTest, ItemsFindTheLogicalVolumesOfTheStagingVolumesHoldingTheirEntities)
{
    // The expected lists keep order and duplicates. In-band, "db1" is protectable on stg-1: lv-a
    // matches by its mount point STG-1 and lv-b by its live uuid STG-1, while lv-c matches by
    // neither. "both" is found twice: as a protectable entity it gives lv-a and lv-b, as a
    // recoverable one lv-a again. Out-of-band, the live volumes play no part, and each find gives
    // staging-lv.
    struct Case {
        const char* name;
        BackupItem item;
        int32_t mode;
        std::vector<std::string> volumes;
    } cases[] = {
        {"in-band: by mount point and by live uuid, any case", item("db1", "C:\\db", "SQL"), 2, {"lv-a", "lv-b"}},
        {"in-band Oracle: every live volume of the set", item("ora", "/o", "Oracle"), 2, {"lv-a", "lv-b", "lv-c"}},
        {"in-band, in both lists: recoverable ones by mount point only",
         item("both", "p", "T"),
         2,
         {"lv-a", "lv-b", "lv-a"}},
        {"in-band, recoverable only", item("rec", "r", "T"), 2, {"lv-a"}},
        {"out-of-band, in both lists: the staging volume's own, twice",
         item("both", "p", "T"),
         1,
         {"staging-lv", "staging-lv"}},
        {"out-of-band", item("db1", "C:\\db", "SQL"), 1, {"staging-lv"}},
        {"the right name and type on another path", item("db1", "C:\\other", "SQL"), 2, {}},
        {"another type", item("db1", "C:\\db", "sql"), 2, {}},
    };
    std::vector<std::unique_ptr<XmlCommand>> documents;
    documents.emplace_back(XmlCommand::create(kVolumeSet));
    // Only "volumeSet" documents are looked into.
    std::string other = kVolumeSet;
    // Renames the root element only, with a name of the same length. Everything below it stays the
    // same, so a search that ignored the root's name would find each volume a second time.
    other.replace(other.find("<volumeSet"), 10, "<volumeSex");
    other.replace(other.rfind("</volumeSet"), 11, "</volumeSex");
    documents.emplace_back(XmlCommand::create(other));
    // Compared again after all searches: looking for volumes must not move or change elements of
    // the document, which the later cases use too.
    const std::string before = documents[0]->toXml(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const auto& volume : BackupCatalog::findLogicalVolumes(c.item, documents, c.mode))
            found.push_back(volume->getAttribute("volName"));
        EXPECT_EQ(found, c.volumes);
    }
    EXPECT_EQ(documents[0]->toXml(true), before);
}

TEST_F(BackupCatalogTest, IndexFilesOfTheJobFolderAreAddedByTheirOwnNames)
{
    const fs::path job = tmpData() / "job1";
    // A folder with a fitting name, which must not be taken for an index file. Of the files made
    // below, index3.txt lacks the ending and other.txt.gz lacks the "index" at its start, so two
    // names remain, INDEX1.TXT.GZ in capitals among them.
    fs::create_directories(job / "index4.txt.gz");
    for (const char* name : {"INDEX1.TXT.GZ", "index2.txt.gz", "index3.txt", "other.txt.gz"})
        std::ofstream(job / name) << name;
    // A file of the same name from elsewhere keeps its place.
    std::FILE* earlier = std::tmpfile();
    // Comparing the pointer after the build shows that the entry was kept, and not closed and
    // opened again from the job folder.
    files_["index2.txt.gz"] = earlier;

    core_testing::LogCapture log;
    BackupCatalog::Job job1;
    job1.jobName = "job1";
    std::string text;
    ASSERT_EQ(build(job1, text), 0);
    EXPECT_THAT(fileNames(), ElementsAre("INDEX1.TXT.GZ", "index2.txt.gz"));
    EXPECT_EQ(fileText(files_["INDEX1.TXT.GZ"]), "INDEX1.TXT.GZ");
    EXPECT_EQ(files_["index2.txt.gz"], earlier);
    // The count is 2 although the place of index2.txt.gz was already taken before the build.
    EXPECT_THAT(log.text(), HasSubstr("GatherAppMetadata::sendXmlResponse: Sending back 2 index files to the rovuzadir "
                                      "process on the appliance"));

    // No job folder: nothing, not even the count.
    volume_config_files::closeAll(files_);
    // Without this the line of the first build would still be in the captured text, and the check
    // below would fail.
    log.clear();
    job1.jobName = "job2";
    ASSERT_EQ(build(job1, text), 0);
    EXPECT_TRUE(files_.empty());
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("index files")));
}

TEST_F(BackupCatalogTest, EachHyperVMachineSendsItsOwnDeviceBlob)
{
    BackupCatalog::Job job;
    job.jobName = "job1";
    auto first = hyperVMachine("vm1");
    auto second = hyperVMachine("vm2");
    // The application between the two machines has another writer, so it sends no blob and uses up
    // no number. The first blob has the bare name and the second ends in "_2", not "_3".
    job.applications = {first, std::make_shared<Application>("fs", "fs", "FileSystem", "", ""), second};
    std::string text;
    ASSERT_EQ(build(job, text), 0);
    ASSERT_THAT(fileNames(), ElementsAre("vm_device_blob", "vm_device_blob_2"));
    // The expected bytes are built from each application's own machine, so two blobs in swapped
    // places, or one sent twice, would not pass.
    EXPECT_EQ(fileText(files_["vm_device_blob"]), VmDeviceBlob::build(*first->getVMDetails(), {}));
    EXPECT_EQ(fileText(files_["vm_device_blob_2"]), VmDeviceBlob::build(*second->getVMDetails(), {}));
    EXPECT_TRUE(fs::exists(tmpData() / "job1" / "vm_device_blob_2"));
}

// A blob that cannot be created and a refused job name both end in 5191, a machine without details
// in 5036. In each case the file table has to stay empty, so the caller gets no part of the files.
TEST_F(BackupCatalogTest, ABlobThatCannotBeWrittenEndsTheCatalogWithItsCode)
{
    struct Case {
        const char* name;
        const char* jobName;
        bool folderIsAFile;
        bool withMachine;
        int code;
        const char* logLine;
    } cases[] = {
        {"the job folder cannot be made", "job1", true, true, 5191,
         "GatherAppMetadata::sendXmlResponse: Failed to create C:\\agent\\tmpdata\\job1\\vm_device_blob for writing: "},
        {"a job name that leads out of tmpdata", "..\\outside", false, true, 5191, "Refusing the job name"},
        {"no machine to describe", "job1", false, false, 5036,
         "GatherAppMetadata::sendXmlResponse: generateDeviceBlob failed: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves a plain file called job1 behind. It has to go, or the third case
        // would fail on the folder before it came to the missing machine.
        fs::remove_all(tmpData() / "job1");
        if (c.folderIsAFile)
            std::ofstream(tmpData() / "job1") << "in the way";
        BackupCatalog::Job job;
        job.jobName = c.jobName;
        auto application = hyperVMachine("vm1");
        // The application still names the Hyper-V writer, so a blob is asked for, but there is no
        // machine to build it from.
        if (!c.withMachine)
            application->setVMDetails(nullptr);
        // The index files that would come after the blob are not looked for.
        fs::create_directories(tmpData() / "outside");
        std::ofstream(tmpData() / "outside" / "index1.txt.gz") << "x";
        job.applications = {application};
        core_testing::LogCapture log;
        std::string text;
        EXPECT_EQ(build(job, text), c.code);
        EXPECT_THAT(log.text(), HasSubstr(c.logLine));
        EXPECT_TRUE(files_.empty());
        // The folder that "..\outside" leads to, seen from tmpdata. A refused name must not create
        // it.
        EXPECT_FALSE(fs::exists(root_.path() / "drives" / "C" / "agent" / "outside"));
    }
}

// The next backup of the job gets the reply back as "Catalog.xml" and reloads its out-of-band sets' staging
// volumes from the "volumeSet" elements of an out-of-band catalog.
TEST_F(BackupCatalogTest, AnOutOfBandCatalogFedBackReloadsTheStagingVolumes)
{
    // Mode 1 is the case that reloads; mode 2 shows that an in-band catalog with the same volume
    // set leaves the staging volume alone.
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        BackupCatalog::Job job;
        job.dataMovementMode = mode;
        job.volumeSets = {std::make_shared<DocumentVolumeSet>("set1", kVolumeSet)};
        XmlCommand reply("backup-finish");
        auto* catalog = new XmlCommand("hostObjectMetadata");
        // The reply takes the catalog in before it is built. The pointer stays usable, and the
        // build below fills the element in its place inside the reply.
        reply.addChild(catalog);
        ASSERT_EQ(BackupCatalog::build(*catalog, FixedHost(false), job, files_), 0);
        const std::string catalogFile = reply.toXml(false);

        // The reading side: hostObjectMetadata / backupHost / out-of-band applicationsAndVolumesets / volumeSets /
        // volumeSet of the set's uuid.
        BackupVolumeSetImpl nextJobsSet;
        auto volume = std::make_shared<RecordingStagingVolume>();
        // The uuid of the staging volume in kVolumeSet, so that initialize can match this volume
        // to its element there.
        volume->setDetailsUuid("stg-1");
        nextJobsSet.addStagingVolume(volume);
        XmlCommand document;
        document.parse(catalogFile);
        int reloaded = 0;
        // The loops that step to a null pointer run at most once: they are conditions that also
        // name a pointer. Only the loop over the summaries repeats. Its findNextChild goes on from
        // the last findChild on host, so the body must not search host itself; it searches summary
        // and set instead.
        for (XmlCommand* host = document.findChild("hostObjectMetadata")->findChild("backupHost"); host; host = nullptr)
            for (XmlCommand* summary = host->findChild("applicationsAndVolumesets"); summary;
                 summary = host->findNextChild())
                if (summary->getAttribute("datamovementmode") == "outofband")
                    for (XmlCommand* set = summary->findChild("volumeSets")->findChild("volumeSet"); set; set = nullptr)
                        if (set->getAttribute("uuid") == "set1" && nextJobsSet.initialize(set->toXml(false)) == 0)
                            ++reloaded;
        // In mode 1 exactly one summary passes the attribute check and holds set1, so the count is
        // 1 and the volume gets one document. In mode 2 no set gets as far as initialize, so
        // nothing is loaded.
        if (mode == 1) {
            EXPECT_EQ(reloaded, 1);
            ASSERT_EQ(volume->loaded.size(), 1u);
            EXPECT_THAT(volume->loaded[0], HasSubstr("<stagingVolume "));
            EXPECT_THAT(volume->loaded[0], HasSubstr("volName=\"staging-lv\""));
        } else {
            EXPECT_EQ(reloaded, 0);
            EXPECT_TRUE(volume->loaded.empty());
        }
    }
}

} // namespace
