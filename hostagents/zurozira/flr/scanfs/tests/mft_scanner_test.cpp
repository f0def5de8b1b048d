/*
 * Runs the whole MFT scan over NTFS volumes and compares the paths, sizes, times and report lines
 * it delivers with expected ones. Most volumes are built in memory as record specifications,
 * rendered to an image, installed as drive N: and scanned; tests of damage alter either the
 * specifications or the finished image. One shared tree and its listing serve as the baseline, so
 * a change to one needs the same change to the other and to the expected counts. A FAT32 volume
 * and a kept image made with real NTFS tools cover the directory walk and a layout not built here.
 */
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/test_data.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <zlib.h>

namespace fs = std::filesystem;

namespace mft_scanner_test {

using namespace scanfs_testing;
using Listing = NtfsListing;

struct Scan {
    // Starts at -1 so that a Scan that was never filled is taken for neither success (0) nor
    // failure (1).
    int result = -1;
    std::vector<std::pair<std::wstring, FilesystemScanner::Entry>> entries;
    std::vector<std::string> report;

    Listing listing() const
    {
        // The listing is keyed by path, so a path delivered twice collapses into one. Tests
        // therefore also compare the number of raw entries with the size of the listing.
        Listing listing;
        for (const auto& [path, entry] : entries)
            listing[path] = {entry.type, entry.size, entry.creationTime, entry.modificationTime};
        return listing;
    }
};

Scan scanned(MftScanner& scanner, const std::wstring& volume)
{
    Scan scan;
    // Entries and report lines are collected while the scan runs, so after a failure they hold
    // whatever was delivered before it.
    scan.result = scanner.scan(
        volume, L"",
        [&](const std::wstring& path, const FilesystemScanner::Entry& entry) {
            scan.entries.emplace_back(path, entry);
            return true;
        },
        [&](const std::string& line) { scan.report.push_back(line); });
    return scan;
}

std::string volumeLine(const std::wstring& volume)
{
    // The identity is read from the installed volume, so this works only after installVolume, and
    // it has to be called before faults are set because identifying opens files too.
    VolumeDescriptor descriptor;
    EXPECT_TRUE(getVolumeId(volume, &descriptor));
    return "VOLUME: " + descriptor.toString();
}

constexpr uint64_t kCreated = 133000000000000000ull; // FILETIME units
// Lies 10^14 units of 100 ns after kCreated, so the two cannot be mixed up. Record 26 of the tree
// uses this value plus 1 and is still listed with the same modification time, since index times
// are coarser than FILETIME.
constexpr uint64_t kModified = 133100000000000000ull;

class MftScannerTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clearFaults(); }

    Scan scanVolume(const NtfsTestVolume& volume)
    {
        // The image is installed anew for each call while the scanner stays the same, so a test
        // can scan several volumes one after the other with a single scanner.
        installVolume(root_.path().string(), volume.image(), L'N');
        return scanned(scanner_, L"N:");
    }
    bool logHolds(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"mftscan"};
    core_testing::LogCapture log_;
    MftScanner scanner_;
};

