/*
 * Checks how an XmlCommand tree is built, written as XML, parsed back, searched, copied and
 * destroyed. Trees come either from the setters and addChild or from parse, readNode and create,
 * and the results are compared as exact strings, as fields read straight from the element, or with
 * golden files under testDataDir(). Building puts a new child at the front of the list while
 * parsing appends, so child order is a recurring concern. Writing and reading back loses some
 * content, such as empty attributes and line feeds in text, and clone is held to the same losses.
 */
#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostagents/platform/testing/test_data.h"
#include "hostagents/zurozira/common/xml_file_parser.h"

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string readFixture(const std::string& name)
{
    // Binary mode keeps the bytes exactly as stored, so line ends and non-ASCII text compare byte
    // for byte. A file that cannot be opened gives an empty string, which then shows up as a
    // mismatch in the calling test.
    std::ifstream in(testDataDir() + "/" + name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Follows nextSibling from firstChild, so it lists direct children only, in list order. For a tree
// built with addChild that is the reverse of the order of adding.
std::vector<std::string> childNames(const XmlCommand& element)
{
    std::vector<std::string> names;
    for (const XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling) {
        names.push_back(child->name);
    }
    return names;
}

// Puts one value in the text and one in an attribute of the same element, so a single expected
// string shows both kinds of escaping. Passing true to toXml leaves the XML declaration out.
std::string bareElement(const std::string& textValue, const std::string& attributeValue)
{
    XmlCommand element("r", textValue);
    element.setAttribute("v", attributeValue);
    return element.toXml(true);
}

// Parses and returns what was printed on standard output while parsing.
std::string parseCapturingStdout(XmlCommand& element, const std::string& xml)
{
    // A refusal shows itself as a message on standard output, so the capture is how a test tells
    // it from a silent return. GoogleTest allows one such capture at a time, so it has to be
    // closed before the next one begins.
    testing::internal::CaptureStdout();
    element.parse(xml);
    return testing::internal::GetCapturedStdout();
}

// Owns a fresh directory for the length of a scope; the destructor removes it with everything in
// it, also when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the X characters in place with the name it chose, so it needs a
        // named, writable buffer rather than a constant string.
        std::string pattern = (std::filesystem::temp_directory_path() / "xml_command_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Returns a tree the caller owns; the children belong to the element they were added to.
// Attributes are added out of byte order and one is empty, so the golden file also covers sorting
// and the dropping of empty values. The children end up as C, B, A, which makes C the firstChild
// that the clone test relies on.
XmlCommand* buildReply()
{
    auto* reply = new XmlCommand("reply");
    reply->setAttribute("zeta", "z");
    reply->setAttribute("Alpha", "A");
    reply->setAttribute("beta", "b");
    reply->setAttribute("empty", "");
    reply->setBoolAttribute("ok", true);
    reply->setIntAttribute("neg", -5);
    // 4000000000 is above INT32_MAX (2147483647), so it would come out negative if it were written
    // as a signed 32-bit number; UINT64_MAX below does the same for 64 bits.
    reply->setUIntAttribute("u", 4000000000u);
    reply->setUInt64Attribute("big", UINT64_MAX);
    reply->addChild(new XmlCommand("A", "first & <one>"));
    reply->addChild(new XmlCommand("B"));
    auto* c = new XmlCommand("C");
    c->setAttribute("note", "line1\nline2\t\"q\"");
    reply->addChild(c);
    return reply;
}

TEST(XmlCommandBuild, SerialisesLikeTheGoldenReply)
{
    std::unique_ptr<XmlCommand> reply(buildReply());
    EXPECT_EQ(reply->serialize(), readFixture("built_reply.golden"));
    EXPECT_EQ(reply->toDocument(), reply->serialize());
    EXPECT_EQ(reply->toXml(false), reply->serialize());
    EXPECT_EQ(kDeclaration + reply->toXml(true), reply->serialize());
}

// addChild inserts at the front: A, then B, A, then C, B, A. parse appends in document order, so
// what was written as C, B, A is read back as C, B, A and not turned round again.
TEST(XmlCommandBuild, ChildrenComeOutInReverseOrderOfAddingAndStayThatWayWhenParsedBack)
{
    XmlCommand parent("p");
    for (const char* childName : {"A", "B", "C"})
        parent.addChild(new XmlCommand(childName));
    // A null child is ignored, so the list still has three entries.
    parent.addChild(nullptr);
    EXPECT_EQ(childNames(parent), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(parent.toXml(true), "<p><C/><B/><A/></p>");

    XmlCommand parsed;
    parsed.parse(parent.serialize());
    EXPECT_EQ(childNames(parsed), (std::vector<std::string>{"C", "B", "A"}));
}

// The names are added as zeta, Alpha, beta, so a writer that kept the order of adding would fail.
// In byte order capitals come before small letters.
TEST(XmlCommandBuild, AttributesAreWrittenInByteOrderOfTheirNames)
{
    XmlCommand element("e");
    element.setAttribute("zeta", "1");
    element.setAttribute("Alpha", "2");
    element.setAttribute("beta", "3");
    EXPECT_EQ(element.toXml(true), "<e Alpha=\"2\" beta=\"3\" zeta=\"1\"/>");
}

TEST(XmlCommandBuild, EmptyAttributeValuesAreLeftOut)
{
    XmlCommand element("e");
    element.setAttribute("gone", "");
    // A null pointer is treated like an empty string: the attribute does not appear in the output.
    element.setAttribute("gone2", static_cast<const char*>(nullptr));
    element.setAttribute("kept", "k");
    EXPECT_EQ(element.toXml(true), "<e kept=\"k\"/>");
}

TEST(XmlCommandBuild, SettersReplaceValuesAndWriteDecimalText)
{
    XmlCommand element("e");
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that negates the number
    // before printing its digits would go wrong on it.
    element.setIntAttribute("n", INT32_MIN);
    element.setUIntAttribute("u", UINT32_MAX);
    element.setUInt64Attribute("w", 0);
    element.setBoolAttribute("f", false);
    EXPECT_EQ(element.getAttribute("n"), "-2147483648");
    EXPECT_EQ(element.getAttribute("u"), "4294967295");
    EXPECT_EQ(element.getAttribute("w"), "0");
    EXPECT_EQ(element.getAttribute("f"), "false");
    element.setAttribute("n", "again");
    EXPECT_EQ(element.getAttribute("n"), "again");
    // Five setter calls, but "n" was set twice and replaced in place, which leaves n, u, w and f.
    EXPECT_EQ(element.attributes.size(), 4u);
}

// The flag given to the constructor is the opposite of the field: true turns convertCodePage off,
// false leaves it on. The constructors without a flag leave it on too.
TEST(XmlCommandBuild, ConstructorsSetNameTextAndConversion)
{
    XmlCommand empty;
    EXPECT_TRUE(empty.name.empty());
    EXPECT_TRUE(empty.convertCodePage);
    XmlCommand utf8("u", true);
    EXPECT_FALSE(utf8.convertCodePage);
    XmlCommand ansi("a", false);
    EXPECT_TRUE(ansi.convertCodePage);
    XmlCommand withText("t", "some text"); // must not pick the flag constructor
    EXPECT_EQ(withText.text, "some text");
    EXPECT_TRUE(withText.convertCodePage);
    // Checked apart from the literal above because the two resolve differently: a char pointer
    // converts to bool by a built-in conversion, which C++ prefers to building a std::string,
    // while a std::string object cannot become a bool at all.
    XmlCommand withString("t", std::string("other"));
    EXPECT_EQ(withString.text, "other");
}

// One row for bareElement: the raw, unescaped text and attribute value, and the complete element
// expected from them. The label only identifies the row when it fails.
struct EscapeCase {
    const char* label;
    std::string textValue;
    std::string attributeValue;
    std::string expected;
};

// Text and attribute values follow different rules. Double quotes, tabs and line feeds become
// references in attributes, where a parser would otherwise end the value or turn the white space
// into blanks; in text, quotes and tabs stay as they are and line feeds are dropped. A carriage
// return becomes &#13; in both.
TEST(XmlCommandBuild, EscapesTextAndAttributeValues)
{
    // Every ampersand is escaped, even one that already starts a reference, so "a&amp;b" becomes
    // "a&amp;amp;b" and reads back as the literal input. A byte that is not valid UTF-8, such as
    // the lone E9 in "caf\xE9", becomes the replacement character EF BF BD, and control characters
    // XML does not allow disappear.
    const EscapeCase cases[] = {
        {"ampersand", "a & b", "a & b", "<r v=\"a &amp; b\">a &amp; b</r>"},
        {"reference stays literal", "a&amp;b", "a&amp;b", "<r v=\"a&amp;amp;b\">a&amp;amp;b</r>"},
        {"bare ampersand", "x&y", "x&y", "<r v=\"x&amp;y\">x&amp;y</r>"},
        {"numeric reference literal", "&#65;", "&#65;", "<r v=\"&amp;#65;\">&amp;#65;</r>"},
        {"angle brackets", "<b>", "<b>", "<r v=\"&lt;b&gt;\">&lt;b&gt;</r>"},
        {"quotes", "\"q\" 'a'", "\"q\" 'a'", "<r v=\"&quot;q&quot; 'a'\">\"q\" 'a'</r>"},
        {"line feed", "l1\nl2", "l1\nl2", "<r v=\"l1&#10;l2\">l1l2</r>"},
        {"carriage return", "l1\r\nl2", "l1\r\nl2", "<r v=\"l1&#13;&#10;l2\">l1&#13;l2</r>"},
        {"tab", "a\tb", "a\tb", "<r v=\"a&#9;b\">a\tb</r>"},
        {"non-ASCII", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "<r v=\"\xE2\x82\xAC\">\xC3\xA9t\xC3\xA9</r>"},
        {"not UTF-8", "caf\xE9", "\xFF", "<r v=\"\xEF\xBF\xBD\">caf\xEF\xBF\xBD</r>"},
        {"control character", "a\x01z", "a\x02z", "<r v=\"az\">az</r>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bareElement(c.textValue, c.attributeValue), c.expected) << c.label;
    }
}

TEST(XmlCommandBuild, ShortFormForAnElementWithNothingButAName)
{
    XmlCommand element("status");
    EXPECT_EQ(element.toXml(true), "<status/>");
    EXPECT_EQ(element.toDocument(), kDeclaration + "<status/>");
}

// These values hold because white space is written as references: "a\r\nb" goes out as
// a&#13;&#10;b. Written raw, the line end would come back from the parser as a blank.
TEST(XmlCommandBuild, AttributeValuesSurviveARoundTrip)
{
    const std::string values[] = {"line1\nline2", "a\r\nb", "tab\there", "a & b; &amp; <x>", "\"'", "\xE2\x82\xAC"};
    for (const auto& value : values) {
        XmlCommand element("e");
        element.setAttribute("v", value);
        XmlCommand parsed;
        parsed.parse(element.serialize());
        EXPECT_EQ(parsed.getAttribute("v"), value) << value;
    }
}

// The line feed is dropped on writing, so "text\nnext" returns as "textnext". The literal "&amp;"
// in the source survives because its ampersand is escaped again.
TEST(XmlCommandBuild, TextSurvivesARoundTripExceptForLineFeeds)
{
    XmlCommand element("e", "keep & this <literal> &amp; text\nnext");
    XmlCommand parsed;
    parsed.parse(element.serialize());
    EXPECT_EQ(parsed.text, "keep & this <literal> &amp; textnext");
}

// Has an independent parser judge the output, using content picked to be hard to write. Without
// xmllint on the path the test is skipped, not failed.
TEST(XmlCommandBuild, OutputIsWellFormedForXmllint)
{
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    std::unique_ptr<XmlCommand> reply(buildReply());
    // Mixes control characters, an overlong UTF-8 sequence (C0 AF), an encoded surrogate (ED A0
    // 80) and "]]>", which may not stand unescaped in text.
    auto* odd = new XmlCommand("odd", "ctl\x01\x1F bad\xC0\xAF \xED\xA0\x80 ]]> & &amp; &#1; <!-- -->");
    // The length 9 counts the NUL (3 + 1 + 5). Without it the string would stop at "nul" and the
    // embedded NUL would never be tried.
    odd->setAttribute("v", std::string("nul\0after", 9));
    odd->setAttribute("w", "\xFE\xFF \"quoted\" <x> \r\n\t");
    reply->addChild(odd);
    AgentEventList events = {{1, 2, "disk \"C:\" & <more>"}, {3, 4, ""}};
    addEventElements(reply.get(), "events", events);
    reply->addChild(new XmlCommand("empty-text", ""));

    TempDir dir;
    const std::string path = dir.file("reply.xml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // xmllint opens the file.
    std::ofstream(path, std::ios::binary) << reply->serialize();
    int status = std::system(("xmllint --noout '" + path + "'").c_str());
    // The exit code may be read from the status only if the command ended by itself and was not
    // killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << reply->serialize();

    // The golden files are held to the same standard, so the other tests cannot pin output that is
    // not well-formed.
    for (const char* golden : {"built_reply.golden", "request_pretty.golden"}) {
        const std::string goldenPath = testDataDir() + "/" + golden;
        status = std::system(("xmllint --noout '" + goldenPath + "'").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << golden;
    }
}

TEST(XmlCommandParse, ParsedFixtureReadsAndSerialisesLikeTheGolden)
{
    XmlCommand request;
    request.parse(readFixture("request_pretty.xml"));
    EXPECT_EQ(request.name, "request");
    EXPECT_EQ(request.getAttribute("type"), "backup");
    EXPECT_EQ(request.getLongAttribute("jobId"), 42);
    EXPECT_EQ(request.getAttribute("note"), "a&b\nc");
    // An attribute without a value reads as missing, so the caller's default is used on the next
    // line.
    EXPECT_EQ(request.findAttribute("empty"), nullptr);
    EXPECT_EQ(request.getAttribute("empty", "dflt"), "dflt");
    EXPECT_EQ(childNames(request), (std::vector<std::string>{"host-prop", "volume", "volume"}));
    // Indentation after the last child is the last run of text; comments, CDATA and PIs do not count.
    EXPECT_EQ(request.text, "\n");
    XmlCommand* volume = request.findChild("volume");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getAttribute("name"), "C:\\");
    EXPECT_EQ(volume->text, "");
    // Continues the findChild("volume") above. The state of the search lives in the element, so
    // another findChild on request in between would redirect it.
    volume = request.findNextChild();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->text, "data");
    EXPECT_EQ(request.serialize(), readFixture("request_pretty.golden"));
}

// Reaches the same golden file by the other route, where XmlFileParser holds the document and
// readNode fills the element from its root. Both routes have to give the same tree.
TEST(XmlCommandParse, ElementReadFromAParsedFileSerialisesLikeTheGolden)
{
    XmlFileParser file;
    ASSERT_EQ(file.parseFile(testDataDir() + "/request_pretty.xml"), 0);
    XmlCommand request;
    request.readNode(file, file.root);
    EXPECT_EQ(request.serialize(), readFixture("request_pretty.golden"));
}

// An XML declaration is only legal at the very start of a document, so a byte order mark, white
// space or log text in front of it would make the parser fail if parse did not drop everything
// before the first tag.
TEST(XmlCommandParse, BytesBeforeTheFirstTagAreSkipped)
{
    const std::string prefixes[] = {"\xEF\xBB\xBF", "  \r\n\t", "2024-01-01 INFO received: ", ""};
    for (const auto& prefix : prefixes) {
        XmlCommand element;
        element.parse(prefix + "<?xml version=\"1.0\"?><cmd a=\"1\"><c/></cmd>");
        EXPECT_EQ(element.name, "cmd") << prefix;
        EXPECT_EQ(element.getAttribute("a"), "1");
        EXPECT_EQ(childNames(element), std::vector<std::string>{"c"});
    }
}

// Input without any tag is not treated as an error: nothing is printed and the name and text the
// element already had are kept.
TEST(XmlCommandParse, TextWithoutATagLeavesTheElementUnchangedSilently)
{
    XmlCommand element("keep", "me");
    EXPECT_EQ(parseCapturingStdout(element, "no markup here"), "");
    EXPECT_EQ(parseCapturingStdout(element, ""), "");
    EXPECT_EQ(element.name, "keep");
    EXPECT_EQ(element.text, "me");
}

// Refusal is all or nothing. The message is printed and the element stays empty, even where a
// lenient parser could have kept part of the tree, as with "<r><a/>".
TEST(XmlCommandParse, MalformedTextIsRefusedNotRepaired)
{
    // The last entry gives its length, 10 (3 + 1 + 1 + 1 + 4), because a string built from the
    // literal alone would end at the NUL.
    const std::string inputs[] = {
        "<r><a/>",                      // unclosed
        "<r a=\"1\" a=\"2\"/>",         // duplicate attribute
        "<r>&undefined;</r>",           // undeclared entity
        "<r>&#1;</r>",                  // character not allowed in XML
        "<r>x</r><second/>",            // two roots
        "<?xml version=\"1.0\"?>",      // declaration only
        std::string("<r>a\0b</r>", 10), // NUL inside
    };
    for (const auto& input : inputs) {
        XmlCommand element;
        EXPECT_EQ(parseCapturingStdout(element, input), "Unable to parse the in-memory xml buffer ") << input;
        EXPECT_TRUE(element.name.empty()) << input;
        EXPECT_EQ(element.firstChild, nullptr) << input;
        EXPECT_TRUE(element.attributes.empty()) << input;
    }
}

// The declaration itself is the ground for refusal, not what it contains: "<!DOCTYPE r><r/>" is
// otherwise well-formed and is turned down as well. Entities are therefore neither expanded nor
// loaded from elsewhere.
TEST(XmlCommandParse, DocumentTypeDeclarationsAreRefused)
{
    const std::string inputs[] = {
        readFixture("entity_expansion.xml"),
        readFixture("external_entity.xml"),
        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r/>",
        "<!DOCTYPE r><r/>",
    };
    for (const auto& input : inputs) {
        XmlCommand element;
        EXPECT_EQ(parseCapturingStdout(element, input), "Unable to parse the in-memory xml buffer ") << input;
        EXPECT_TRUE(element.name.empty()) << input;
        EXPECT_TRUE(element.text.empty()) << input;
    }
}

// An element holds a single text value, and each further run of its own text replaces the one
// before, so "first" gives way to "second" while "inner" stays with the child. In indented input
// the last run is the line end before the closing tag, hence "\n".
TEST(XmlCommandParse, TheLastRunOfTextWins)
{
    XmlCommand element;
    element.parse("<r>first<c>inner</c>second</r>");
    EXPECT_EQ(element.text, "second");
    ASSERT_NE(element.firstChild, nullptr);
    EXPECT_EQ(element.firstChild->text, "inner");

    XmlCommand pretty;
    pretty.parse("<r>\n  <c/>\n  <d/>\n</r>");
    EXPECT_EQ(pretty.text, "\n");
    EXPECT_EQ(childNames(pretty), (std::vector<std::string>{"c", "d"}));
}

// parse leaves the element's own convertCodePage as the constructor set it, here false, but the
// children it creates have it on. The flag is not inherited.
TEST(XmlCommandParse, ChildrenAreAppendedInDocumentOrderWithConversionOn)
{
    XmlCommand element("x", true);
    element.parse("<r><a k=\"1\"/><b/><a k=\"2\"><deep/></a></r>");
    EXPECT_FALSE(element.convertCodePage);
    EXPECT_EQ(childNames(element), (std::vector<std::string>{"a", "b", "a"}));
    for (XmlCommand* child = element.firstChild; child; child = child->nextSibling) {
        EXPECT_TRUE(child->convertCodePage);
    }
    EXPECT_EQ(childNames(*element.firstChild->nextSibling->nextSibling), std::vector<std::string>{"deep"});
}

// libxml2 keeps the prefix apart from the local name, so "ns:a" is found as "a". Two names that
// differ only in their prefix can no longer be told apart.
TEST(XmlCommandParse, NamespacePrefixesAreDroppedFromNames)
{
    XmlCommand element;
    element.parse("<ns:r xmlns:ns=\"urn:x\" ns:a=\"1\"><ns:c/></ns:r>");
    EXPECT_EQ(element.name, "r");
    EXPECT_EQ(element.getAttribute("a"), "1");
    EXPECT_EQ(childNames(element), std::vector<std::string>{"c"});
}

// "after" is added first so that target, placed in front of it, has a next sibling. Parsing into
// target must replace its name and children but keep that link, otherwise the parent would lose
// the rest of its list.
TEST(XmlCommandParse, ParsingAgainReplacesChildrenWithoutLosingSiblings)
{
    XmlCommand parent("p");
    auto* target = new XmlCommand("t");
    parent.addChild(new XmlCommand("after"));
    parent.addChild(target);
    target->addChild(new XmlCommand("old"));
    target->parse("<t2><new/></t2>");
    EXPECT_EQ(target->name, "t2");
    EXPECT_EQ(childNames(*target), std::vector<std::string>{"new"});
    EXPECT_EQ(childNames(parent), (std::vector<std::string>{"t2", "after"}));
}

// readNode takes the parser along with the node and does nothing unless the node belongs to that
// parser's document. A foreign or null node leaves the element empty, and the same element can
// still be filled by a valid call afterwards.
TEST(XmlCommandParse, ReadNodeIgnoresNodesOfAnotherDocument)
{
    XmlFileParser first;
    XmlFileParser second;
    const std::string a = "<a x=\"1\"/>";
    const std::string b = "<b/>";
    ASSERT_EQ(first.parseBuffer(a.data(), a.size()), 0);
    ASSERT_EQ(second.parseBuffer(b.data(), b.size()), 0);
    XmlCommand element;
    element.readNode(first, second.root);
    EXPECT_TRUE(element.name.empty());
    element.readNode(first, nullptr);
    EXPECT_TRUE(element.name.empty());
    element.readNode(first, first.root);
    EXPECT_EQ(element.name, "a");
    EXPECT_EQ(element.getAttribute("x"), "1");
}

// Only empty text gives null. Malformed text gives an element with an empty name, so a caller has
// to check the name as well as the pointer, and owns the element in both cases.
TEST(XmlCommandCreate, NullForEmptyTextAndAnElementOtherwise)
{
    EXPECT_EQ(XmlCommand::create(""), nullptr);
    std::unique_ptr<XmlCommand> good(XmlCommand::create("<cmd op=\"get\"/>"));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->name, "cmd");
    EXPECT_EQ(good->getAttribute("op"), "get");
    testing::internal::CaptureStdout();
    std::unique_ptr<XmlCommand> bad(XmlCommand::create("<cmd"));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(bad, nullptr);
    EXPECT_TRUE(bad->name.empty());
    EXPECT_TRUE(bad->convertCodePage);
}

// The comparison is exact: no change of case, no trimming and no numbers, so "True", " true" and
// "1" are all false. A missing attribute is false too.
TEST(XmlCommandAttributes, BooleanWordsAreOnlyExactlyTrueOrYes)
{
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"yes", true}, {"True", false},  {"YES", false},   {"1", false},
        {"on", false},  {"", false},   {" true", false}, {"false", false},
    };
    for (const auto& [value, expected] : cases) {
        XmlCommand element("e");
        element.setAttribute("b", value);
        EXPECT_EQ(element.getBoolAttribute("b"), expected) << value;
    }
    EXPECT_FALSE(XmlCommand("e").getBoolAttribute("missing"));
}

// Negative input wraps modulo 2^32, so "-5" gives 4294967296 - 5 = 4294967291, but a magnitude
// beyond 32 bits saturates at 4294967295 whatever its sign. Reading is decimal and stops at the
// first character that does not fit, so "12abc" is 12 and "0x10" is 0.
TEST(XmlCommandAttributes, UIntReadsLikeStrtoulOfThirtyTwoBits)
{
    const std::pair<const char*, uint32_t> cases[] = {
        {"12", 12},
        {"12abc", 12},
        {"abc", 0},
        {"  42", 42},
        {"+5", 5},
        {"-1", 4294967295u},
        {"-5", 4294967291u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999999", 4294967295u},
        {"-99999999999", 4294967295u},
        {"007", 7},
        {"", 0},
        {"0x10", 0},
    };
    for (const auto& [value, expected] : cases) {
        XmlCommand element("e");
        element.setAttribute("u", value);
        EXPECT_EQ(element.getUIntAttribute("u", 7), expected) << value;
    }
    // The default applies only when the attribute is absent. One set to "" in the table above
    // counts as present and gives 0, not 7.
    EXPECT_EQ(XmlCommand("e").getUIntAttribute("missing", 7), 7u);
}

// "huge", "tiny" and "uover" each lie one step outside their range and are held at the nearest
// limit. These getters are called without a default, so 0 can mean missing, not a number, or a
// real zero.
TEST(XmlCommandAttributes, SixtyFourBitGettersSaturateAndDefaultToZero)
{
    XmlCommand element("e");
    element.setAttribute("neg", "-42");
    element.setAttribute("huge", "9223372036854775808");
    element.setAttribute("tiny", "-9223372036854775809");
    element.setAttribute("umax", "18446744073709551615");
    element.setAttribute("uover", "18446744073709551616");
    element.setAttribute("word", "x1");
    EXPECT_EQ(element.getLongAttribute("neg"), -42);
    EXPECT_EQ(element.getLongAttribute("huge"), INT64_MAX);
    EXPECT_EQ(element.getLongAttribute("tiny"), INT64_MIN);
    EXPECT_EQ(element.getLongAttribute("word"), 0);
    EXPECT_EQ(element.getLongAttribute("missing"), 0);
    EXPECT_EQ(element.getUInt64Attribute("umax"), UINT64_MAX);
    EXPECT_EQ(element.getUInt64Attribute("uover"), UINT64_MAX);
    EXPECT_EQ(element.getUInt64Attribute("word"), 0u);
    EXPECT_EQ(element.getUInt64Attribute("missing"), 0u);
}

// The result says whether the attribute was found. On a miss, out is overwritten only if a default
// was passed, which is why it is reset before the second call.
TEST(XmlCommandAttributes, LookupFillsTheDefaultOnlyWhenGiven)
{
    XmlCommand element("e");
    element.setAttribute("Name", "v");
    std::string out = "untouched";
    EXPECT_TRUE(element.lookupAttribute("Name", out, "d"));
    EXPECT_EQ(out, "v");
    out = "untouched";
    EXPECT_FALSE(element.lookupAttribute("name", out)); // names are case-sensitive
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(element.lookupAttribute("missing", out, "d"));
    EXPECT_EQ(out, "d");
    EXPECT_EQ(element.getAttribute("missing", "dflt"), "dflt");
    EXPECT_EQ(element.getAttribute("missing"), "");
    ASSERT_NE(element.findAttribute("Name"), nullptr);
    EXPECT_STREQ(element.findAttribute("Name"), "v");
    EXPECT_EQ(element.findAttribute("NAME"), nullptr);
    EXPECT_EQ(element.findAttribute(nullptr), nullptr);
}

// findAttribute cannot tell an attribute written as "" from one that is absent; isAttributeWritten
// can, from what was seen while parsing.
TEST(XmlCommandAttributes, AnAttributeWrittenEmptyReadsAsMissingButIsKnownToBeWritten)
{
    XmlCommand element;
    element.parse("<e empty=\"\" quoted='' full=\"v\"><c inner=\"\"/></e>");
    for (const char* name : {"empty", "quoted"}) {
        EXPECT_EQ(element.findAttribute(name), nullptr) << name;
        EXPECT_EQ(element.getAttribute(name, "dflt"), "dflt") << name;
        EXPECT_TRUE(element.isAttributeWritten(name)) << name;
    }
    EXPECT_TRUE(element.isAttributeWritten("full"));
    EXPECT_FALSE(element.isAttributeWritten("missing"));
    // Only the element's own attributes count.
    EXPECT_FALSE(element.isAttributeWritten("inner"));
    ASSERT_NE(element.firstChild, nullptr);
    EXPECT_TRUE(element.firstChild->isAttributeWritten("inner"));
    // The copy is what survives serialising: the empty attribute is gone from it.
    std::unique_ptr<XmlCommand> copy(element.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isAttributeWritten("empty"));
}

// Shows the intended loop: findChild starts the search and findNextChild resumes it, skipping the
// x elements. After the last match findCursor is null, so further calls keep returning null; a
// findChild without a match ends the search in the same way.
TEST(XmlCommandFind, VisitsEveryChildOfTheNameInListOrder)
{
    XmlCommand element;
    element.parse("<r><v n=\"1\"/><x/><v n=\"2\"/><v n=\"3\"/><x/></r>");
    std::vector<std::string> seen;
    for (XmlCommand* v = element.findChild("v"); v != nullptr; v = element.findNextChild()) {
        seen.push_back(v->getAttribute("n"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(element.findCursor, nullptr);
    EXPECT_EQ(element.findNextChild(), nullptr);

    EXPECT_EQ(element.findChild("absent"), nullptr);
    EXPECT_EQ(element.findNextChild(), nullptr);
    EXPECT_EQ(element.findChild("V"), nullptr);
    EXPECT_EQ(XmlCommand("leaf").findChild("v"), nullptr);
}

TEST(XmlCommandClone, CopyIsWhatSurvivesSerialisingAndParsing)
{
    std::unique_ptr<XmlCommand> reply(buildReply());
    // firstChild is C, the child added last. The line feed put in its text is lost in the copy,
    // while those in its note attribute survive as references.
    reply->firstChild->text = "with\nline feed";
    std::unique_ptr<XmlCommand> copy(reply->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), reply.get());
    EXPECT_EQ(copy->name, "reply");
    EXPECT_EQ(copy->findAttribute("empty"), nullptr);
    EXPECT_EQ(copy->getAttribute("Alpha"), "A");
    EXPECT_EQ(childNames(*copy), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(copy->firstChild->text, "withline feed");
    EXPECT_EQ(copy->firstChild->getAttribute("note"), "line1\nline2\t\"q\"");

    // The copy is independent of its source.
    reply->setAttribute("Alpha", "changed");
    reply->firstChild->name = "renamed";
    EXPECT_EQ(copy->getAttribute("Alpha"), "A");
    EXPECT_EQ(copy->firstChild->name, "C");
}

// The source is built with conversion off, yet the copy has it on and its value is already cleaned
// up: the valid euro sign stays and the lone E9 byte becomes EF BF BD.
TEST(XmlCommandClone, CopyConvertsItsValuesWhateverTheSourceDid)
{
    XmlCommand source("s", true);
    source.setAttribute("v", "\xE2\x82\xAC and caf\xE9");
    std::unique_ptr<XmlCommand> copy(source.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->convertCodePage);
    EXPECT_EQ(copy->getAttribute("v"), "\xE2\x82\xAC and caf\xEF\xBF\xBD");
}

// No empty list element is created for zero events. The call with a null parent has nothing to
// inspect; it passes by returning without touching the pointer.
TEST(XmlCommandEvents, EmptyListAddsNothing)
{
    XmlCommand reply("reply");
    addEventElements(&reply, "events", {});
    EXPECT_EQ(reply.firstChild, nullptr);
    addEventElements(nullptr, "events", {{1, 1, "x"}});
}

// Events go through the same front insertion as other children, so ids 101, -102, 103 come out as
// 103, -102, 101, and "later", added last, stands before the list. The third event has an empty
// message and therefore no eventmsg attribute.
TEST(XmlCommandEvents, EventsAreListedInReverseAndBeforeLaterChildrenInTheList)
{
    XmlCommand reply("reply");
    reply.setIntAttribute("status", 0);
    AgentEventList events = {{1, 101, "first"}, {2, -102, "second & more"}, {3, 103, ""}};
    addEventElements(&reply, "events", events);
    reply.addChild(new XmlCommand("later"));
    EXPECT_EQ(reply.toXml(true), "<reply status=\"0\"><later/><events>"
                                 "<event id=\"103\" type=\"3\"/>"
                                 "<event eventmsg=\"second &amp; more\" id=\"-102\" type=\"2\"/>"
                                 "<event eventmsg=\"first\" id=\"101\" type=\"1\"/>"
                                 "</events></reply>");
    XmlCommand* list = reply.findChild("events");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->convertCodePage);
}

TEST(XmlCommandLifetime, DestroyingAnElementFreesItsWholeTreeButNotItsSiblings)
{
    XmlCommand sibling("sibling");
    {
        XmlCommand element("e");
        // With this many siblings, a destructor that called itself once per sibling would go
        // 100000 levels deep and could exhaust the stack.
        for (int i = 0; i < 100000; ++i)
            element.addChild(new XmlCommand("c"));
        element.firstChild->addChild(new XmlCommand("grandchild"));
        element.nextSibling = &sibling; // not owned: must survive
    }
    EXPECT_EQ(sibling.name, "sibling");
}

} // namespace
