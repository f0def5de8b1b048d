/*
 * Checks the metadata record of a file: how it is filled, compared, turned into text, saved onto
 * another file and reloaded. The first tests build records in memory, from a listing entry or by
 * hand; the fixture's tests load them from real files through the platform layer. A record carries
 * a level, none, basic or all, and operations that need more than was loaded throw. The last test
 * joins the steps: it loads a source tree, saves each record onto a bare target and then compares
 * both sides, with the class itself and with the host's own tools.
 */
#include "hostagents/velmor/src/file_metadata.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using common_testing::shellOutput;

namespace {

// A record at the full level with the given attributes, as the two sides of a comparison start.
FileMetadata fullRecord(uint32_t attributes)
{
    // Set by hand, as nothing is loaded here: a comparison refuses records below the full level.
    FileMetadata record;
    record.level = AllMetadata;
    record.type = FileType::RegularFile;
    record.attributes = attributes;
    // The three times differ from one another, so a comparison that mixed two of them up would not
    // find the pair equal.
    record.creationTime = makeFileTime(1000);
    record.writeTime = makeFileTime(2000);
    record.accessTime = makeFileTime(3000);
    return record;
}

// Builds a descriptor with an owner and one access entry, for the Everyone SID S-1-1-0. The mask
// is hex text without a prefix, so "120089" becomes 0x120089, and two different masks give two
// descriptors that differ in nothing else.
std::vector<uint8_t> descriptorBytes(const std::string& everyoneMask)
{
    platform::SecurityDescriptorParts parts;
    platform::convertStringSidToSid("S-1-22-1-7", parts.owner);
    // The control flag says that the descriptor has a DACL.
    parts.control = platform::SE_DACL_PRESENT;
    platform::Ace ace;
    ace.mask = static_cast<uint32_t>(std::stoul(everyoneMask, nullptr, 16));
    platform::convertStringSidToSid("S-1-1-0", ace.sid);
    parts.dacl = platform::buildAcl({ace});
    return platform::buildSecurityDescriptor(parts);
}

// One row of the comparison table: change gets two equal records and makes them differ, and
// expected is the answer of source.compareMetadata(target).
struct CompareCase {
    const char* name;
    std::function<void(FileMetadata& source, FileMetadata& target)> change;
    MetadataChange expected;
};

TEST(FileMetadataCompare, AnswersTheFirstDifferenceInOrder)
{
    const uint32_t dedup = 0x400;
    // Both sides start with attributes 0x20. In the "hidden and archive" row 0x20 ^ 0x22 gives
    // 0x02, so two bits differ at once and the hidden one is answered. The access time row expects
    // no change: that time is no part of the comparison.
    const CompareCase cases[] = {
        {"same", [](auto&, auto&) {}, NoMetadataChange},
        {"hidden and archive", [](auto&, auto& t) { t.attributes ^= 0x22; }, HiddenAttributeChange},
        {"read-only", [](auto&, auto& t) { t.attributes ^= 0x1; }, ReadOnlyAttributeChange},
        {"sparse", [](auto&, auto& t) { t.attributes ^= 0x200; }, SparseAttributeChange},
        {"a bit no kind names", [](auto&, auto& t) { t.attributes ^= 0x80000; }, AttributeChange},
        {"dedup files differing in sparseness only",
         [&](auto& s, auto& t) {
             // The source ends as 0x420 and the target as 0x620, both with the same dedup tag. The
             // sparse bit 0x200 is the one difference, and between two dedup files it does not
             // count.
             s.attributes |= dedup;
             s.reparseTag = 0x80000013;
             t.attributes |= dedup | 0x200;
             t.reparseTag = 0x80000013;
         },
         NoMetadataChange},
        {"dedup file with another bit",
         [&](auto& s, auto& t) {
             // Here the source alone is a dedup file: 0x420 against 0x222. Several bits differ,
             // and the hidden bit 0x2 decides the answer.
             s.attributes |= dedup;
             s.reparseTag = 0x80000013;
             t.attributes |= 0x200 | 0x2;
         },
         HiddenAttributeChange},
        {"creation time", [](auto&, auto& t) { t.creationTime = makeFileTime(1); }, CreateTimeChange},
        {"write time", [](auto&, auto& t) { t.writeTime = makeFileTime(1); }, WriteTimeMetadataChange},
        {"access time", [](auto&, auto& t) { t.accessTime = makeFileTime(1); }, NoMetadataChange},
        {"short name", [](auto&, auto& t) { t.shortName = L"LONGNA~1.TXT"; }, ShortNameChange},
        {"extended attributes",
         [](auto& s, auto&) {
             // An attribute present on one side alone is a difference, unlike a security
             // descriptor, which the "security on one side only" row ignores.
             s.eas.push_back({0, "user.a", {'1'}});
         },
         ExtendedAttributesChange},
        {"extended attribute value",
         [](auto& s, auto& t) {
             s.eas.push_back({0, "user.a", {'1'}});
             t.eas.push_back({0, "user.a", {'2'}});
         },
         ExtendedAttributesChange},
        {"security",
         [](auto& s, auto& t) {
             // Both sides need a descriptor for security to be compared at all.
             s.securityDescriptor = SecurityDescriptor(descriptorBytes("120089"));
             t.securityDescriptor = SecurityDescriptor(descriptorBytes("1F01FF"));
         },
         SecurityChange},
        {"security on one side only",
         [](auto& s, auto&) { s.securityDescriptor = SecurityDescriptor(descriptorBytes("120089")); },
         NoMetadataChange},
        {"creation time before write time and security",
         [](auto& s, auto& t) {
             // Three differences at once pin the order: the creation time is answered, though the
             // write time and the security differ as well.
             t.creationTime = makeFileTime(1);
             t.writeTime = makeFileTime(1);
             s.securityDescriptor = SecurityDescriptor(descriptorBytes("120089"));
             t.securityDescriptor = SecurityDescriptor(descriptorBytes("1F01FF"));
         },
         CreateTimeChange},
    };
    for (const auto& c : cases) {
        // A new pair for each row, so that no change carries over into the next.
        FileMetadata source = fullRecord(0x20), target = fullRecord(0x20);
        c.change(source, target);
        EXPECT_EQ(source.compareMetadata(target), c.expected) << c.name;
    }
    EXPECT_STREQ(metadataChangeName(HiddenAttributeChange), "hidden attribute");
    // A number without a name gives a fixed text instead of a failure; the file type names below
    // do the same for 10.
    EXPECT_STREQ(metadataChangeName(28), "unknown");
    EXPECT_STREQ(contentChangeName(SparsenessChange), "sparseness");
    EXPECT_STREQ(fileTypeName(FileType::DirSymlink), "dir symlink");
    EXPECT_STREQ(fileTypeName(static_cast<FileType>(10)), "invalid");
}

// Runs the body and returns the text of the exception it throws. An exception of another type is
// not caught here and fails the test, and a body that does not throw gives a text that no caller
// expects.
std::string messageOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const VL_ExcT<0>& error) {
        EXPECT_STREQ(error.getFile(), "src\\FileMetadata");
        return error.getMessage();
    }
    return "(nothing thrown)";
}

