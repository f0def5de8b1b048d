/*
 * Checks the scanfs command from its command line to the index, report and exit code it leaves,
 * and checks parseDiskIdentifier and holdWhileDebugFileExists inside the test process. The
 * end-to-end tests build simulated disks and volumes under a temporary root, start the agent
 * program through a shell, then read back what it left in C:\job, in the work folder or on
 * standard output. Index text is parsed into a map and compared with the kept listing of an NTFS
 * image or with files the test itself created. Failures of platform calls are provoked by writing
 * faults.txt into the root before the program starts. Tests that scan volumes need root and are
 * skipped without it.
 */
#include "hostagents/zurozira/flr/scanfs/scanfs_command.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/test_data.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/testing/disk_inventory_host.h"
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"
#include "rux/common/utils/encoding.h"
#include "zurozira/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <zlib.h>

namespace fs = std::filesystem;

namespace scanfs_command_test {

using namespace scanfs_testing;
using platform::testing::kMiB;

// What the program did: exit code, standard output, standard error.
struct Outcome {
    // Stays -1 unless shellOutput stores the exit code, so a run that reports none cannot pass for
    // a success.
    int code = -1;
    std::string out;
    std::string err;
};

// Wraps the text in single quotes, inside which a POSIX shell takes backslashes, spaces, tabs,
// question marks and braces literally. A single quote cannot stand inside such quotes, so it
// closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Finds the program beside the running test binary by resolving /proc/self/exe, so the result does
// not depend on the current folder. The test binary and the agent must therefore be in the same
// directory.
std::string agentProgram() { return (fs::read_symlink("/proc/self/exe").parent_path() / "ZurOzira").string(); }

// The options test compares this with the whole of standard error, character by character, so a
// change to the program's help text has to be repeated here, spacing and blank lines included.
std::string usageText()
{
    return "Usage: scanfs [--disk HCTL [HCTL...]] [--volume VOLUME [REPLACEMENT] [--volume VOLUME [REPLACEMENT]]...|"
           "--all] [--no-mft] --out FILENAME\n"
           "Scan the specified volume or volumes for files and put the resulting\n"
           "list into the filename specified by the --out parameter\n\n"
           "  --help          show this help information\n\n"
           "  --version       print the version number\n\n"
           "  --disk          the list of disks whose volumes should be scanned\n"
           "                  each HCTL is one of:\n"
           "                      SCSI:bus:lun:slot\n"
           "                      IDE:bus:lun:slot\n"
           "                      SATA:bus:lun:slot\n"
           "                      NVME:bus:lun:slot\n"
           "                  where multiple values can be space separated\n"
           "                  if --disk is specified, --all and --volume may not be used\n\n"
           "  --volume        the volume that VOLUME is located on will be scanned\n"
           "                  more than one --volume option can be given\n"
           "                  if REPLACEMENT is specified, any files found on VOLUME\n"
           "                  will be reported as if they were on REPLACEMENT instead\n"
           "                  if --all-volumes is specified, --volume may not be used\n\n"
           "  --all           scan all volumes on the system\n\n"
           "  --no-mft        never try to directly scan the MFT on NTFS volumes\n\n"
           "  --out           the results are written to FILENAME; if FILENAME ends\n"
           "   -o             with .gz, the file will be compressed as it is written\n\n"
           "  --max-size-mb   the maximum size of uncompressed output, in megabytes\n"
           "                  before the scan fails with an exit code of 100\n";
}

// An index file (gzip or plain) by entry: (volume as written, path from its root with "\") -> type, size, times.
using IndexEntries = std::map<std::pair<std::string, std::wstring>, std::tuple<char, uint64_t, int64_t, int64_t>>;

// Works for both forms of index because zlib's gzread hands over a file without a gzip header
// unchanged. A file that cannot be opened gives an empty text, which indexEntries then reports as
// a missing header.
std::string readMaybeGzipped(const std::string& path)
{
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[1 << 16];
    int n;
    // gzread returns 0 at the end and -1 on an error, and both end the loop, so a damaged stream
    // yields the text read before the damage. The check for the end line in indexEntries is what
    // reveals such a cut.
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    return text;
}

// The entries of a whole index text; a text that is not one (header, end line) fails the test.
IndexEntries indexEntries(const std::string& text)
{
    IndexEntries entries;
    const std::string head = "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\n";
    // These are EXPECT checks because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_GE(text.size(), head.size() + 10);
    // The end line is ten characters, nine letters and signs plus the line feed; the same 10 is
    // taken off below so that the loop sees entry lines alone.
    EXPECT_EQ(text.substr(text.size() - 10), "INDEX_END\n");
    std::istringstream lines(text.substr(head.size(), text.size() - head.size() - 10));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, path;
        uint64_t size = 0;
        int64_t created = 0, modified = 0;
        char type = 0;
        fields >> op >> size >> created >> modified >> type;
        // The path is the last field and is read to the end of the line, so spaces inside a name
        // are kept; std::ws first drops the blank that separates it from the type.
        std::getline(fields >> std::ws, path);
        EXPECT_EQ(op, "C") << line;
        // The first slash divides the volume from the path: W:/walked.txt becomes the key ("W:",
        // "\walked.txt"). A volume mounted in a folder is divided at the same place, so
        // C:/data2/d.txt is filed under "C:" with the path \data2\d.txt.
        const size_t slash = path.find('/');
        std::wstring rooted = utf8ToWide(path.substr(slash));
        std::replace(rooted.begin(), rooted.end(), L'/', L'\\');
        // A path that occurs on two lines keeps the details of the later one, so the size of the
        // map is the number of distinct paths.
        entries[{path.substr(0, slash), rooted}] = {type, size, created, modified};
    }
    return entries;
}

