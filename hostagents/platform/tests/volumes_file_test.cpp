/*
 * Reads and edits volumes.xml through the calls under test and compares the results with the raw
 * text of the file. Values have to survive the trip through XML, and input or a document that is
 * not valid has to be refused with the file left byte for byte as it was. The last test covers
 * entries without a GUID, which are given one that stays the same from read to read and is stored
 * in the file on the first change.
 */
#include "hostagents/platform/volumes_file.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kGuid[] = "{0e0e0e0e-0000-4000-8000-00000000000e}";

class VolumesFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-volumes-file-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // A failed ASSERT leaves this helper, not the test that called it, though the failure is
    // recorded.
    void writeFile(const std::string& text) { ASSERT_EQ(platform::writeFileAtomically(file(), text), 0); }
    std::string file() const { return (root_ / "volumes.xml").string(); }
    std::string content() const
    {
        std::string text;
        platform::readWholeFile(file(), text);
        return text;
    }
    // The marker tells a missing entry from an attribute that is empty.
    std::string attribute(const std::string& guid, const std::string& name)
    {
        std::optional<std::string> element = platform::volumeElementOfGuid(guid);
        return element ? platform::volumeAttribute(*element, name) : std::string("<no element>");
    }
    // xmllint judges the file, so the code under test does not vouch for its own output. It has to
    // be installed for these tests to pass.
    bool wellFormed() { return platform::runSystemTool({"xmllint", "--noout", file()}); }

    fs::path root_;
};

TEST_F(VolumesFileTest, ValuesComeBackAsTheyWereGivenAndTheFileStaysWellFormed)
{
    writeFile(std::string("<volumes>\n  <volume guid=\"") + kGuid + "\" letter=\"E\"/>\n</volumes>\n");
    // Each value replaces the one before. An ampersand that already looks like an entity must be
    // escaped again to come back whole, and the line break and tab need character references,
    // since an XML reader turns raw ones in an attribute into blanks.
    const std::string values[] = {
        "Tom & Jerry",
        "say \"hi\" and 'bye'",
        "a<b>c",
        "&amp; stays as typed",
        "Größe – データ – 𝄞",
        "two\nlines\tand a tab",
        "  blanks at both ends  ",
        // The edges of what XML 1.0 takes: U+D7FF, U+E000, U+FFFD and U+10FFFF.
        "\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf4\x8f\xbf\xbf",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(platform::setVolumeAttribute(kGuid, "label", value));
        EXPECT_EQ(attribute(kGuid, "label"), value);
        EXPECT_EQ(platform::volumeAttributeText(*platform::volumeElementOfGuid(kGuid), "label"), value);
        EXPECT_EQ(attribute(kGuid, "letter"), "E") << "the element's other attributes stay";
        EXPECT_TRUE(wellFormed()) << content();
    }

    // What XML cannot hold is refused and the file is left as it was: bytes that are no UTF-8, control characters,
    // U+FFFE and U+FFFF, an encoded surrogate, a code past U+10FFFF, a character spelt long.
    const std::string before = content();
    // The nul string gives its length, or it would end before the nul and be a valid value. ed a0
    // 80 and ed bf bf spell U+D800 and U+DFFF, f4 90 80 80 is U+110000, and c0 a0 is a blank spelt
    // in two bytes.
    for (const std::string& refused :
         {std::string("bad \xff byte"), std::string("bell \x07"), std::string("nul\0", 4), std::string("\xef\xbf\xbe"),
          std::string("x\xef\xbf\xbf"), std::string("\xed\xa0\x80"), std::string("\xed\xbf\xbf"),
          std::string("\xf4\x90\x80\x80"), std::string("\xc0\xa0")}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(platform::setVolumeAttribute(kGuid, "label", refused));
        EXPECT_EQ(content(), before);
    }
}

TEST_F(VolumesFileTest, AHandWrittenFileIsReadAsXml)
{
    // References in values are undone, a ">" inside a value does not end the element, single quotes and blanks
    // around "=" are XML too.
    fs::create_directories(root_ / "data & more" / "in");
    std::ofstream(root_ / "data & more" / "in" / "f") << "x";
    writeFile(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a host of two volumes -->\n<volumes>\n"
                          "  <volume guid=\"") +
              kGuid + "\" label=\"a > b\" folder = 'data &amp; more' fs=\"NTFS\" serial=\"7\"/>\n"
                      "  <volume guid=\"{0f0f0f0f-0000-4000-8000-00000000000f}\" letter=\"R\" label=\"&#x444;&#233;\"/>\n"
                      "</volumes>\n");
    EXPECT_EQ(attribute(kGuid, "label"), "a > b");
    EXPECT_EQ(attribute(kGuid, "folder"), "data & more");
    // Hexadecimal 444 is ф and decimal 233 is é, so both kinds of reference are covered.
    EXPECT_EQ(attribute("{0f0f0f0f-0000-4000-8000-00000000000f}", "label"), "фé");
    // With its reference undone, the folder attribute names a folder under the root, and the
    // volume's GUID path leads into it.
    EXPECT_EQ(platform::hostPath(L"\\\\?\\Volume{0e0e0e0e-0000-4000-8000-00000000000e}\\in\\f"),
              (root_ / "data & more" / "in" / "f").string());
    std::wstring label, fileSystem;
    uint32_t serial = 0;
    ASSERT_TRUE(platform::getVolumeInformationW(L"\\\\?\\Volume{0e0e0e0e-0000-4000-8000-00000000000e}\\", label, serial,
                                                fileSystem));
    EXPECT_EQ(label, L"a > b");
    EXPECT_TRUE(platform::volumesFileProblems().empty());

    // A write keeps the comment and every other value.
    ASSERT_TRUE(platform::setVolumeAttribute(kGuid, "fs", "ReFS"));
    EXPECT_EQ(attribute(kGuid, "folder"), "data & more");
    EXPECT_EQ(attribute("{0f0f0f0f-0000-4000-8000-00000000000f}", "label"), "фé");
    EXPECT_NE(content().find("<!-- a host of two volumes -->"), std::string::npos) << content();
}