TEST(FileMetadataLevels, ChecksBelowTheirLevelThrowWithTheirTexts)
{
    // The default record stands for one on which nothing was loaded: its level is NoMetadata.
    FileMetadata none, basic = fullRecord(0), full = fullRecord(0);
    basic.level = BasicMetadata;
    // The message names the side that falls short: lhs for the record the method is called on, rhs
    // for its argument.
    EXPECT_EQ(messageOf([&] { basic.compareMetadata(full); }),
              "All metadata must be loaded to compare metadata (lhs: BasicMetadata)");
    EXPECT_EQ(messageOf([&] { full.compareMetadata(none); }),
              "All metadata must be loaded to compare metadata (rhs: NoMetadata)");
    FileMetadata odd = fullRecord(0);
    // A level outside the known ones is refused as well, and is given a name of its own in the
    // message.
    odd.level = -1;
    EXPECT_EQ(messageOf([&] { full.compareMetadata(odd); }),
              "All metadata must be loaded to compare metadata (rhs: UnknownMetadata)");
    // These getters throw below their level instead of answering from default values, which a
    // caller could take for real ones.
    EXPECT_EQ(messageOf([&] { none.canOpen(); }), "File type metadata must be loaded to check if a file can be opened");
    EXPECT_EQ(messageOf([&] { none.getOpenFlags(); }), "Basic metadata must be loaded to check open flags");
    EXPECT_EQ(messageOf([&] { none.isSparse(); }), "Basic metadata must be loaded to check sparseness");
    EXPECT_EQ(messageOf([&] { none.isCompressed(); }), "Basic metadata must be loaded to check compression");
    EXPECT_EQ(messageOf([&] { none.isEncrypted(); }), "Basic metadata must be loaded to check encryption");
    EXPECT_EQ(messageOf([&] { none.isDedup(); }), "Basic metadata must be loaded to check dedup");
    EXPECT_EQ(messageOf([&] { none.hasReparseData(); }), "Basic metadata must be loaded to check reparse data");
    // The text form is the exception: it can be asked for at no level, which lets it be used in
    // messages.
    EXPECT_EQ(none.toString(), "<No Metadata Loaded>");
}

