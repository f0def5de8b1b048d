#include "hostagents/zurozira/common/xml_file_parser.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>

namespace {

std::string fixture(const std::string& name) { return std::string(ZUR_TEST_DATA_DIR) + "/" + name; }

const char* attributeOf(const XmlFileParser& parser, xmlNodePtr node, const char* name) {
  return parser.getAttribute(name, node);
}

TEST(XmlFileParser, ReadsAFileAndFindsTheFirstElementInDocumentOrder) {
  XmlFileParser parser;
  ASSERT_EQ(parser.parseFile(fixture("nested_ports.xml")), 0);
  ASSERT_NE(parser.root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(parser.root->name), "config");

  xmlNodePtr port = parser.findElement("port", parser.root);
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(attributeOf(parser, port, "value"), "1111");
  EXPECT_EQ(attributeOf(parser, port, "empty"), nullptr);  // empty value: no text node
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

TEST(XmlFileParser, RefusesNodesOfAnotherDocument) {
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

TEST(XmlFileParser, ANewParserAnswersNull) {
  XmlFileParser parser;
  EXPECT_EQ(parser.document, nullptr);
  EXPECT_EQ(parser.root, nullptr);
  EXPECT_EQ(parser.findElement("port", nullptr), nullptr);
}

TEST(XmlFileParser, FilesThatDoNotParseGiveMinusOneAndTheMessage) {
  const char* files[] = {"empty.xml", "declaration_only.xml", "unclosed.xml", "entity_expansion.xml",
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

TEST(XmlFileParser, BufferParsingFollowsTheSameRules) {
  const std::string good = "<r a=\"1\"><c/></r>";
  XmlFileParser parser;
  EXPECT_EQ(parser.parseBuffer(good.data(), good.size()), 0);
  EXPECT_STREQ(attributeOf(parser, parser.root, "a"), "1");
  // A second read releases the first document.
  const std::string other = "<s/>";
  EXPECT_EQ(parser.parseBuffer(other.data(), other.size()), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(parser.root->name), "s");

  const std::string bad[] = {"<r>", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", ""};
  for (const auto& text : bad) {
    XmlFileParser refused;
    EXPECT_EQ(refused.parseBuffer(text.data(), text.size()), -1) << text;
    EXPECT_EQ(refused.document, nullptr);
  }
  XmlFileParser none;
  EXPECT_EQ(none.parseBuffer(nullptr, 0), -1);
}

}  // namespace
