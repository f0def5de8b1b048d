/*
 * Loads the metadata of single VSS writers from short texts and checks what is kept of identity,
 * components, files, volumes and dependencies. A text is written as a writer file, read back
 * through the backup components as a metadata interface, and passed to VssWriterMetadata::load.
 * Loading and the work after it cover full paths, the folding of sub-components, duplicate
 * captions and the correction of SQL Server file names. Other tests call the path and volume
 * helpers directly or load a component from a backup document. Injected faults show which failed
 * calls end a load.
 */
#include "hostagents/zurozira/vss/vss_writer_metadata.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The volume names as UTF-8, the form in which descriptors and components hold them and in which
// the tests compare them.
const std::string kVssWriterMetadataVolumeC = platform::toUtf8(platform::testing::kVolumeC);
const std::string kVssWriterMetadataVolumeE = platform::toUtf8(platform::testing::kVolumeE);
const std::string kVolumeMounted = platform::toUtf8(platform::testing::kVolumeMounted);

// The first lines of a writer text, ending in a newline so that a test can append its own. The id
// is the same for every name, so differences between "SqlServerWriter" and "Other Writer" in these
// tests come from the name alone.
std::string writerHead(const std::string& name)
{
    return "name=" + name +
           "\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\ninstance={00000000-0000-0000-0000-0000000000a1}\n";
}

// Supplies a root with volumes, a captured log, and the way from a text to a loaded writer.
class VssWriterMetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    }
    // The faults and the log level are not part of the fixture object and would otherwise carry
    // over to the next test.
    void TearDown() override
    {
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
    }

    // The writer's metadata interface as the shadow-copy stand-in gives it for the text.
    std::shared_ptr<platform::VssExamineWriterMetadata> examine(const std::string& text)
    {
        // Overwrites the one writer file, so a test may call this repeatedly and still find its
        // writer at index 0. EXPECT is used because ASSERT cannot stand in a function that returns
        // a value.
        EXPECT_TRUE(platform::testing::writeVssWriterFile(root_.path(), "writer", text));
        std::shared_ptr<platform::VssBackupComponents> components;
        std::shared_ptr<platform::VssAsync> async;
        EXPECT_EQ(platform::createVssBackupComponents(components), platform::S_OK);
        // The order matters: the components are initialised for backup, then the metadata is
        // gathered, and only then can a writer be fetched by index.
        EXPECT_EQ(components->initializeForBackup(), platform::S_OK);
        EXPECT_EQ(components->gatherWriterMetadata(async), platform::S_OK);
        GUID instance{};
        std::shared_ptr<platform::VssExamineWriterMetadata> metadata;
        EXPECT_EQ(components->getWriterMetadata(0, instance, metadata), platform::S_OK);
        return metadata;
    }

    // Hands over the wanted names before load, which reads them while it enumerates. The writer is
    // returned even when load fails as expected, so a test can look at the components met up to
    // then.
    VssWriterMetadata load(const std::string& text, const ComponentNameSet& wanted = {}, int32_t expected = 0)
    {
        VssWriterMetadata writer;
        writer.setWantedComponents(wanted);
        EXPECT_EQ(writer.load(examine(text), true), expected);
        return writer;
    }

    // The pointer leads into writer.components and is good only as long as that writer lives and
    // its vector is unchanged. A missing name marks the test as failed and gives null.
    const VssWriterComponent* find(const VssWriterMetadata& writer, const std::string& name)
    {
        for (const VssWriterComponent& component : writer.components)
            if (component.name == name)
                return &component;
        ADD_FAILURE() << "no component " << name;
        return nullptr;
    }

    // Creates the parent directories first, because an ofstream does not make them.
    void makeFile(const std::string& relative)
    {
        fs::path file = root_.path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    core_testing::TempPlatformRoot root_{"vss-metadata"};
    core_testing::LogCapture log_;
};

std::vector<std::string> namesOf(const VssWriterMetadata& writer)
{
    std::vector<std::string> names;
    for (const VssWriterComponent& component : writer.components)
        names.push_back(component.name);
    return names;
}