TEST(FileMetadataListing, TypesFromTheReparseTag)
{
    // The type comes from the attributes and the tag together. Tag 0xA000000C gives a symlink with
    // 0x400 and a folder symlink with 0x410. A dedup file, 0x600 with tag 0x80000013, counts as a
    // regular file that is not sparse, although 0x200 is set, and has to be opened with its
    // reparse point followed.
    struct Case {
        uint32_t attributes;
        uint32_t tag;
        FileType type;
        bool sparse;
        uint32_t openFlags;
    } cases[] = {
        {0x10, 0, FileType::Directory, false, 0},
        {0x20, 0, FileType::RegularFile, false, 0},
        {0x410, 0xA0000003, FileType::ReparsePoint, false, 0},
        {0x400, 0xA000000C, FileType::Symlink, false, 0},
        {0x410, 0xA000000C, FileType::DirSymlink, false, 0},
        {0x600, 0x80000013, FileType::RegularFile, false, File::kFollowReparsePoints},
        {0x200, 0, FileType::RegularFile, true, 0},
    };
    for (const auto& c : cases) {
        FindData entry;
        entry.attributes = c.attributes;
        entry.reparseTag = c.tag;
        FileMetadata record;
        record.setFromFindData(entry);
        EXPECT_EQ(record.type, c.type) << std::hex << c.attributes << " " << c.tag;
        EXPECT_EQ(record.isSparse(), c.sparse) << std::hex << c.attributes;
        EXPECT_EQ(record.getOpenFlags(), c.openFlags) << std::hex << c.attributes;
        EXPECT_EQ(record.reparseTag, (c.attributes & 0x400) ? c.tag : 0u);
    }
}

TEST(FileMetadataListing, CopyOpenFlagsAskForUnbufferedIoWhereTheOptionsSay)
{
    // The threshold is inclusive: 4095 bytes stay buffered and 4096 ask for unbuffered access.
    // Size does not matter for a folder. A block-device copy asks for it whatever the size, unless
    // the buffered option is set too. For a large dedup file the flag is added to the one that
    // follows reparse points.
    struct Case {
        const char* name;
        uint32_t attributes;
        uint32_t tag;
        uint64_t size;
        bool blockDeviceCopy;
        bool buffered;
        uint32_t flags;
    } cases[] = {
        {"small file", 0x20, 0, 4095, false, false, 0},
        {"file at the threshold", 0x20, 0, 4096, false, false, File::kUnbuffered},
        {"large folder", 0x10, 0, 1 << 20, false, false, 0},
        {"block-device copy", 0x10, 0, 0, true, false, File::kUnbuffered},
        {"buffered block-device copy", 0x20, 0, 0, true, true, 0},
        {"large dedup file", 0x600, 0x80000013, 1 << 20, false, false, File::kFollowReparsePoints | File::kUnbuffered},
    };
    VelmorOptions* options = VelmorOptions::instance();
    for (const auto& c : cases) {
        // Set again for each row, because the options are one shared object and keep the values of
        // the row before.
        options->directIoThreshold = 4096;
        options->blockDeviceCopy = c.blockDeviceCopy;
        options->bufferedBlockCopy = c.buffered;
        FindData entry;
        entry.attributes = c.attributes;
        entry.reparseTag = c.tag;
        entry.size = c.size;
        FileMetadata record;
        record.setFromFindData(entry);
        EXPECT_EQ(record.getCopyOpenFlags(), c.flags) << c.name;
    }
    // Releases the shared options at the end, so that the last row's values are not left behind.
    VelmorOptions::release();
}

