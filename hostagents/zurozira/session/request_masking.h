#pragma once
// The form of a request that may be written to the log: every secret replaced by as many "*" as it has bytes.
// A secret is the value of any attribute or element whose name says it holds one (password, passwd, pwd, secret,
// key, credential, in any letter case), the value of any option-list entry ("k#v|...") whose key says so, and, in
// a NAS export request, every "uuid". Masking works on the parsed request, so no quoting or spacing lets a secret
// through; text that does not parse is masked by a scan of its attribute-like and option-like parts.
#include "hostagents/zurozira/common/secret_names.h"

#include <string>
#include <string_view>

class XmlCommand;

// The log form of a request text (leading and trailing white space removed first).
std::string maskRequestForLog(const std::string& request);
// The same for a request parsed already (`parsed` from the text; not changed): the text is not parsed again.
std::string maskRequestForLog(const XmlCommand& parsed, const std::string& request);

// The same secrets found in the text itself, each byte replaced where it stands: the result has the text's length
// and every other byte in its place, XML or not (name="value" and name='value' pairs, the text of secret elements,
// option entries).
std::string maskSecretsKeepingLength(const std::string& text);

// An option list with the values of its secret keys masked; entries and separators unchanged.
std::string maskOptionList(const std::string& list);

// A copy in which, for every start marker, the characters after it up to the next end marker (to the end of the
// text when there is none, or when the end marker is empty) become "*"; the search goes on at that end marker.
std::string maskBetween(const std::string& text, const std::string& startMarker, const std::string& endMarker);