// A volume with what the scan must tell apart: folders three deep, a file with two names, a long name with its DOS
// name, a folder symbolic link, a file whose names and data lie in an extension record behind an attribute list,
// a named stream, and what lies below $Extend. The table lies in two runs, the second one before the first.
NtfsTestVolume treeVolume()
{
    NtfsTestVolume volume;
    // Each pair is a length in clusters and a start cluster. Eight clusters of 4 KiB hold 32
    // records of 1 KiB, so records 0 to 31 lie from cluster 300 on and records 32 to 63 from
    // cluster 40 on.
    volume.mftRuns = {{8, 300}, {8, 40}};
    // Neither this folder nor the journal file below it is in the expected listing or the counts.
    volume.addDirectory(11, 5, u"$Extend");
    volume.addFile(24, 11, u"$UsnJrnl", 100);
    volume.addDirectory(16, 5, u"a");
    volume.addDirectory(17, 16, u"b");
    // In the table's second run.
    volume.addDirectory(40, 17, u"c");
    // Record 33 comes before its parent, record 40, so the path can be built only by looking up a
    // folder that lies further on in the table.
    volume.addFile(33, 40, u"deep.txt", 3);
    RecordSpec& twice = volume.addFile(20, 5, u"first name", 100);
    // Attribute 0 is the standard information and 1 the first name, so the second name goes in at
    // index 2, ahead of the data. Both names belong to one record, which makes one unique file and
    // one hard link.
    twice.attributes.insert(twice.attributes.begin() + 2,
                            residentAttribute(0x30, fileNameValue(ref(16), u"second name"), 3));
    twice.attributes[0] = residentAttribute(0x10, standardInformation(kCreated, kModified), 0);
    RecordSpec& dos = volume.addFile(21, 5, u"A Long File Name.txt", 4);
    // The 2 marks a DOS name. It is an alias of the long name, so it must give neither an entry
    // nor a hard link.
    dos.attributes.push_back(residentAttribute(0x30, fileNameValue(ref(5), u"ALONGF~1.TXT", 2), 4));
    RecordSpec& link = volume.addDirectory(22, 5, u"folder link");
    // 0xA000000C is the reparse tag of a symbolic link and 0xA0000003 that of a junction. Only the
    // first is listed as 'L'; the junction stays a directory and is counted as one.
    link.attributes.push_back(residentAttribute(0xC0, reparseValue(0xA000000C), 2));
    RecordSpec& junction = volume.addDirectory(23, 5, u"junction");
    junction.attributes.push_back(residentAttribute(0xC0, reparseValue(0xA0000003), 2));
    // Record 25 holds only a list: its times, names and data are in record 26.
    Bytes list;
    // The list also names itself (0x20 in record 25), and the scan has to accept that. The
    // instance numbers match those given to the attributes of record 26 below.
    for (Bytes entry : {listEntry(0x10, ref(26), 4), listEntry(0x20, ref(25), 1), listEntry(0x30, ref(26), 0),
                        listEntry(0x30, ref(26), 1), listEntry(0x80, ref(26), 2), listEntry(0x80, ref(26), 3)})
        list.insert(list.end(), entry.begin(), entry.end());
    volume.records[25] = RecordSpec{0x0001, 0, {residentAttribute(0x20, list, 1)}};
    // The size of 10 GiB is only declared, with a single cluster mapped at 900, so the scan has to
    // take the size from the attribute and not from the runs. The 50-byte named stream must not
    // replace it. The standard information stands last here, after the names that need its times.
    volume.records[26] = RecordSpec{0x0001,
                                    ref(25),
                                    {residentAttribute(0x30, fileNameValue(ref(16), u"spilled"), 0),
                                     residentAttribute(0x30, fileNameValue(ref(17), u"spilled link"), 1),
                                     nonResidentAttribute(0x80, 0, 10ull << 30, mappingPairs({{1, 900}}), 2),
                                     residentAttribute(0x80, Bytes(50, 's'), 3, u"stream"),
                                     residentAttribute(0x10, standardInformation(kCreated, kModified + 1), 4)}};
    RecordSpec& streams = volume.addFile(27, 5, u"streams.txt", 7);
    // The named stream is larger than the unnamed data, yet the file's size stays 7.
    streams.attributes.push_back(residentAttribute(0x80, Bytes(300, 'z'), 3, u"named"));
    volume.addFile(28, 5, u"Grüße ✓.txt", 5000);
    // A record no longer in use, and one with names but no flags: neither is listed.
    volume.addFile(29, 5, u"deleted").flags = 0;
    return volume;
}

// What the scan of treeVolume lists.
Listing treeListing()
{
    // Records made without times of their own hold FILETIME 0, which is converted like any other
    // time and not written as a plain 0.
    const int64_t zero = indexTimeFromFileTime(0);
    const int64_t created = indexTimeFromFileTime(kCreated);
    const int64_t modified = indexTimeFromFileTime(kModified);
    return Listing{
        {L"\\a", {'D', 0, zero, zero}},
        {L"\\a\\b", {'D', 0, zero, zero}},
        {L"\\a\\b\\c", {'D', 0, zero, zero}},
        {L"\\a\\b\\c\\deep.txt", {'F', 3, zero, zero}},
        {L"\\first name", {'F', 100, created, modified}},
        {L"\\a\\second name", {'F', 100, created, modified}},
        {L"\\A Long File Name.txt", {'F', 4, zero, zero}},
        {L"\\folder link", {'L', 0, zero, zero}},
        {L"\\junction", {'D', 0, zero, zero}},
        {L"\\a\\spilled", {'F', 10ull << 30, created, modified}},
        {L"\\a\\b\\spilled link", {'F', 10ull << 30, created, modified}},
        {L"\\streams.txt", {'F', 7, zero, zero}},
        {L"\\Grüße ✓.txt", {'F', 5000, zero, zero}},
    };
}