// The kept listing of a volume as index entries under a volume name.
IndexEntries asIndexed(const NtfsListing& listing, const std::string& volume)
{
    IndexEntries entries;
    // The listing's details are stored as they are, which requires them to be in the order of
    // IndexEntries: type, size, creation time, modification time.
    for (const auto& [path, details] : listing)
        entries[{volume, path}] = details;
    return entries;
}

// std::getline yields no extra empty string after a final line feed, so the report sizes the tests
// expect are the numbers of lines actually written.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Builds the expected first report line by asking getVolumeId in the test process about the same
// simulated volume the program scanned. Attributes such as a label must be set before both the
// scan and this call, or the two descriptions differ.
std::string volumeLine(const std::wstring& volume)
{
    VolumeDescriptor descriptor;
    EXPECT_TRUE(getVolumeId(volume, &descriptor));
    return "VOLUME: " + descriptor.toString();
}

bool isTimingLine(const std::string& line, const std::string& volume)
{
    const std::string head = "PERFORMANCE: Scanning " + volume + " took ";
    // The three extra characters are one digit at least and the closing "ms"; without that
    // minimum, a line with no number would pass the digit test below, since an empty string holds
    // no character that is not a digit.
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + 3 || line.substr(line.size() - 2) != "ms")
        return false;
    const std::string number = line.substr(head.size(), line.size() - head.size() - 2);
    return number.find_first_not_of("0123456789") == std::string::npos;
}

// Fixture for tests that run the real program. It owns the temporary root with a simulated C:
// drive, and offers helpers that add volumes to the root and run a command line; the tests then
// look at the exit code, the two output streams and the files left behind.
class ScanfsCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This folder is C:\job to the program. The tests direct the index there, and the report
        // scanfs.txt appears beside it.
        fs::create_directories(root_.path() / "drives/C/job");
        fs::create_directories(work_);
    }

    // The agent program (or another name of it) run with "scanfs" and the arguments, in the work folder.
    Outcome scanfs(const std::vector<std::string>& args, const std::string& program = "")
    {
        // The program starts in the work folder because that is where the report goes when the
        // index is sent to standard output, and it lets the tests see stray files there.
        std::string command = "cd " + shellQuoted(work_.string()) + " && ";
        // The agent needs the word scanfs to select the command. Another name of the program gets
        // the arguments directly, so the name it was started by has to select the scanner.
        command += program.empty() ? shellQuoted(agentProgram()) + " scanfs" : shellQuoted(program);
        for (const std::string& arg : args)
            command += " " + shellQuoted(arg);
        // Standard error goes through a file, since shellOutput returns one text and the tests
        // need the two streams apart. The file lies outside the work and job folders, so it does
        // not disturb the checks that those are empty.
        const fs::path errors = root_.path() / "stderr.txt";
        command += " 2>" + shellQuoted(errors.string());
        Outcome outcome;
        outcome.out = common_testing::shellOutput(command, &outcome.code);
        std::ifstream in(errors);
        outcome.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove(errors);
        return outcome;
    }

    // The kept image of a real NTFS volume on its own disk; its GUID path.
    std::wstring installKeptVolume(wchar_t letter, uint32_t disk)
    {
        // The image is unpacked at the first call and shared by later calls in the same process,
        // so the tests that install it twice or more pay for the decompression once.
        static const Bytes partition = gunzippedFixture();
        EXPECT_FALSE(partition.empty());
        return installVolume(root_.path().string(), partition, letter, "NTFS", disk);
    }

    static Bytes gunzippedFixture()
    {
        // A missing fixture file gives empty bytes here, not an error; the check in
        // installKeptVolume turns that into a test failure.
        const std::string text = readMaybeGzipped(testDataDir() + "/ntfs-fixture.img.gz");
        return Bytes(text.begin(), text.end());
    }

    // A FAT32 volume on its own disk under a letter: the scanner walks its folders.
    void installWalkedVolume(uint32_t disk, wchar_t letter)
    {
        // The disk number is added to the value passed here so that disks 2 and 3 of the same test
        // do not carry the same one.
        platform::testing::writeMbrDisk(root_.path().string(), disk, 80 * kMiB, 0xfa7000 + disk, {{0x0c, 2048, 69632}});
        std::wstring guidPath;
        // The disk was written with a single partition, so its number is enough to find the
        // volume. The GUID path is needed because the volume has no letter yet.
        for (const platform::SimVolume& volume : platform::listSimVolumes())
            if (volume.disk == disk)
                guidPath = volume.guidPath;
        platform::VolumeFormatRequest request;
        request.fileSystem = L"FAT32";
        std::string words;
        // A failed ASSERT leaves this helper and not the calling test, so the test goes on and its
        // later checks may fail as a consequence; the first failure is the one to look at.
        ASSERT_EQ(platform::formatSimVolume(guidPath, request, &words), 0u) << words;
        ASSERT_TRUE(platform::setVolumeMountPointW(std::wstring(1, letter) + L":\\", guidPath));
    }

    // Reads the listing that belongs to the fixture image and fills counts with the line the
    // report must show for it. The image and the listing have to be replaced together, or the NTFS
    // comparisons fail.
    NtfsListing keptListing(std::string& counts)
    {
        NtfsListing listing = readListing(testDataDir() + "/ntfs-fixture.txt", counts);
        EXPECT_FALSE(listing.empty());
        return listing;
    }

    fs::path jobFolder() const { return root_.path() / "drives/C/job"; }

    core_testing::TempPlatformRoot root_{"scanfscmd"};
    // Initialised from root_, so it must stay declared after it: members are constructed in the
    // order of their declaration.
    fs::path work_ = root_.path() / "work";
};