// Each line of the text sets one property: source=nontransacteddb gives a database that is not
// transacted, writerrestore=never means no part in a restore, and schema=0x20 is kept as a number.
TEST_F(VssWriterMetadataTest, IdentityRestoreMethodAndExcludedFilesAreRead)
{
    VssWriterMetadata writer = load(writerHead("SqlServerWriter") +
                                    "usage=userdata\nsource=nontransacteddb\nwriterrestore=never\nreboot=true\n"
                                    "schema=0x20\nexclude=C:\\tmp\\|*.tmp|true\ncomponent=a\n");
    EXPECT_EQ(writer.writerName, "SqlServerWriter");
    EXPECT_EQ(writer.writerId, "{a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}");
    EXPECT_EQ(writer.instanceId, "{00000000-0000-0000-0000-0000000000a1}");
    EXPECT_TRUE(writer.isUserData);
    EXPECT_TRUE(writer.isDatabase);
    EXPECT_FALSE(writer.isTransactedDatabase);
    EXPECT_FALSE(writer.participatesInRestore);
    EXPECT_TRUE(writer.rebootRequiredAfterRestore);
    EXPECT_EQ(writer.backupSchema, 0x20u);
    ASSERT_EQ(writer.excludeFiles.size(), 1u);
    EXPECT_EQ(writer.excludeFiles[0].volume, kVssWriterMetadataVolumeC);
    // 2 is the state after a complete load; a load that fails leaves 0, as the test of failed
    // calls shows.
    EXPECT_EQ(writer.loadState, 2);
    std::string document;
    EXPECT_EQ(writer.getWriterDocument(document), 0);
    EXPECT_NE(document.find("SqlServerWriter"), std::string::npos);
}

// Enumeration stops once every wanted name was met: a fault on the third GetComponent shows whether it went on.
TEST_F(VssWriterMetadataTest, WantedNamesMatchIgnoringCaseAndEndTheEnumerationOnceMet)
{
    const std::string text = writerHead("SqlServerWriter") + "component=a\ncomponent=MASTER\ncomponent=b\n";
    // With "master" and "A" both names are met after two components, so the third call and its
    // fault are never reached. "missing" keeps the enumeration going into the fault. An empty set
    // means that every component is wanted, so it runs into the fault as well. The stored names
    // keep the writer's own spelling.
    struct Case {
        ComponentNameSet wanted;
        std::vector<std::string> names;
        int32_t result;
    } cases[] = {
        {{"master", "A"}, {"a", "MASTER"}, 0},
        {{"master", "missing"}, {"MASTER"}, static_cast<int32_t>(0x80042316)},
        {{}, {"a", "MASTER"}, static_cast<int32_t>(0x80042316)},
    };
    for (const Case& c : cases) {
        platform::clearFaults();
        platform::setFault("GetComponent", 0x80042316, 3);
        VssWriterMetadata writer = load(text, c.wanted, c.result);
        EXPECT_EQ(namesOf(writer), c.names);
        platform::clearFaults();
    }
}

// Of the two components with the same name only the one below Host stays. A logicalpath line
// belongs to the component line before it, so the first has none.
TEST_F(VssWriterMetadataTest, HyperVInitialStoreWithoutLogicalPathIsDropped)
{
    VssWriterMetadata writer = load(writerHead("Microsoft Hyper-V VSS Writer") +
                                    "component=Initial Store\ncomponent=Initial Store\nlogicalpath=Host\n"
                                    "component=vm1\n");
    ASSERT_EQ(writer.components.size(), 2u);
    EXPECT_EQ(writer.components[0].fullPath, "\\Host\\Initial Store");
    EXPECT_EQ(writer.components[1].name, "vm1");
}

// The path gets one backslash in front and one between its parts, whatever the writer supplies:
// "\A" and X give "\A\X", "A\B\" and Y give "\A\B\Y", and without a logical path "C:" gives "\C:".
TEST_F(VssWriterMetadataTest, FullPathsJoinLogicalPathAndName)
{
    VssWriterMetadata writer =
        load(writerHead("Microsoft Exchange Writer") + "component=C:\n"
                                                       "component=Log\nlogicalpath=Instance\\DB\n"
                                                       "component=X\nlogicalpath=\\A\n"
                                                       "component=Y\nlogicalpath=A\\B\\\n");
    std::vector<std::string> fullPaths;
    for (const VssWriterComponent& component : writer.components) {
        fullPaths.push_back(component.fullPath);
        EXPECT_EQ(component.applicationLogicalPath, ""); // Exchange components are found by name alone
    }
    EXPECT_EQ(fullPaths, (std::vector<std::string>{"\\C:", "\\Instance\\DB\\Log", "\\A\\X", "\\A\\B\\Y"}));
}