TEST_F(MftScannerTest, TheTableGivesEveryNameWithItsPathFromTheRoot)
{
    Scan scan = scanVolume(treeVolume());
    ASSERT_EQ(scan.result, 0) << log_.text();
    EXPECT_EQ(scan.listing(), treeListing());
    // Six files have data of their own: deep.txt, first name, the long name, spilled, streams.txt
    // and the one with the non-ASCII name. The second name and the spilled link are the 2 hard
    // links; a, b, c and the junction are the 4 directories.
    EXPECT_EQ(scan.entries.size(), scan.listing().size());
    EXPECT_EQ(scan.report, (std::vector<std::string>{volumeLine(L"N:"),
                                                     "INFO: N: was scanned using direct MFT access on the live volume",
                                                     "INFO: Unique Files 6, Hardlinks 2, Directories 4, Symlinks 1"}));
}

TEST_F(MftScannerTest, AParentThatIsNoNamedFolderFailsTheVolume)
{
    // Five of the cases damage record 16, the folder "a", on which b, c and several files depend.
    // A FileId holds the sequence number in its top 16 bits and the record number below, so
    // 0001000000000010 is record 16 with sequence 1.
    struct Case {
        const char* what;
        void (*damage)(NtfsTestVolume&);
        const char* message;
    } cases[] = {
        {"an unused parent", [](NtfsTestVolume& v) { v.records[16].flags = 0; },
         "Path lookup pointed to an unused MFT entry for FileId 0001000000000010"},
        {"a parent that is a file", [](NtfsTestVolume& v) { v.addFile(16, 5, u"a"); },
         "Path lookup pointed to an MFT entry that is not a directory for FileId 0001000000000010"},
        {"a parent with only a DOS name",
         [](NtfsTestVolume& v) {
             v.records[16].attributes[1] = residentAttribute(0x30, fileNameValue(ref(5), u"A", 2), 1);
         },
         "Path lookup pointed to a directory with no name for FileId 0001000000000010"},
        {"parents that loop",
         [](NtfsTestVolume& v) {
             // Folder c in record 40 becomes the parent of a, so the way up runs a, c, b, a
             // without reaching the root. The limit of 16384 folders is what ends such a lookup.
             v.records[16].attributes[1] = residentAttribute(0x30, fileNameValue(ref(40), u"a"), 1);
         },
         "Path lookup found no way to the root within 16384 folders for FileId"},
        {"a folder that is its own parent",
         [](NtfsTestVolume& v) {
             v.records[16].attributes[1] = residentAttribute(0x30, fileNameValue(ref(16), u"a"), 1);
         },
         "Path lookup found no way to the root within 16384 folders for FileId"},
        {"a file name value shorter than its name",
         [](NtfsTestVolume& v) {
             Bytes value = fileNameValue(ref(5), u"short");
             // A file name value has 66 fixed bytes before the name, and "short" needs 10 more, 76
             // in all. Cut to 70 bytes, the value still claims 5 characters but holds only 2.
             value.resize(70);
             v.records[27].attributes[1] = residentAttribute(0x30, value, 1);
         },
         "ERROR: Malformed file name value of 70 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        // The tree is built again for each case, so no damage carries over to the next one.
        NtfsTestVolume volume = treeVolume();
        c.damage(volume);
        Scan scan = scanVolume(volume);
        EXPECT_EQ(scan.result, 1);
        EXPECT_TRUE(logHolds(c.message)) << log_.text();
        EXPECT_EQ(scan.report, std::vector<std::string>{volumeLine(L"N:")}); // no INFO line after a failure
    }
}

// The private-use character that carries c in Windows text.
std::wstring carried(wchar_t c) { return std::wstring(1, static_cast<wchar_t>(0xF000 + c)); }

TEST_F(MftScannerTest, ANameTheIndexCannotTakeAsItIsCostsOnlyItsOwnEntry)
{
    // What a Linux program can name through ntfs-3g: each character no Windows name holds is carried as U+F000 plus
    // it, as the platform layer names the same file on a mounted volume, so the name stays one component and one
    // index line. What only a damaged volume holds (NUL, "/", "..") is left out with what lies below it, and named.
    NtfsTestVolume volume = treeVolume();
    volume.addFile(30, 5, u"two\nlines", 1);
    // The backslash belongs to the name. If it were kept as it is, this folder would read as a
    // folder "a" inside a folder "x", and the file below it would get a path one level too deep.
    volume.addDirectory(31, 5, u"x\\a");
    volume.addFile(32, 31, u"in x\\a", 2);
    volume.addFile(34, 16, u"c:*?\"<>|\r", 3);
    // This name already holds the character that a backslash is turned into, and it has to pass
    // through unchanged.
    volume.addFile(35, 5, u"already \uF05C private", 4);
    volume.addFile(36, 16, u"..", 5);
    // The length 8 is given because the name holds a NUL; built from the literal alone, the string
    // would end after "nul".
    volume.addDirectory(37, 5, std::u16string(u"nul\0here", 8));
    volume.addFile(38, 37, u"below nul", 6);
    volume.addFile(39, 5, u"slash/name", 7);
    Scan scan = scanVolume(volume);
    // Names that cannot be listed do not fail the scan: the result stays 0 and the rest of the
    // volume is delivered.
    ASSERT_EQ(scan.result, 0) << log_.text();
    const int64_t zero = indexTimeFromFileTime(0);
    Listing expected = treeListing();
    // The line feed, 0x0A, becomes U+F00A, and by the same sum the backslash below, 0x5C, becomes
    // U+F05C.
    expected[L"\\two" + carried(L'\n') + L"lines"] = {'F', 1, zero, zero};
    expected[L"\\x" + carried(L'\\') + L"a"] = {'D', 0, zero, zero};
    expected[L"\\x" + carried(L'\\') + L"a\\in x" + carried(L'\\') + L"a"] = {'F', 2, zero, zero};
    expected[L"\\a\\c" + carried(L':') + carried(L'*') + carried(L'?') + carried(L'"') + carried(L'<') + carried(L'>') +
             carried(L'|') + carried(L'\r')] = {'F', 3, zero, zero};
    expected[L"\\already \uF05C private"] = {'F', 4, zero, zero};
    EXPECT_EQ(scan.listing(), expected);
    EXPECT_EQ(scan.entries.size(), expected.size());
    const std::string damaged = " is left out of the index: a name on its path holds a NUL or a \"/\"";
    // The bytes EF 80 80 are U+F000 in UTF-8, the carried form of NUL, and EF 80 AF further down
    // is U+F02F for the slash. Warnings thus show the name in a form that can be printed.
    const std::string nul = "N:\\nul\xEF\x80\x80here";
    // The four left out are "..", the folder with the NUL, the file below it and the name with a
    // slash. The warnings stand before the INFO lines and the total comes last. The counts cover
    // listed entries only: 6 + 4 files and 4 + 1 directories.
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{
                  volumeLine(L"N:"),
                  "WARNING: N:\\a\\.. is left out of the index: a name on its path is empty, \".\" or \"..\"",
                  "WARNING: " + nul + damaged,
                  "WARNING: " + nul + "\\below nul" + damaged,
                  "WARNING: N:\\slash\xEF\x80\xAFname" + damaged,
                  "INFO: N: was scanned using direct MFT access on the live volume",
                  "INFO: Unique Files 10, Hardlinks 2, Directories 5, Symlinks 1",
                  "WARNING: 4 entries of N: are left out of the index",
              }));
    // 0x24 is record 36, the one named "..". The log names an entry by its FileId, while the
    // report gives its path.
    EXPECT_TRUE(logHolds("ERROR: FileId 0001000000000024 is left out of the index: a name on its path is empty"))
        << log_.text();
    EXPECT_TRUE(logHolds("ERROR: 4 entries of N: are left out of the index")) << log_.text();
}