class FileMetadataFiles : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        initWindowsPlatform();
    }
    // A failed command marks the test as failed, but the assertion leaves this helper alone: the
    // calling test runs on.
    void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
};

TEST_F(FileMetadataFiles, ListingAMissingFileByLoadMode)
{
    OpTimer untimed;
    FileMetadata missing, parentMissing, mustExist, mayFail;
    // Both lenient modes answer false for a missing file, and MayBeMissing does so for a missing
    // parent folder too. MustExist throws instead. After the false answer the record still has no
    // level, so it cannot pass for a loaded one.
    EXPECT_FALSE(missing.loadBasic(L"C:\\data\\none.txt", LoadMode::MayBeMissing, untimed));
    EXPECT_FALSE(parentMissing.loadBasic(L"C:\\data\\none\\x.txt", LoadMode::MayBeMissing, untimed));
    EXPECT_FALSE(mayFail.loadBasic(L"C:\\data\\none.txt", LoadMode::MayFail, untimed));
    EXPECT_THROW(mustExist.loadBasic(L"C:\\data\\none.txt", LoadMode::MustExist, untimed), VL_ExcT<2>);
    EXPECT_EQ(missing.level, NoMetadata);
}

TEST_F(FileMetadataFiles, TextOfAReadOnlyArchivedFile)
{
    std::wstring path = makeFile("f.txt", "0123456789");
    File file(path);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0));
    // 0x21 is the read-only bit 0x1 with the archive bit 0x20, which the text below shows as RA.
    setBasicInformation(file.handle(), 0x21, 0, 0, 0);
    OpTimer untimed;
    FileMetadata record;
    ASSERT_TRUE(record.loadBasic(path, LoadMode::MustExist, untimed));
    std::string text = record.toString();
    EXPECT_EQ(text.find("file; size: 10; mtime: "), 0u) << text;
    EXPECT_NE(text.find("; ctime: "), std::string::npos);
    EXPECT_NE(text.find("; atime: "), std::string::npos);
    EXPECT_NE(text.find("; attributes: 0x00000021 (RA)"), std::string::npos) << text;
    // The basic load carries no descriptor. Loading everything on the same record raises its
    // level, and the text then has the SD part.
    ASSERT_TRUE(record.loadAll(file, LoadMode::MustExist, untimed));
    EXPECT_NE(record.toString().find("; SD: O:SYG:"), std::string::npos) << record.toString();
}