// "\AB" begins with the letters of "\A" but is no child of it, since no backslash follows. A path
// is not its own ancestor, and the relation does not hold upwards.
TEST(VssWriterComponentTest, AncestorsEndAtABackslash)
{
    struct Case {
        const char* ancestor;
        const char* other;
        bool expected;
    } cases[] = {
        {"\\A", "\\A\\B", true}, {"\\A", "\\A\\B\\C", true}, {"\\A", "\\AB", false},
        {"\\A", "\\A", false},   {"\\A\\B", "\\A", false},
    };
    for (const Case& c : cases) {
        VssWriterComponent a, b;
        a.fullPath = c.ancestor;
        b.fullPath = c.other;
        EXPECT_EQ(a.isAncestorOf(b), c.expected) << c.ancestor << " " << c.other;
    }
}

// A non-selectable sub-component is folded into its selectable ancestor: its files and volumes, not its database
// files; a non-selectable component without an ancestor stays top-level.
TEST_F(VssWriterMetadataTest, NonSelectableSubComponentsFoldIntoTheirAncestors)
{
    VssWriterMetadata writer =
        load(writerHead("Any Writer") + "component=P\nselectable=true\nfile=C:\\p\\|p.dat|false\n"
                                        "component=child\nlogicalpath=P\nfile=E:\\c\\|c.dat|false\n"
                                        "databasefile=C:\\mnt\\vol1\\|c.mdf|false\n"
                                        "component=Q\nfile=E:\\q\\|q.dat|false\n");
    const VssWriterComponent* parent = find(writer, "P");
    const VssWriterComponent* child = find(writer, "child");
    const VssWriterComponent* lone = find(writer, "Q");
    // Stops here if a component is missing, since the lines below dereference all three pointers.
    ASSERT_TRUE(parent && child && lone);
    EXPECT_TRUE(parent->isTopLevel);
    EXPECT_FALSE(child->isTopLevel);
    EXPECT_TRUE(lone->isTopLevel);
    // The parent keeps its own p.dat first and then takes over the child's c.dat.
    ASSERT_EQ(parent->files.size(), 2u);
    EXPECT_EQ(parent->files[1].fileSpec, "c.dat");
    EXPECT_TRUE(parent->databaseFiles.empty());
    // C comes from the parent's own file, E from the child's file and the mounted volume from the
    // child's database file. The volume is taken over although the database file itself is not;
    // without it a snapshot of the parent would miss that data.
    EXPECT_EQ(parent->volumes,
              (std::vector<std::string>{kVssWriterMetadataVolumeC, kVssWriterMetadataVolumeE, kVolumeMounted}));
    EXPECT_EQ(lone->volumes, (std::vector<std::string>{kVssWriterMetadataVolumeE}));
}

// "hidden" has the same caption but lies at "\one\hidden" and is not selectable, so it folds into
// "one" and does not count as a duplicate. Both of the real duplicates are marked, not just the
// second.
TEST_F(VssWriterMetadataTest, DuplicateCaptionsOfShownComponentsAreMarked)
{
    VssWriterMetadata writer = load(writerHead("Any Writer") + "component=one\ncaption=Same\nselectable=true\n"
                                                               "component=two\ncaption=Same\nselectable=true\n"
                                                               "component=hidden\nlogicalpath=one\ncaption=Same\n"
                                                               "component=other\ncaption=Other\n");
    EXPECT_TRUE(find(writer, "one")->hasDuplicateCaption);
    EXPECT_TRUE(find(writer, "two")->hasDuplicateCaption);
    EXPECT_FALSE(find(writer, "hidden")->hasDuplicateCaption);
    EXPECT_FALSE(find(writer, "other")->hasDuplicateCaption);
    // The line gives both full paths, because the caption alone cannot tell the two components
    // apart.
    EXPECT_NE(log_.text().find("Found multiple components with same name. VSS Write Name: Any Writer comp Same "
                               "(fullpath \\one) newcomp Same (fullpath \\two)"),
              std::string::npos);
}