TEST_F(MftScannerTest, ADamagedTableOrGeometryFailsTheVolume)
{
    struct Case {
        const char* what;
        // Damage can go two ways. A change to the specifications takes effect only when the image
        // is rendered again, while a change to the image's bytes stays as it is. Byte 64 of the
        // boot sector gives the record size: 0xF8 is -8 as a signed byte, meaning 2^8 = 256 bytes.
        // The 8 bytes from 48 on hold the table's start cluster, so 0x10 in the fourth of them
        // moves it by 0x10000000 clusters.
        void (*damage)(NtfsTestVolume&, Bytes&);
        const char* message;
    } cases[] = {
        {"records of 256 bytes", [](NtfsTestVolume&, Bytes& image) { image[64] = 0xF8; },
         "ERROR: Unusable NTFS volume data: 4096 bytes per cluster, 256 bytes per file record"},
        {"the table beyond the volume", [](NtfsTestVolume&, Bytes& image) { image[48 + 3] = 0x10; },
         "ERROR: Unusable NTFS volume data"},
        {"a table larger than the volume",
         [](NtfsTestVolume& v, Bytes& image) {
             v.records[0].attributes = {nonResidentAttribute(0x80, 0, 1ull << 40, mappingPairs(v.mftRuns), 2)};
             image = v.image();
         },
         "ERROR: An MFT of 1099511627776 bytes does not fit a volume of"},
        {"a table whose runs end early",
         [](NtfsTestVolume& v, Bytes& image) {
             // The table claims 64 KiB, but only its first 8 clusters are mapped, so reading on
             // fails at stream offset 8 * 4096 = 32768.
             v.records[0].attributes = {nonResidentAttribute(0x80, 0, 64 * 1024, mappingPairs({{8, 300}}), 2)};
             image = v.image();
         },
         "ERROR: Unable to find virtual offset 32768"},
        {"a record whose sector end was torn",
         [](NtfsTestVolume&, Bytes& image) { image[300 * 4096 + 20 * 1024 + 510] ^= 0xFF; },
         "ERROR: Failed to process the update sequence array for FileIndex 0x0000000000000014"},
        {"record 0's sector end torn", [](NtfsTestVolume&, Bytes& image) { image[300 * 4096 + 1022] ^= 0xFF; },
         "ERROR: Failed to process the update sequence array for $MFT"},
    };
    // The torn bytes are found from the table's first run at cluster 300: record 20, which is
    // 0x14, starts 20 * 1024 bytes into it, and 510 is the end of its first sector. Record 0
    // describes the table itself and gets a message of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(log_.clear());
        NtfsTestVolume volume = treeVolume();
        Bytes image = volume.image();
        c.damage(volume, image);
        installVolume(root_.path().string(), image, L'N');
        Scan scan = scanned(scanner_, L"N:");
        EXPECT_EQ(scan.result, 1);
        EXPECT_TRUE(logHolds(c.message)) << log_.text();
        EXPECT_EQ(scan.report, std::vector<std::string>{volumeLine(L"N:")});
    }
}