TEST_F(FileMetadataFiles, AReloadReadsEverythingAgainOnlyWhenTheFileChanged)
{
    struct Case {
        const char* name;
        const char* change; // run on the file between the load and the reload ("" for none)
        // Whether the reload is expected to read the whole record again.
        bool full;
    };
    const Case cases[] = {
        {"unchanged", "", false},
        {"extended attribute", "setfattr -n user.colour -v blue f", true},
        {"mode", "chmod 600 f", true},
        {"ACL", "setfacl -m u:nobody:r f", true},
        {"content", "printf more >> f", true},
        {"new hole", "fallocate -p -o 0 -l 4096 f", true},
        {"write time", "touch -m -d '2001-02-03 04:05:06' f", true},
    };
    const std::string folder = hostFile(".");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is new for each case and holds 12288 random bytes, three blocks of 4096, so
        // punching out the first leaves a hole without changing the size. The old access time lets
        // the later read move it even on a mount that updates access times sparingly.
        sh("cd " + folder + " && rm -f f && head -c 12288 /dev/urandom > f && touch -a -d '2000-01-01' f");
        File file(L"C:\\data\\f");
        // The handle stays open over the change, which other processes make, so the reload has to
        // notice it through the same handle.
        ASSERT_TRUE(file.open(File::kRead, File::kOpenExisting, 0));
        OpTimer untimed;
        FileMetadata record;
        ASSERT_TRUE(record.loadAll(file, LoadMode::MustExist, untimed));
        // A mark the file never carries: it stays only when the record is kept.
        record.streamNames.push_back(L"kept");
        // The status clock moves in ticks of a few milliseconds: a change is made in a later one, as any change
        // made after the copy's own reads would be.
        ::usleep(20000);
        if (*c.change)
            sh("cd " + folder + " && " + c.change);
        // A read moves the access time (a day old) and nothing else.
        sh("cd " + folder + " && cat f > /dev/null");
        ASSERT_TRUE(record.reload(file, untimed));
        EXPECT_EQ(record.level, AllMetadata);
        // A whole new reading replaces the stream names, and the mark is lost. This is how the
        // test tells a kept record from one that was read again with equal values.
        const bool kept = std::find(record.streamNames.begin(), record.streamNames.end(), L"kept") !=
                          record.streamNames.end();
        EXPECT_EQ(kept, !c.full);
        // A separate record loaded in full gives the values that the reloaded one must have.
        FileMetadata fresh;
        ASSERT_TRUE(fresh.loadAll(file, LoadMode::MustExist, untimed));
        // Checked on its own because compareMetadata leaves the access time out.
        EXPECT_EQ(fileTimeValue(record.accessTime), fileTimeValue(fresh.accessTime)) << "always taken afresh";
        EXPECT_EQ(record.compareMetadata(fresh), NoMetadataChange) << record.toString() << "\n" << fresh.toString();
        EXPECT_EQ(record.size, fresh.size);
        EXPECT_EQ(record.isSparse(), fresh.isSparse());
    }
}

TEST_F(FileMetadataFiles, SavingOnlyAttributesOrAnEncryptedFolder)
{
    std::wstring source = makeFile("source.txt", "s");
    std::wstring target = makeFile("target.txt", "t");
    OpTimer untimed;
    FileMetadata targetBefore, targetAfter, record;
    ASSERT_TRUE(targetBefore.loadBasic(target, LoadMode::MustExist, untimed));
    ASSERT_TRUE(record.loadBasic(source, LoadMode::MustExist, untimed));
    record.attributes = 0x22;
    // One second earlier, in units of 100 nanoseconds. If the attribute-only save also wrote
    // times, the target's write time would move and the check below would see it.
    record.writeTime = makeFileTime(fileTimeValue(record.writeTime) - 10000000);
    File file(target);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0));
    record.save(file, SaveMode::SaveAttributes);
    ASSERT_TRUE(targetAfter.loadBasic(target, LoadMode::MustExist, untimed));
    EXPECT_EQ(targetAfter.attributes, 0x22u);
    EXPECT_EQ(fileTimeValue(targetAfter.writeTime), fileTimeValue(targetBefore.writeTime));
    EXPECT_EQ(fileTimeValue(targetAfter.creationTime), fileTimeValue(targetBefore.creationTime));
    EXPECT_THROW(record.save(file, SaveMode::SaveAll), VL_ExcT<0>); // only the basic level is loaded

    // A folder is made encrypted here, through its path: the handle is closed and opened again.
    fs::create_directory(hostFile("plain"));
    fs::create_directory(hostFile("secret"));
    FileMetadata folder;
    {
        File secret(L"C:\\data\\secret");
        ASSERT_TRUE(secret.open(File::kRead, File::kOpenExisting, 0));
        ASSERT_TRUE(folder.loadAll(secret, LoadMode::MustExist, untimed));
    }
    // The bit is set in the loaded record, while the folder "secret" on disk stays as it is: the
    // save has to turn it into encryption of "plain".
    folder.attributes |= 0x4000;
    File plain(L"C:\\data\\plain");
    ASSERT_TRUE(plain.open(File::kWrite, File::kOpenExisting, 0));
    folder.save(plain, SaveMode::SaveAll);
    // The caller's File object must still be usable, although the save had to close its handle on
    // the way.
    EXPECT_TRUE(plain.isOpen());
    // Asked through the path, so the answer does not come from the record or the open handle.
    EXPECT_TRUE(platform::getFileAttributesW(L"C:\\data\\plain") & 0x4000);
}