// A suite of its own, to run beside the scans: each command line starts the program.
class ScanfsOptionsTest : public ScanfsCommandTest {};

// Each command line with what it must print and its exit code; none of them reaches a volume.
TEST_F(ScanfsOptionsTest, EachCommandLineWithItsOutputAndExitCode)
{
    // The version comes from the same header constant the program is built with, so a new version
    // number needs no change here.
    const std::string version = "scanfs version " + std::string(ZUROZIRA_VERSION) + "\n";
    // The cases fix these rules: option names ignore case; arguments are handled from left to
    // right, so --bogus fails before a later --version is seen, while a final -Version wins over a
    // complete scan command; help exits with 1 and version with 0. The word right after --disk is
    // taken as an identifier even if it looks like an option, which is why -o is reported as an
    // invalid one.
    struct Case {
        std::vector<std::string> args;
        int code;
        // Compared whole, so a case also shows whether the usage text follows the message. A first
        // identifier of an unknown form brings the usage, whereas a bad number, or a bad later
        // identifier in the list, does not. The trailing blank in "SCSI:0:1:2 " separates off a
        // second, blank identifier, and that one is reported.
        std::string err;
        std::string out;
    } cases[] = {
        {{"--HELP"}, 1, usageText(), ""},
        {{"-?"}, 1, usageText(), ""},
        {{"VERSION"}, 0, "", version},
        {{"--volume", "N:", "--NO-MFT", "-o", "C:\\job\\i.txt", "-Version"}, 0, "", version},
        {{"--bogus", "--version"}, 1, "Unrecognized command line argument: --bogus\n" + usageText(), ""},
        {{}, 1, "No volumes or disks were specified\n" + usageText(), ""},
        {{"--volume", "N:"}, 1, "No --out option was specified\n" + usageText(), ""},
        {{"--disk", "SCSI:0:1:2", "--all", "-o", "x"}, 1, "--all cannot be used with --disk\n" + usageText(), ""},
        {{"--disk", "SCSI:0:1:2", "--volume", "N:", "-o", "x"},
         1,
         "--volume cannot be used with --disk\n" + usageText(),
         ""},
        {{"--volume"}, 1, "No volume name was specified\n" + usageText(), ""},
        {{"--disk"}, 1, "No disk identifier name was specified\n" + usageText(), ""},
        {{"--disk", "FC:0:1:2"}, 1, "Invalid disk identifier: FC:0:1:2\n" + usageText(), ""},
        {{"--disk", "-o"}, 1, "Invalid disk identifier: -o\n" + usageText(), ""},
        {{"--volume", "N:", "--out"}, 1, "No output file name was specified\n" + usageText(), ""},
        {{"--max-size-mb"}, 1, "No max size was specified\n" + usageText(), ""},
        // Identifier and limit failures come without the usage.
        {{"--disk", "SCSI:0:1:2 "}, 1, "Invalid disk identifier: \n", ""},
        {{"--disk", "SCSI:0:1:2", "SATA:0:1"}, 1, "Invalid disk identifier: SATA:0:1\n", ""},
        {{"--disk", "SCSI:0:x:2"}, 1, "Invalid disk identifier SCSI:0:x:2: invalid stoul argument\n", ""},
        {{"--disk", "SCSI:0:1:4294967296"},
         1,
         "Invalid disk identifier SCSI:0:1:4294967296: stoul argument out of range\n",
         ""},
        {{"--max-size-mb", "abc"}, 1, "Invalid parameter to --max-size-mb: abc\n", ""},
        {{"--max-size-mb", "18446744073709551616"},
         1,
         "Invalid parameter to --max-size-mb: 18446744073709551616\n",
         ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += "[" + arg + "]";
        // Puts the arguments in brackets into the failure message, so that trailing blanks and
        // missing words can be seen.
        SCOPED_TRACE(shown);
        Outcome outcome = scanfs(c.args);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, c.out);
    }
    // Several cases name an output file, among them the one that ends in -Version, and none may
    // have created it.
    EXPECT_TRUE(fs::is_empty(jobFolder()));
    EXPECT_TRUE(fs::is_empty(work_));
}