TEST_F(MftScannerTest, AnNtfsVolumeThatCannotBeReadFailsWithoutFallingBack)
{
    installVolume(root_.path().string(), treeVolume().image(), L'N');
    // Taken before any fault is set, as the identity line is still expected in each failing scan
    // below.
    const std::string identity = volumeLine(L"N:");
    // Identifying the volume opens files first: the scan's own open is the first one after those.
    unsigned scansOpen = 1;
    // The fault moves on by one open each round until identifying the volume no longer meets it.
    // If identifying opened 3 files, rounds 1 to 3 would fail and the loop would end with 4, the
    // scan's own open. The bound of 50 keeps a volume that cannot be identified at all from
    // looping forever.
    while (true) {
        platform::clearFaults(); // uses count from here
        platform::setFault("CreateFile", 5, scansOpen);
        const bool identified = getVolumeId(L"N:");
        platform::clearFaults();
        if (identified)
            break;
        ASSERT_LT(++scansOpen, 50u);
    }
    const std::pair<const char*, unsigned> faults[] = {
        {"CreateFile", scansOpen}, {"FSCTL_GET_NTFS_VOLUME_DATA", 0}, {"ReadFile", 0}};
    for (const auto& [call, use] : faults) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(log_.clear());
        platform::clearFaults();
        platform::setFault(call, 5, use);
        Scan scan = scanned(scanner_, L"N:");
        EXPECT_EQ(scan.result, 1);
        EXPECT_TRUE(scan.entries.empty());
        // The report stops after the identity line. A line about directory enumeration here would
        // mean that the scan had fallen back to walking the volume.
        EXPECT_EQ(scan.report, std::vector<std::string>{identity}) << scansOpen << log_.text();
        EXPECT_TRUE(logHolds("Access is denied")) << log_.text();
    }
}

