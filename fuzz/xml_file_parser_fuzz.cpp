// Documents the agent did not write (metadata files of other programs, documents of the appliance) as the file
// parser reads them; every element found can be read into an XmlCommand.
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_xml.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/common/xml_file_parser.h"

#include <libxml/tree.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initQuietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    XmlFileParser parser;
    int rc = parser.parseBuffer(reinterpret_cast<const char*>(data), size);
    fuzz::require(rc == 0 || rc == -1 || rc == -2, "a parse result is one of the documented ones");
    if (rc != 0) {
        fuzz::require(parser.root == nullptr, "a failed parse holds no root");
        return 0;
    }
    fuzz::require(parser.root != nullptr && parser.owns(parser.root), "a parsed document has its root");
    // Every element named as the root, and a few names requests use, found and read as a request element.
    const std::string rootName = reinterpret_cast<const char*>(parser.root->name);
    for (const char* name : {rootName.c_str(), "volume", "disk", "file"}) {
        xmlNode* found = parser.findElement(name, parser.root);
        for (int n = 0; found != nullptr && n < 16; ++n) {
            fuzz::require(parser.owns(found), "a found element belongs to the document");
            (void)parser.getAttribute("name", found);
            XmlCommand element;
            element.readNode(parser, found);
            (void)element.serialize();
            found = parser.findElement(name, found->next);
        }
    }
    // A second document replaces the first.
    fuzz::require(parser.parseBuffer("<a/>", 4) == 0 && parser.owns(parser.root), "a parser can be reused");
    return 0;
}
