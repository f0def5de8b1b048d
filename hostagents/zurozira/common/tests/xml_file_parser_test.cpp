/*
 * Checks how XmlFileParser reads XML from a file or a buffer through libxml2 and answers lookups
 * in the result. A read that succeeds returns 0 and fills document and root; one that is refused
 * returns -1 and leaves no document. Lookups take a node as starting point and give null for one
 * from another parser. The last tests cover the attribute limit, a static setting applied to the
 * raw text before parsing, and what is logged about a document that is not well-formed.
 */
#include "hostagents/zurozira/common/xml_file_parser.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/platform/testing/test_data.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string fixture(const std::string& name) { return testDataDir() + "/" + name; }

const char* attributeOf(const XmlFileParser& parser, xmlNodePtr node, const char* name)
{
    return parser.getAttribute(name, node);
}

// The fixture holds several port elements. A search from the root has to stop at the first in
// document order (1111), and one that starts at b has to find the one below it (2222). Null names
// and null nodes are answered with null.
TEST(XmlFileParser, ReadsAFileAndFindsTheFirstElementInDocumentOrder)
{
    XmlFileParser parser;
    ASSERT_EQ(parser.parseFile(fixture("nested_ports.xml")), 0);
    ASSERT_NE(parser.root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(parser.root->name), "config");

    xmlNodePtr port = parser.findElement("port", parser.root);
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(attributeOf(parser, port, "value"), "1111");
    EXPECT_EQ(attributeOf(parser, port, "empty"), nullptr); // empty value: no text node
    EXPECT_EQ(attributeOf(parser, port, "missing"), nullptr);

    // Searching from b covers b and what is below it.
    xmlNodePtr b = parser.findElement("b", parser.root);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(attributeOf(parser, parser.findElement("port", b), "value"), "2222");
    EXPECT_EQ(parser.findElement("absent", parser.root), nullptr);
    EXPECT_EQ(parser.findElement(nullptr, parser.root), nullptr);
    EXPECT_EQ(parser.findElement("port", nullptr), nullptr);
    EXPECT_EQ(parser.getAttribute(nullptr, port), nullptr);
    EXPECT_EQ(parser.getAttribute("value", nullptr), nullptr);
}

// Both parsers read the same file, so names and values are identical and only the document a node
// belongs to can tell them apart.
TEST(XmlFileParser, RefusesNodesOfAnotherDocument)
{
    XmlFileParser first;
    XmlFileParser second;
    ASSERT_EQ(first.parseFile(fixture("nested_ports.xml")), 0);
    ASSERT_EQ(second.parseFile(fixture("nested_ports.xml")), 0);
    xmlNodePtr foreignPort = second.findElement("port", second.root);
    ASSERT_NE(foreignPort, nullptr);
    EXPECT_EQ(first.findElement("port", second.root), nullptr);
    EXPECT_EQ(first.getAttribute("value", foreignPort), nullptr);
    EXPECT_FALSE(first.owns(foreignPort));
    EXPECT_TRUE(second.owns(foreignPort));
}

TEST(XmlFileParser, ANewParserAnswersNull)
{
    XmlFileParser parser;
    EXPECT_EQ(parser.document, nullptr);
    EXPECT_EQ(parser.root, nullptr);
    EXPECT_EQ(parser.findElement("port", nullptr), nullptr);
}

// Empty, unfinished, entity-declaring and missing files all end alike, so the return value does
// not say which it was. The printed message includes the path and a trailing blank, and document
// and root stay null.
TEST(XmlFileParser, FilesThatDoNotParseGiveMinusOneAndTheMessage)
{
    const char* files[] = {"empty.xml",           "declaration_only.xml", "unclosed.xml", "entity_expansion.xml",
                           "external_entity.xml", "no_such_file.xml"};
    for (const char* name : files) {
        XmlFileParser parser;
        const std::string path = fixture(name);
        testing::internal::CaptureStdout();
        int result = parser.parseFile(path);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1) << name;
        EXPECT_EQ(printed, "Unable to parse the xml document(" + path + ") ") << name;
        EXPECT_EQ(parser.document, nullptr) << name;
        EXPECT_EQ(parser.root, nullptr) << name;
    }
}