// The host paths below a folder, parents before their entries.
std::vector<std::string> treeOf(const std::string& root)
{
    std::vector<std::string> names;
    // The iterator does not follow links to folders by default, so to-dir is listed but not
    // entered.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(it->path().lexically_relative(root).string());
    // The iterator's order is unspecified. Sorting puts a folder before its entries, as "dir" is a
    // prefix of "dir/odd", and the copying loop relies on that.
    std::sort(names.begin(), names.end());
    return names;
}

// getfattr's dump of a tree without the layer's own attributes, file by file.
std::map<std::string, std::set<std::string>> xattrDump(const std::string& root)
{
    // Maps each file to the set of its attribute lines. A "# file: " line, 8 characters long,
    // starts a new file. A file with nothing but the layer's own attributes gets no entry at all,
    // so it equals one without attributes.
    std::map<std::string, std::set<std::string>> dump;
    // The option -m - lists attributes of every namespace and not just user ones, and -h reads a
    // link itself.
    std::istringstream lines(shellOutput("cd " + root + " && getfattr -R -h -d -m - . 2>/dev/null"));
    std::string line, file;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "# file: ") == 0)
            file = line.substr(8);
        else if (!line.empty() && line.compare(0, 14, "user.zurozira.") != 0)
            dump[file].insert(line);
    }
    return dump;
}