// The SQL Server writer's file names are matched against the folder; no other writer's are.
TEST_F(VssWriterMetadataTest, SqlServerFileNamesAreCorrectedOnlyToOneExistingEntry)
{
    // The entries differ from the writer's names in letter case and in blanks at either end.
    // "Two.mdf " and " two.MDF" both resemble two.mdf, which makes that name ambiguous.
    for (const char* entry : {"DATA.MDF ", "log", "Two.mdf ", " two.MDF", "exists.mdf"})
        makeFile(std::string("drives/C/data/") + entry);
    const std::string component = "component=db\n"
                                  "databasefile=C:\\data\\|data.mdf|false\n"
                                  "databasefile=C:\\data\\|log.|false\n"
                                  "databasefile=C:\\data\\|two.mdf|false\n"
                                  "databasefile=C:\\data\\|*.MDF|false\n"
                                  "databasefile=C:\\data\\|exists.mdf|false\n";
    // For SQL Server data.mdf becomes "DATA.MDF " and "log." becomes "log", as each has one
    // matching entry. two.mdf has two candidates and stays, *.MDF is a pattern and stays, and
    // exists.mdf is already right. The second row expects all five names as given.
    struct Case {
        const char* writer;
        std::vector<std::string> specs;
    } cases[] = {
        {"SqlServerWriter", {"DATA.MDF ", "log", "two.mdf", "*.MDF", "exists.mdf"}},
        {"Other Writer", {"data.mdf", "log.", "two.mdf", "*.MDF", "exists.mdf"}},
    };
    for (const Case& c : cases) {
        VssWriterMetadata writer = load(writerHead(c.writer) + component);
        std::vector<std::string> specs;
        for (const VssFileDescriptor& file : writer.components.at(0).databaseFiles)
            specs.push_back(file.fileSpec);
        EXPECT_EQ(specs, c.specs) << c.writer;
    }
    EXPECT_NE(log_.text().find("Corrected VSS filename 'data.mdf' to 'DATA.MDF '"), std::string::npos);
}

TEST_F(VssWriterMetadataTest, VolumeOfAFileBelowAMountPointIsTheMountedVolume)
{
    std::string volumePathName, volume;
    EXPECT_EQ(VssFileDescriptor::findVolumeProp("C:\\mnt\\vol1\\db\\", volumePathName, volume), 0);
    EXPECT_EQ(volume, kVolumeMounted);
    EXPECT_EQ(volumePathName, "C:\\mnt\\vol1\\");
    EXPECT_EQ(VssFileDescriptor::findVolumeProp("C:\\mnt\\other", volumePathName, volume), 0);
    EXPECT_EQ(volume, kVssWriterMetadataVolumeC);
    EXPECT_EQ(VssFileDescriptor::findVolumeProp("", volumePathName, volume), platform::E_FAIL);
}

// Files on a share or a removable drive have no volume to snapshot: the component says why.
TEST_F(VssWriterMetadataTest, FilesOnSharesAndRemovableDrivesGiveProblemTexts)
{
    VssWriterMetadata writer = load(writerHead("Any Writer") + "component=comp\n"
                                                               "file=\\\\server\\share\\|a.txt|false\n"
                                                               "file=R:\\media\\|b.txt|false\n"
                                                               "databasefile=\\\\server\\share\\|db.mdf|false\n"
                                                               "logfile=R:\\|l.ldf|false\n");
    const VssWriterComponent& component = writer.components.at(0);
    // The texts are joined with ", " in the order of plain, database and log files. The last two
    // kinds end in a full stop and a blank of their own, which is why ". , " stands in the middle.
    EXPECT_EQ(component.errors, "file \\\\server\\share\\a.txt lies on unsupported SMB share, "
                                "underlying volume for file R:\\media\\b.txt not found, "
                                "File \\\\server\\share\\db.mdf of application comp lies on unsupported SMB share. , "
                                "Failed to find volume for file R:\\l.ldf of application comp. ");
    // The files stay listed although they have a problem; only the volumes are left out.
    EXPECT_EQ(component.files.size(), 2u);
    EXPECT_TRUE(component.volumes.empty());
    EXPECT_NE(log_.text().find("Volume \\\\server\\share\\ is an SMB share"), std::string::npos);
    EXPECT_NE(log_.text().find("Volume R:\\media\\ is not a fixed disk drive"), std::string::npos);
}

// The file on E: is dropped together with its volume. Volume C is present although no file in the
// text names it, so it does not come from the file list.
TEST_F(VssWriterMetadataTest, SystemWriterListsNoFilesAndOnlyTheWindowsVolume)
{
    VssWriterMetadata writer = load(writerHead("System Writer") + "component=System Files\nfile=E:\\x\\|*|true\n");
    const VssWriterComponent& component = writer.components.at(0);
    EXPECT_TRUE(component.files.empty());
    EXPECT_EQ(component.volumes, (std::vector<std::string>{kVssWriterMetadataVolumeC}));
}

