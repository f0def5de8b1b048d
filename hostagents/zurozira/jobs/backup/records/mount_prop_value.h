#pragma once
// How NAS mount properties read their values: a flag is true exactly for "true"; a number is the signed decimal
// 64-bit value at the start of the text (white space skipped, an optional sign, reading stops at the first other
// character), 0 when the text holds none and the nearest limit when it is out of range.
//
// Values end up in a mount option text, where "," separates options and a control character ends the text for the
// tools that read it: a text value may hold neither (else one property could add options of its own), the opaque
// options, which are a whole option text, no control character, and an unsigned field no negative number.
#include <cstdint>
#include <string>

bool mountPropFlag(const std::string& value);
int64_t mountPropNumber(const std::string& value);
bool mountPropTextAcceptable(const std::string& value, bool wholeOptionText);