TEST(XmlFileParser, BufferParsingFollowsTheSameRules)
{
    const std::string good = "<r a=\"1\"><c/></r>";
    XmlFileParser parser;
    EXPECT_EQ(parser.parseBuffer(good.data(), good.size()), 0);
    EXPECT_STREQ(attributeOf(parser, parser.root, "a"), "1");
    // A second read releases the first document.
    const std::string other = "<s/>";
    // Replaces the document, so root and node pointers taken from the first one must not be used
    // after this call.
    EXPECT_EQ(parser.parseBuffer(other.data(), other.size()), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(parser.root->name), "s");

    // The second text is well-formed but declares an entity, and that is enough to refuse it.
    // Empty input is also an error here, whereas XmlCommand::parse ignores it silently.
    const std::string bad[] = {"<r>", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", ""};
    for (const auto& text : bad) {
        XmlFileParser refused;
        EXPECT_EQ(refused.parseBuffer(text.data(), text.size()), -1) << text;
        EXPECT_EQ(refused.document, nullptr);
    }
    XmlFileParser none;
    EXPECT_EQ(none.parseBuffer(nullptr, 0), -1);
}

} // namespace

// The scan works on raw text and counts the "=" signs that stand inside a start tag but outside
// quotes, beginning again at each element. The limit itself is still allowed: two attributes pass
// with limit 2 and exceed limit 1. Because no parse is needed, the unfinished "<a x=1 y=2 z=3" is
// counted too and gives 3 > 2.
TEST(XmlFileParser, ElementsBeyondTheAttributeLimitAreFoundByAScan)
{
    struct Case {
        const char* text;
        size_t limit;
        bool exceeds;
    } cases[] = {
        {"<a x=\"1\" y='2'/>", 2, false},
        {"<a x=\"1\" y='2'/>", 1, true},
        {"<a x=\"a=b=c\" y='=='/>", 2, false},                 // "=" inside values does not count
        {"<a>x=1 y=2 z=3</a>", 1, false},                      // nor in text
        {"<a x=\"1\"><b y=\"2\"/></a><c z=\"3\"/>", 1, false}, // each element on its own
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\"/>", 1, false},
        {"<!-- a=1 b=2 --><a x=\"1\"/>", 1, false},
        {"<a x=\"1\"></a y=\"2\" z=\"3\">", 1, false}, // end tags carry none
        {"<a x=1 y=2 z=3", 2, true},                   // unquoted and unfinished: still counted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.exceeds, XmlFileParser::exceedsAttributeLimit(c.text, std::strlen(c.text), c.limit));
    }
}

TEST(XmlFileParser, ADocumentBeyondTheAttributeLimitIsRefusedBeforeParsing)
{
    core_testing::LogCapture log;
    // The limit is static and shared by all parsers in the process, so the old value is kept and
    // put back for the tests that follow.
    const size_t before = XmlFileParser::attributeLimit();
    XmlFileParser::setAttributeLimit(3);
    XmlFileParser parser;
    const std::string within = "<a w=\"1\" x=\"2\" y=\"3\"/>";
    const std::string beyond = "<a w=\"1\" x=\"2\" y=\"3\" z=\"4\"/>";
    EXPECT_EQ(0, parser.parseBuffer(within.data(), within.size()));
    // The parser still holds the document from the accepted buffer. The refusal must also drop
    // that one, which the check for a null document confirms.
    EXPECT_EQ(-1, parser.parseBuffer(beyond.data(), beyond.size()));
    EXPECT_EQ(nullptr, parser.document);
    XmlFileParser::setAttributeLimit(before);
    EXPECT_NE(std::string::npos, log.text().find("an element carries more than 3 attributes; the document is refused"));
}

// Parse errors may be logged by position and message, but text from the document must not reach
// the log or standard error. libxml2's default error output quotes the offending line, so both
// places are checked.
TEST(XmlFileParser, ParseErrorsAreLoggedAsPositionAndMessageWithoutTheText)
{
    core_testing::LogCapture log;
    // libxml2 must print nothing itself: standard error goes to a file while the documents are parsed.
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(nullptr, captured);
    // Flushed before the switch so that earlier output does not land in the temporary file and
    // spoil the size check. The redirect works on the descriptor, which also catches output
    // written by the library.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(captured), STDERR_FILENO);
    const std::string documents[] = {
        "<login user=\"bob\" password=\"Sekr1t-one\" <broken",
        "<login>\n<password>Sekr1t-two</password>\n<unclosed>",
        "<a>Sekr1t-three &undefined; \x01</a>",
    };
    for (const std::string& text : documents) {
        XmlFileParser parser;
        EXPECT_EQ(-1, parser.parseBuffer(text.data(), text.size())) << text;
    }
    // Flushed again before the descriptor is restored, so that anything still buffered is counted
    // in the captured file.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The position at the end of the file is its size, so 0 means that nothing was printed.
    std::fseek(captured, 0, SEEK_END);
    EXPECT_EQ(0, std::ftell(captured));
    std::fclose(captured);

    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("the document is not well-formed (line 1, column ")) << text;
    EXPECT_NE(std::string::npos, text.find("the document is not well-formed (line 3, column ")) << text;
    for (const char* secret : {"Sekr1t-one", "Sekr1t-two", "Sekr1t-three"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << text;
}