TEST_F(VolumesFileTest, AFileThatIsNotWellFormedGivesNoVolumesAndIsNeverWrittenOver)
{
    const std::string broken = std::string("<volumes>\n  <volume guid=\"") + kGuid +
                               "\" letter=\"E\"/>\n  <volume guid=\"{1}\" label=\"a & b\"/>\n</volumes>\n";
    writeFile(broken);
    EXPECT_TRUE(platform::readVolumeElements().empty());
    std::vector<std::string> problems = platform::volumesFileProblems();
    ASSERT_EQ(problems.size(), 1u);
    // rfind from 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(problems[0].rfind("volumes.xml line 3: ", 0), 0u) << problems[0];

    // A write that took the empty list for an empty file would lose what was typed by hand, so all
    // three calls must refuse.
    EXPECT_FALSE(platform::setVolumeAttribute(kGuid, "label", "x"));
    EXPECT_FALSE(platform::appendVolumeElement("guid=\"{2}\""));
    EXPECT_FALSE(platform::removeVolumeElements("letter", "E"));
    EXPECT_EQ(content(), broken);
}

TEST_F(VolumesFileTest, AppendAndRemoveGoThroughTheDocument)
{
    // No file exists yet, so the first append creates it. The attributes are given as XML text,
    // already escaped.
    ASSERT_TRUE(platform::appendVolumeElement(std::string("guid=\"") + kGuid + "\" folder=\"x &amp; y\""));
    ASSERT_TRUE(platform::appendVolumeElement("guid=\"{0f0f0f0f-0000-4000-8000-00000000000f}\" disk=\"1\""));
    EXPECT_EQ(attribute(kGuid, "folder"), "x & y");
    EXPECT_FALSE(platform::appendVolumeElement("guid=\"unclosed")) << "no attribute list";
    // Put into an element this text would be well formed, but as two elements. The count of 2
    // below shows that neither refused call added anything.
    EXPECT_FALSE(platform::appendVolumeElement("a=\"1\"/><volume b=\"2\""));
    EXPECT_EQ(platform::readVolumeElements().size(), 2u);
    EXPECT_TRUE(wellFormed());

    // GUIDs match without regard to case; the entry was written in lower case.
    ASSERT_TRUE(platform::removeVolumeElements("guid", "{0E0E0E0E-0000-4000-8000-00000000000E}"));
    EXPECT_FALSE(platform::volumeElementOfGuid(kGuid).has_value());
    ASSERT_TRUE(platform::removeVolumeElements("disk", "1"));
    // Removing the last entry leaves an empty root element, not an empty or missing file.
    EXPECT_EQ(content(), "<volumes/>\n");
}

TEST_F(VolumesFileTest, AnEntryWithoutAGuidGoesByAStableOneOrIsRefusedWithItsLine)
{
    fs::create_directories(root_ / "drives" / "D" / "dir");
    writeFile("<volumes>\n"
              "  <volume letter=\"D\" fs=\"NTFS\" serial=\"1\" label=\"first\"/>\n"
              "  <volume folder=\"elsewhere\"/>\n"
              "  <volume label=\"names nothing\"/>\n"
              "  <volume letter=\"d\" label=\"second of D\"/>\n"
              "</volumes>\n");
    std::vector<std::string> elements = platform::readVolumeElements();
    ASSERT_EQ(elements.size(), 2u);
    std::vector<std::string> guids;
    for (const std::string& element : elements) {
        std::string guid = platform::volumeAttribute(element, "guid");
        // 36 characters and two braces. The brace, 8 digits, a dash, 4 digits and a dash fill
        // indexes 0 to 14, so index 15 is the version digit.
        ASSERT_EQ(guid.size(), 38u) << element;
        EXPECT_EQ(guid[15], '5') << "a name-based GUID: " << guid;
        for (const std::string& other : guids)
            EXPECT_NE(guid, other);
        guids.push_back(guid);
    }
    EXPECT_EQ(platform::volumesFileProblems(),
              (std::vector<std::string>{
                  "volumes.xml line 4: a volume without a guid names no letter, folder, mount point or partition",
                  "volumes.xml line 5: a volume without a guid places what line 2 places (letter=D)"}));

    // The volume calls know it by that GUID, the same whenever the file is read.
    std::wstring name;
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(L"D:\\", name));
    EXPECT_EQ(name, L"\\\\?\\Volume" + platform::fromUtf8(guids[0]) + L"\\");
    EXPECT_EQ(platform::hostPath(name + L"dir"), (root_ / "drives" / "D" / "dir").string());
    // Parsing the text again gives the same elements, GUIDs included, although the text holds
    // none.
    EXPECT_EQ(platform::parseVolumeElements(content()), elements);

    // The first change through the file makes the GUID the entry's own: a later change of its letter keeps it.
    ASSERT_TRUE(platform::setVolumeAttribute(guids[0], "letter", "G"));
    EXPECT_NE(content().find("guid=\"" + guids[0] + "\""), std::string::npos) << content();
    EXPECT_EQ(attribute(guids[0], "letter"), "G");
    EXPECT_EQ(attribute(guids[0], "label"), "first");
    EXPECT_EQ(attribute(guids[1], "folder"), "elsewhere") << "the other entry keeps its own";
}

} // namespace