TEST_F(FileMetadataFiles, GeneratedTreeSavedOntoFreshTargetsComparesEqual)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files other owners";
    std::string src = hostFile("src"), dst = hostFile("dst");
    sh("mkdir -p " + src + "/dir/sub " + src + "/shared " + dst);
    // A 1 MiB file with a single byte written in its middle, at 524288, has holes on both sides of
    // it; conv=notrunc keeps the rest. The hard link gives one file two names, and both are saved
    // and compared later.
    sh("cd " + src +
       " && printf data > plain && truncate -s 1M holes && printf x | dd of=holes bs=1 seek=524288 "
       "conv=notrunc status=none && ln plain plain.link && ln -s plain to-file && ln -s dir to-dir");
    // The mode of setid is set after its owner, because on Linux a chown can drop the set-user-ID
    // bit. The file odd gives the group more rights than the owner.
    sh("cd " + src +
       " && printf x > dir/odd && chmod 0464 dir/odd && printf y > dir/sub/setid && chown 4242:4343 "
       "dir/sub/setid && chmod 4755 dir/sub/setid");
    sh("cd " + src + " && setfattr -n user.colour -v blue plain && setfattr -n user.note -v x dir");
    // The folder "shared" has a default ACL, which new entries inherit, beside its own access ACL,
    // so both kinds have to survive the save.
    sh("cd " + src +
       " && setfacl -m u:nobody:rw,g:daemon:r plain && chmod 2775 shared && chown :4343 shared && "
       "setfacl -d -m u:nobody:rx,g::rwx shared && setfacl -m u:nobody:rwx shared && chmod 1777 dir/sub");
    // The times are set after the entries are made, since making an entry moves its folder's write
    // time. The option -h sets a link's own time, and the six decimals test that fractions of a
    // second are kept.
    sh("cd " + src +
       " && touch -h -d '1990-05-06 07:08:09.123456' plain holes dir/odd dir/sub/setid to-file "
       "to-dir dir/sub dir shared .");
    {
        // Hidden and archived, a mark only this system keeps.
        File plain(L"C:\\data\\src\\plain");
        ASSERT_TRUE(plain.open(File::kWrite, File::kOpenExisting, File::kMetadataOnly));
        setBasicInformation(plain.handle(), 0x22, 0, 0, 0);
    }
    std::vector<std::string> names = treeOf(src);
    // Fresh targets: the same entries with the same data (holes kept), links as links.
    for (const auto& name : names) {
        // The link test comes first because is_directory follows links and would take to-dir for a
        // folder. The sorted names make each folder exist before its entries and "plain" exist
        // before "plain.link".
        fs::path from = fs::path(src) / name, to = fs::path(dst) / name;
        if (fs::is_symlink(from))
            fs::create_symlink(fs::read_symlink(from), to);
        else if (fs::is_directory(from))
            fs::create_directory(to);
        else if (name == "plain.link")
            fs::create_hard_link(fs::path(dst) / "plain", to);
        else
            sh("cp --sparse=always " + from.string() + " " + to.string());
    }
    // Turns a side and a tree name into a path of the platform layer: "src" and "dir/sub" give
    // C:\data\src\dir\sub, and "." gives the side's root.
    auto windowsPath = [](const std::string& side, const std::string& name) {
        std::wstring path = L"C:\\data\\" + platform::fromUtf8(side);
        if (name != ".")
            path += L"\\" + platform::fromUtf8(name);
        std::replace(path.begin(), path.end(), L'/', L'\\');
        return path;
    };
    OpTimer untimed;
    // Opens the path anew and loads the full level, which both a full save and a comparison need.
    auto loaded = [&](const std::wstring& path, FileMetadata& record) {
        File file(path);
        ASSERT_TRUE(file.open(File::kRead, File::kOpenExisting, 0)) << platform::toUtf8(path);
        ASSERT_TRUE(record.loadAll(file, LoadMode::MustExist, untimed));
    };
    // Entries after their folder's other entries: a folder's own times are set last.
    std::vector<std::string> order(names.rbegin(), names.rend());
    // The root is not among its own entries, so it is added here, at the end, where its times are
    // set last.
    order.push_back(".");
    for (const auto& name : order) {
        FileMetadata source;
        loaded(windowsPath("src", name), source);
        File target(windowsPath("dst", name));
        ASSERT_TRUE(target.open(File::kWrite, File::kOpenExisting, 0)) << name;
        source.save(target, SaveMode::SaveAll);
    }
    // A second pass over finished trees: a save that disturbed an entry saved earlier, such as the
    // other name of a hard link or a parent folder, shows here.
    for (const auto& name : order) {
        FileMetadata source, target;
        loaded(windowsPath("src", name), source);
        loaded(windowsPath("dst", name), target);
        EXPECT_EQ(source.compareMetadata(target), NoMetadataChange) << name << "\n"
                                                                    << source.toString() << "\n"
                                                                    << target.toString();
        // Compared in both directions, as a difference must not depend on which side asks.
        EXPECT_EQ(target.compareMetadata(source), NoMetadataChange) << name;
    }
    // From here on the host's tools judge the result, so an error shared by loading and saving
    // cannot hide itself. Numeric ids are used because 4242 and 4343 need not have names.
    EXPECT_EQ(shellOutput("cd " + dst + " && getfacl -R -p -n . 2>/dev/null"),
              shellOutput("cd " + src + " && getfacl -R -p -n . 2>/dev/null"));
    EXPECT_EQ(xattrDump(dst), xattrDump(src));
    // Path, mode, owner, group, write time with its fraction, and size. Access times are left out,
    // as reading the trees may move them.
    const std::string stats = " && find . -printf '%p %m %U %G %T@ %s\\n' | sort";
    EXPECT_EQ(shellOutput("cd " + dst + stats), shellOutput("cd " + src + stats));
    // The save must leave no extra entries in the target and lose none.
    EXPECT_EQ(treeOf(dst), names);
}

} // namespace