TEST_F(MftScannerTest, AFat32VolumeIsWalked)
{
    // The partition has 69632 sectors of 512 bytes, which is 34 MiB, and type 0x0c is FAT32.
    platform::testing::writeMbrDisk(root_.path().string(), 1, 80 * platform::testing::kMiB, 0xfa732,
                                    {{0x0c, 2048, 69632}});
    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    platform::VolumeFormatRequest request;
    request.fileSystem = L"FAT32";
    std::string words;
    ASSERT_EQ(platform::formatSimVolume(volumes[0].guidPath, request, &words), 0u) << words;
    ASSERT_TRUE(platform::setVolumeMountPointW(L"W:\\", volumes[0].guidPath));
    // The temporary stream is closed at the end of this statement, so the 3 bytes are in the file
    // before the scan looks at its size.
    std::ofstream(platform::hostPath(L"W:\\on-fat.txt")) << "fat";

    Scan scan = scanned(scanner_, L"W:");
    EXPECT_EQ(scan.result, 0) << log_.text();
    ASSERT_EQ(scan.entries.size(), 1u);
    EXPECT_EQ(scan.entries[0].first, L"\\on-fat.txt");
    EXPECT_EQ(scan.entries[0].second.size, 3u);
    // The walk reports no line of unique files and hard links, unlike a scan of the table.
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{volumeLine(L"W:"),
                                        "INFO: W: was scanned using directory enumeration on the live volume"}));
}

TEST_F(MftScannerTest, EachScanStartsAfresh)
{
    NtfsTestVolume volume = treeVolume();
    Scan first = scanVolume(volume);
    ASSERT_EQ(first.result, 0) << log_.text();
    // Folder "a" renamed: nothing of the previous volume's folder names is kept.
    volume.records[16].attributes[1] = residentAttribute(0x30, fileNameValue(ref(5), u"renamed"), 1);
    Scan second = scanVolume(volume);
    ASSERT_EQ(second.result, 0) << log_.text();
    EXPECT_EQ(second.listing().count(L"\\renamed\\b\\c\\deep.txt"), 1u);
    EXPECT_EQ(second.listing().size(), first.listing().size());
}

// ---- The kept image of a real NTFS volume: made by mkntfs and filled through ntfs-3g (mft_scanner_loop_test) ----

Bytes gunzipped(const std::string& path)
{
    Bytes bytes;
    gzFile file = gzopen(path.c_str(), "rb");
    // A file that cannot be opened gives an empty result, which the caller has to check for before
    // installing it as a volume.
    if (file == nullptr)
        return bytes;
    uint8_t buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    gzclose(file);
    return bytes;
}

TEST_F(MftScannerTest, TheKeptNtfsImageListsAsNtfsToolsAndNtfs3gSaw)
{
    const Bytes partition = gunzipped(testDataDir() + "/ntfs-fixture.img.gz");
    ASSERT_FALSE(partition.empty());
    std::string counts;
    // Besides the listing, the file holds the line of counts, which is expected word for word as
    // the last line of the report.
    const Listing expected = readListing(testDataDir() + "/ntfs-fixture.txt", counts);
    ASSERT_FALSE(expected.empty());
    installVolume(root_.path().string(), partition, L'N');

    Scan scan = scanned(scanner_, L"N:");
    ASSERT_EQ(scan.result, 0) << log_.text();
    EXPECT_EQ(scan.listing(), expected);
    EXPECT_EQ(scan.entries.size(), expected.size());
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{volumeLine(L"N:"),
                                        "INFO: N: was scanned using direct MFT access on the live volume", counts}));

    // The comparisons above need no tools and have already run at this point; only the cross-check
    // with ntfsls is skipped.
    if (common_testing::shellOutput("command -v ntfsls").empty())
        GTEST_SKIP() << "ntfsls is not installed: the paths were compared with the kept listing only";
    const std::string file = (root_.path() / "partition.img").string();
    // The temporary stream writes and closes the file within this statement, so ntfsls finds the
    // whole partition. Only paths are compared with it; sizes and times rest on the kept listing.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(partition.data()), static_cast<std::streamsize>(partition.size()));
    std::set<std::wstring> listed;
    for (const auto& [path, entry] : expected)
        listed.insert(path);
    EXPECT_EQ(ntfslsPaths(file), listed);
}

} // namespace mft_scanner_test