TEST_F(VssWriterMetadataTest, EachFailedCallIsLoggedOnceAndReturned)
{
    const std::string text = writerHead("Any Writer") + "exclude=C:\\t\\|x|false\ncomponent=c\n"
                                                        "file=C:\\f\\|f|false\ndependency={11111111-2222-3333-4444-"
                                                        "555555555555}|p|n\n";
    // Failures in the calls on the writer itself end the load with their code. Failures further
    // down, in a component, a file descriptor or a dependency, are logged while load still returns
    // 0.
    struct Case {
        const char* fault;
        const char* callText;
        bool loadFails; // false: the failure only leaves a descriptor or dependency unread
    } cases[] = {
        {"GetIdentity", "wMetadata->GetIdentity( &instance, &id, &name, &usage, &dataSource)", true},
        {"GetRestoreMethod",
         "wMetadata->GetRestoreMethod( &restoreMethod, &service, &userProcedure, "
         "&restoreConditions, &rebootRequiredAfterRestore, &numMappings)",
         true},
        {"GetBackupSchema", "wMetadata->GetBackupSchema(&supportedBackupOperations)", true},
        {"GetFileCounts", "wMetadata->GetFileCounts( &nIncludeFiles, &nExcludeFiles, &nComponents)", true},
        {"GetComponent", "wMetadata->GetComponent(i, &wMComp)", true},
        {"GetExcludeFile", "wMetadata->GetExcludeFile(i, &wMFDesc)", true},
        {"GetComponentInfo", "wMComponent->GetComponentInfo(&compInfo)", false},
        {"GetFile", "wMComponent->GetFile(i, &wMFDesc)", false},
        {"GetDependency", "wMComponent->GetDependency(i, &wMDependency)", false},
        {"GetPath", "wMFileDesc->GetPath(&pathName)", false},
        {"GetRecursive", "wMFileDesc->GetRecursive(&this->isRecursive)", false},
        {"GetWriterId", "wMDependency->GetWriterId(&writerId)", false},
    };
    const uint32_t code = 0x80042302;
    for (const Case& c : cases) {
        // The interface is fetched before the fault is set and the log is cleared, so only calls
        // made by load can fail or be counted.
        auto metadata = examine(text);
        ASSERT_TRUE(log_.clear());
        platform::clearFaults();
        platform::setFault(c.fault, code, 1);
        VssWriterMetadata writer;
        EXPECT_EQ(writer.load(metadata, true), c.loadFails ? static_cast<int32_t>(code) : 0) << c.fault;
        EXPECT_EQ(writer.loadState, c.loadFails ? 0 : 2) << c.fault;
        // The interface is held only after a successful load; a failed one leaves null here and a
        // loadState of 0.
        EXPECT_EQ(writer.metadataInterface() != nullptr, !c.loadFails) << c.fault;
        std::string line = std::string("ERROR: COM function ") + c.callText + " failed: VSS_E_UNEXPECTED";
        std::string text = log_.text();
        size_t first = text.find(line);
        EXPECT_NE(first, std::string::npos) << c.fault;
        // A second search, starting behind the first match, has to find nothing. If the line is
        // missing altogether, npos + 1 wraps to 0 and the whole text is searched, but the check
        // above has failed by then.
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << c.fault;
        platform::clearFaults();
    }
}

// Plays a component taken from a backup document. Only name, logical path and type are answered
// here; everything else is left to the base class.
class DocumentComponent : public platform::VssComponent {
public:
    platform::HRESULT getComponentName(std::wstring& name) override
    {
        name = L"DB1";
        return platform::S_OK;
    }
    platform::HRESULT getLogicalPath(std::wstring& path) override
    {
        path = L"SQL1";
        return platform::S_OK;
    }
    platform::HRESULT getComponentType(platform::VSS_COMPONENT_TYPE& type) override
    {
        type = platform::VSS_CT_DATABASE;
        return platform::S_OK;
    }
};

// Loading from a backup document supplies the identity of a component but sets no selection marks:
// both flags are false and loadState remains 0. The full path is still built from logical path and
// name, SQL1 and DB1 giving "\SQL1\DB1".
TEST(VssWriterComponentTest, ComponentOfABackupDocumentIsNeitherExcludedNorTopLevel)
{
    VssWriterComponent component;
    ASSERT_EQ(component.loadFromBackupComponent(std::make_shared<DocumentComponent>(), "SqlServerWriter"), 0);
    EXPECT_FALSE(component.isExcluded);
    EXPECT_FALSE(component.isTopLevel);
    EXPECT_EQ(component.fullPath, "\\SQL1\\DB1");
    EXPECT_EQ(component.componentType, platform::VSS_CT_DATABASE);
    EXPECT_EQ(component.loadState, 0);
}

} // namespace
