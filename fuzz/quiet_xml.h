#pragma once
// libxml2 as the XML targets need it: initialised once, and its messages about bad input silenced, since on every
// input they would drown the fuzzer's own report.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace fuzz {

inline void ignoreXmlMessage(void*, const char*, ...) {}

inline void initQuietXml()
{
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, ignoreXmlMessage);
}

} // namespace fuzz