TEST(ParseDiskIdentifierTest, FieldsOfEachForm)
{
    // Must exist before the parser is called; the messages collected over the whole loop are
    // examined after it.
    core_testing::LogCapture log;
    struct Case {
        // The bus type is matched without regard to case, and exactly three fields must follow it:
        // two, four or a blank last one are refused. Numbers follow the rules of stoul, so leading
        // blanks and a plus sign are accepted and letters after the digits ignored: in
        // "SCSI:12abc: 3:+4" the fields are 12, 3 and 4.
        const char* text;
        int32_t type;
        // Reduced to 16 bits although the field is wider: 70000 - 65536 = 4464. It stays 0 when a
        // controller GUID stands in the bus position.
        int32_t bus;
        // Numbers that fit 32 bits but not 16 wrap round: 65537 becomes 1 here, and 65536 becomes
        // 0 in the slot.
        uint16_t lun;
        uint16_t slot;
        // A null pointer marks a text that must be refused; for the accepted texts this is the
        // GUID expected in the result.
        const char* controllerGuid;
    } cases[] = {
        {"SCSI:0:1:2", DiskBusType::SCSI, 0, 1, 2, ""},
        {"sata:3:4:5", DiskBusType::SATA, 3, 4, 5, ""},
        {"Ide:1:0:0", DiskBusType::IDE, 1, 0, 0, ""},
        {"nvme:0:7:160", DiskBusType::NVME, 0, 7, 160, ""},
        {"SCSI:70000:65537:65536", DiskBusType::SCSI, 4464, 1, 0, ""},
        {"SCSI:12abc: 3:+4", DiskBusType::SCSI, 12, 3, 4, ""},
        {"SCSI:{C0FFEE00-1234-5678-9ABC-DEF012345678}:2:9", DiskBusType::SCSI, 0, 2, 9,
         "{C0FFEE00-1234-5678-9ABC-DEF012345678}"},
        // Beyond 32 bits is no number: only a GUID could stand there.
        {"SCSI:4294967296:1:2", 0, 0, 0, 0, nullptr},
        {"SCSI:{not-a-guid}:1:2", 0, 0, 0, 0, nullptr},
        {"SCSI:0:1", 0, 0, 0, 0, nullptr},
        {"SCSI:0:1:2:3", 0, 0, 0, 0, nullptr},
        {"SCSI:0:1:", 0, 0, 0, 0, nullptr},
        {"SAS:0:1:2", 0, 0, 0, 0, nullptr},
        {"", 0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DiskIdentifier identifier;
        const int result = parseDiskIdentifier(c.text, identifier);
        if (c.controllerGuid == nullptr) {
            EXPECT_EQ(result, 1);
            // A refused text must not leave a half-filled identifier behind.
            EXPECT_TRUE(identifier.text.empty());
            continue;
        }
        ASSERT_EQ(result, 0) << log.text();
        EXPECT_EQ(identifier.busType, c.type);
        EXPECT_EQ(identifier.bus, c.bus);
        EXPECT_EQ(identifier.lun, c.lun);
        EXPECT_EQ(identifier.slot, c.slot);
        EXPECT_EQ(identifier.controllerGuid, c.controllerGuid);
        EXPECT_EQ(identifier.text, c.text);
        // Parsing alone matches no disk, and UINT32_MAX stands for that, since 0 is a real disk
        // number.
        EXPECT_EQ(identifier.matchedDisk, UINT32_MAX);
    }
    // A bus field that is not a number is tried as a GUID, and the failed conversion must be
    // logged. The next check does the same for a number beyond 32 bits.
    EXPECT_NE(log.text().find(" CLSIDFromString {not-a-guid} failed "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Invalid disk identifier SCSI:4294967296:1:2: stoul argument out of range"),
              std::string::npos)
        << log.text();
}

TEST_F(ScanfsCommandTest, TwoNtfsVolumesGoIntoOneIndexWithTheirReport)
{
    // The skip returns from the test before any disk image is written.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installKeptVolume(L'N', 1);
    // The same image is installed twice, so both volumes have equal contents and the index must
    // hold the whole listing once for N: and once for P:.
    const std::string guidP = platform::guidOfVolumePath(installKeptVolume(L'P', 2));
    ASSERT_TRUE(platform::setVolumeAttribute(guidP, "label", "Cat|alog"));
    std::string counts;
    const NtfsListing listing = keptListing(counts);
    IndexEntries expected = asIndexed(listing, "N:");
    // The keys contain the volume name, so no entry of P: collides with one of N: and merge moves
    // them over completely.
    expected.merge(asIndexed(listing, "P:"));

    // The program by another name (as a copy of it would be) is the scanner too.
    const fs::path named = root_.path() / "scanfs-x";
    fs::create_symlink(agentProgram(), named);
    for (const std::string& program : {std::string(), named.string()}) {
        SCOPED_TRACE(program);
        Outcome outcome = scanfs({"--volume", "N:", "--volume", "P:", "-o", "C:\\job\\index0.txt.GZ"}, program);
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(indexEntries(readMaybeGzipped((jobFolder() / "index0.txt.GZ").string())), expected);
        std::ifstream in(jobFolder() / "scanfs.txt", std::ios::binary);
        const std::vector<std::string> report =
            lines(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        ASSERT_EQ(report.size(), 8u);
        for (size_t i : {0, 4}) {
            const std::string volume = i == 0 ? "N:" : "P:";
            EXPECT_EQ(report[i], volumeLine(utf8ToWide(volume)));
            EXPECT_EQ(report[i + 1], "INFO: " + volume + " was scanned using direct MFT access on a VSS snapshot");
            EXPECT_EQ(report[i + 2], counts);
            EXPECT_TRUE(isTimingLine(report[i + 3], volume)) << report[i + 3];
        }
        // A bar separates the fields of a descriptor, so a bar inside a value is doubled: the
        // label Cat|alog is written as Cat||alog.
        EXPECT_NE(report[4].find("|label=Cat||alog|"), std::string::npos) << report[4];
        // Without this the second pass could succeed on the files of the first, even if the
        // program under its other name wrote nothing.
        fs::remove(jobFolder() / "index0.txt.GZ");
        fs::remove(jobFolder() / "scanfs.txt");
    }
}

TEST_F(ScanfsCommandTest, AReplacementNamesTheVolumeOfEveryEntryAndADriveRootLosesItsSeparator)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installKeptVolume(L'N', 1);
    std::string counts;
    const NtfsListing listing = keptListing(counts);

    // The word after the volume is the replacement: the files are read from N: but every expected
    // entry lies under C:.
    Outcome outcome = scanfs({"--volume", "N:\\", "C:", "-o", "C:\\job\\index.txt"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    std::ifstream in(jobFolder() / "index.txt", std::ios::binary);
    EXPECT_EQ(indexEntries(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())),
              asIndexed(listing, "C:"));

    // Without a replacement (the next word is an option) the entries go under the volume itself, N: not N:\ .
    installWalkedVolume(2, L'W');
    std::ofstream(platform::hostPath(L"W:\\walked.txt")) << "four";
    // The argument is W: followed by two backslashes; both must be dropped, or the volume part of
    // the entries would not be W:.
    outcome = scanfs({"--volume", "W:\\\\", "--no-mft", "-o", "C:\\job\\index.txt"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    std::ifstream again(jobFolder() / "index.txt", std::ios::binary);
    const IndexEntries walked =
        indexEntries(std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>()));
    // The same index.txt held the NTFS listing a moment ago, so a single entry also shows that the
    // second scan replaced it.
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked.begin()->first, (std::pair<std::string, std::wstring>{"W:", L"\\walked.txt"}));
    EXPECT_EQ(std::get<1>(walked.begin()->second), 4u);
}

TEST_F(ScanfsCommandTest, AWalkedNameWithALineBreakCostsOnlyItsOwnEntry)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installWalkedVolume(2, L'W');
    std::ofstream(platform::hostPath(L"W:\\walked.txt")) << "four";
    // A name that would end its index line early.
    std::ofstream(platform::hostPath(L"W:\\") + "/two\nlines") << "x";
    ASSERT_TRUE(fs::exists(platform::hostPath(L"W:\\") + "/two\nlines"));
    Outcome outcome = scanfs({"--volume", "W:", "--no-mft", "-o", "C:\\job\\index.txt"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    std::ifstream in(jobFolder() / "index.txt", std::ios::binary);
    // A raw line feed in the index would make the rest of the name a line of its own, "lines",
    // which fails the check for the operation C in indexEntries.
    const IndexEntries walked =
        indexEntries(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    EXPECT_EQ(walked.count({"W:", L"\\walked.txt"}), 1u);
    std::ifstream report(jobFolder() / "scanfs.txt", std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function, not a string.
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    // The platform layer's listing may carry the line break itself (as U+F00A, Windows text's form of it): then the
    // entry is indexed so. Otherwise the index leaves it out, and the report and the log say so.
    if (walked.size() == 2) {
        EXPECT_EQ(walked.count({"W:", L"\\two" + std::wstring(1, wchar_t(0xF00A)) + L"lines"}), 1u);
    } else {
        EXPECT_EQ(walked.size(), 1u);
        EXPECT_NE(text.find("WARNING: 1 entries of W: are left out of the index: their paths hold a line break"),
                  std::string::npos)
            << text;
        EXPECT_NE(outcome.err.find("holds a line break and is left out of the index"), std::string::npos)
            << outcome.err;
    }
}

TEST_F(ScanfsCommandTest, TheIndexOnStandardOutputLeavesTheReportInTheCurrentFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installKeptVolume(L'N', 1);
    std::string counts;
    const NtfsListing listing = keptListing(counts);
    Outcome outcome = scanfs({"--volume", "N:", "-o", "-"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    // The comparison covers the whole of standard output, so a message mixed into the index would
    // break the expected header, entries or end line.
    EXPECT_EQ(indexEntries(outcome.out), asIndexed(listing, "N:"));
    // With "-" there is no index folder to put the report beside, so it is looked for in the
    // folder the program was started in.
    std::ifstream in(work_ / "scanfs.txt", std::ios::binary);
    const std::vector<std::string> report =
        lines(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0], volumeLine(L"N:"));
}

TEST_F(ScanfsCommandTest, DiskIdentifiersScanTheVolumesOfTheMatchedDisksOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    // The host describes one controller in slot 3 with four disks. The identifier SCSI:0:1:3 means
    // bus 0, lun 1, slot 3 and selects disk 1 with its two partitions; SCSI:0:2:3 selects disk 2.
    // Disks 0 and 3 also hold files, so a scan that reached too far would show up in the index.
    DiskInventoryHost host(root_);
    host.addController({"ctl", 3});
    host.addDisk({0, "ctl", 0});    // the system disk, not presented
    host.addDisk({1, "ctl", 1}, 2); // presented
    host.addDisk({2, "ctl", 2});    // presented
    host.addDisk({3, "ctl", 3});    // not presented
    host.mount(0, 0, L"D:\\");
    host.mount(1, 0, L"M:\\");
    host.mount(1, 1, L"C:\\data2\\");
    host.mount(2, 0, L"S:\\");
    host.mount(3, 0, L"X:\\");
    for (const auto& [disk, partition] : {std::pair{0, 0}, {1, 0}, {1, 1}, {2, 0}, {3, 0}}) {
        platform::VolumeFormatRequest request;
        request.fileSystem = L"FAT";
        std::string words;
        ASSERT_EQ(platform::formatSimVolume(DiskInventoryHost::volumeOf(disk, partition), request, &words), 0u)
            << words;
    }
    for (const wchar_t* file : {L"M:\\m.txt", L"C:\\data2\\d.txt", L"S:\\s.txt", L"X:\\x.txt", L"D:\\c.txt"})
        std::ofstream(platform::hostPath(file)) << "x";

    std::vector<std::string> reports;
    std::vector<IndexEntries> indexes;
    // The two identifiers are given once as separate words and once as one word divided by a blank
    // and a tab; the index and the report must come out the same.
    for (const auto& args : {std::vector<std::string>{"--disk", "scsi:0:1:3", "SCSI:0:2:3", "-o", "C:\\job\\i.txt"},
                             std::vector<std::string>{"--disk", "scsi:0:1:3 \tSCSI:0:2:3", "-o", "C:\\job\\i.txt"}}) {
        Outcome outcome = scanfs(args);
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        std::ifstream index(jobFolder() / "i.txt", std::ios::binary);
        indexes.push_back(
            indexEntries(std::string(std::istreambuf_iterator<char>(index), std::istreambuf_iterator<char>())));
        std::ifstream report(jobFolder() / "scanfs.txt", std::ios::binary);
        std::string kept;
        for (const std::string& line :
             lines(std::string(std::istreambuf_iterator<char>(report), std::istreambuf_iterator<char>())))
            if (line.rfind("PERFORMANCE: ", 0) != 0)
                kept += line + "\n";
        reports.push_back(kept);
    }
    std::set<std::pair<std::string, std::wstring>> scanned;
    for (const auto& [key, details] : indexes[0]) {
        scanned.insert(key);
        EXPECT_EQ(std::get<1>(details), 1u);
    }
    // D: and X: are missing because their disks were not named. The volume mounted in C:\data2
    // appears under C:, since a key is divided at the first slash of the path.
    EXPECT_EQ(scanned, (std::set<std::pair<std::string, std::wstring>>{
                           {"M:", L"\\m.txt"}, {"C:", L"\\data2\\d.txt"}, {"S:", L"\\s.txt"}}));
    EXPECT_EQ(indexes[1], indexes[0]);
    EXPECT_EQ(reports[1], reports[0]);
    // The volumes follow the order of the identifiers and, within disk 1, of its partitions. The
    // report names the mounted volume by its folder, C:\data2, unlike the index keys.
    EXPECT_EQ(reports[0], volumeLine(L"M:") + "\nINFO: M: was scanned using directory enumeration on a VSS snapshot\n" +
                              volumeLine(L"C:\\data2") +
                              "\nINFO: C:\\data2 was scanned using directory enumeration on a VSS snapshot\n" +
                              volumeLine(L"S:") +
                              "\nINFO: S: was scanned using directory enumeration on a VSS snapshot\n");

    // A mount folder named with doubled and trailing separators is the same volume.
    Outcome named = scanfs({"--volume", "C:\\\\data2\\", "-o", "C:\\job\\i.txt"});
    ASSERT_EQ(named.code, 0) << named.err;
    std::ifstream index(jobFolder() / "i.txt", std::ios::binary);
    const IndexEntries entries =
        indexEntries(std::string(std::istreambuf_iterator<char>(index), std::istreambuf_iterator<char>()));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, (std::pair<std::string, std::wstring>{"C:", L"\\data2\\d.txt"}));
}

TEST_F(ScanfsCommandTest, AFailureLeavesNeitherFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installKeptVolume(L'N', 1);
    installWalkedVolume(2, L'W');
    installWalkedVolume(3, L'V');
    fs::create_directories(platform::hostPath(L"C:\\nothing"));
    fs::create_directories(platform::hostPath(L"C:\\neither"));

    // The cases share one root and run in order. The --all case must remain last, because it takes
    // the letter away from N:, which the others scan.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Written to faults.txt before the run: the name of a platform call and the result it is
        // to give.
        std::string faults;
        int code;
        std::string message;
        // Text that must not occur in standard error. In the first case it proves that
        // identification stops at the second volume and does not go on to C:\neither.
        std::string absent;
    } cases[] = {
        {"the second of three volumes cannot be identified",
         {"--volume", "N:", "--volume", "C:\\nothing", "--volume", "C:\\neither", "-o", "C:\\job\\i.txt.gz"},
         "",
         1,
         "getVolumeId: Failed to find VolumeGuid for C:\\nothing",
         "neither"},
        {"the backup privilege is not held",
         {"--volume", "N:", "-o", "C:\\job\\i.txt.gz"},
         "AdjustTokenPrivileges 1300\n",
         101,
         "Insufficient privileges.",
         ""},
        // A file system that takes no more bytes: the gzip stream cannot be completed.
        {"the index cannot be completed", {"--volume", "N:", "-o", "C:\\job\\full.txt.gz"}, "", 1, "", ""},
        {"--all finds volumes without a single entry",
         {"--all", "-o", "C:\\job\\i.txt.gz"},
         "",
         1,
         "No file entries were found, 2 volumes were found\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra preparation depends on the wording of the case name, so renaming a case means
        // changing the comparisons below as well.
        const std::string name = c.name;
        // Opening /dev/full works but writing to it fails with "no space left", so the failure
        // comes while the index is being written. The link itself must be gone afterwards, as the
        // check of the job folder shows.
        if (name == "the index cannot be completed")
            fs::create_symlink("/dev/full", jobFolder() / "full.txt.gz");
        if (name.find("--all") != std::string::npos) {
            // Only the empty walked volumes: the NTFS one without its letter.
            ASSERT_TRUE(platform::deleteVolumeMountPointW(L"N:\\"));
        }
        std::ofstream(root_.path() / "faults.txt") << c.faults;
        Outcome outcome = scanfs(c.args);
        // Removed after each run so that the fault cannot reach the next case.
        fs::remove(root_.path() / "faults.txt");
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        if (!c.absent.empty())
            EXPECT_EQ(outcome.err.find(c.absent), std::string::npos) << outcome.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(jobFolder()))
            left.push_back(entry.path().filename().string());
        // Compares the names, not just their number, so a failure message shows which file was
        // left.
        EXPECT_EQ(left, std::vector<std::string>{}) << outcome.err;
        EXPECT_FALSE(fs::exists(work_ / "scanfs.txt"));
    }
}

TEST_F(ScanfsCommandTest, TheSizeLimitIsInWholeMebibytesAndNoneWhenZeroNegativeOrBeyondEveryIndex)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installWalkedVolume(2, L'W');
    // Index text beyond 1 MiB and below 2: 5,000 entries of some 290 bytes.
    for (int i = 0; i < 5000; ++i)
        std::ofstream(platform::hostPath(L"W:\\" + std::wstring(240, L'n') + std::to_wstring(i)));
    // The case with limit 1 has to come first: it expects an empty job folder, and the successful
    // ones leave their files there. "2abc" counts as 2, which is enough for this index, and -5
    // means no limit.
    struct Case {
        const char* limit;
        int code;
    } cases[] = {
        {"1", 100},
        {"2abc", 0},
        {"-5", 0},
        // 2^44 + 1 MiB is 2^64 + 1 MiB in bytes: it must not wrap round to a limit of 1 MiB.
        {"17592186044417", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Outcome outcome = scanfs({"--volume", "W:", "--max-size-mb", c.limit, "-o", "C:\\job\\i.txt"});
        EXPECT_EQ(outcome.code, c.code) << outcome.err;
        if (c.code != 0) {
            EXPECT_NE(outcome.err.find("Scanning failed because the scan file exceeded the maximum allowed size of "
                                       "1 MiB\n"),
                      std::string::npos)
                << outcome.err;
            EXPECT_TRUE(fs::is_empty(jobFolder()));
            continue;
        }
        std::ifstream in(jobFolder() / "i.txt", std::ios::binary);
        EXPECT_EQ(
            indexEntries(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())).size(),
            5000u);
    }
}

TEST_F(ScanfsCommandTest, ASnapshotThatFailsLeavesTheLiveVolumeToBeRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    installKeptVolume(L'N', 1);
    // Makes the creation of the snapshot fail, which is not fatal: the scan must still exit with 0
    // and read the volume directly.
    std::ofstream(root_.path() / "faults.txt") << "DoSnapshotSet 2147500037\n";
    Outcome outcome = scanfs({"--volume", "N:", "-o", "C:\\job\\i.txt"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    std::ifstream in(jobFolder() / "scanfs.txt", std::ios::binary);
    const std::vector<std::string> report =
        lines(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ASSERT_EQ(report.size(), 4u);
    // The other NTFS tests expect "on a VSS snapshot" here, so the report tells the reader which
    // of the two sources was used.
    EXPECT_EQ(report[1], "INFO: N: was scanned using direct MFT access on the live volume");
}

TEST(DebugHoldTest, TheHoldFileHoldsTheScanForTenMinutesAtMost)
{
    core_testing::TempPlatformRoot root("scanfshold");
    core_testing::LogCapture log;
    // Records the sleeps and lets them return at once; with a real clock this test would take ten
    // minutes.
    platform::testing::FakeClock clock;
    fs::create_directories(root.path() / "drives/C");

    // Without the hold file the call must neither wait nor log, and this has to be checked first,
    // while the log and the list of sleeps are still empty.
    holdWhileDebugFileExists();
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(log.text(), "");

    std::ofstream(root.path() / "drives/C/Brastel.hang");
    holdWhileDebugFileExists();
    // Ten minutes in 600 sleeps is one look at the file per second. The file is never removed
    // here, so this is the upper limit of the wait.
    EXPECT_EQ(clock.sleeps().size(), 600u);
    const std::string text = log.text();
    EXPECT_NE(text.find("C:\\Brastel.hang exists: the scan waits while it does, for at most 10 minutes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("C:\\Brastel.hang still exists after 10 minutes: the scan goes on"), std::string::npos) << text;
}

} // namespace scanfs_command_test
