#pragma once
// The text form of a GUID: 36 lower-case hexadecimal characters and four hyphens, without braces.
#include "hostagents/platform/guid.h"

#include <string>

std::string guidToString(const GUID& guid);

// Reads the text form, with or without braces (one brace on either side is dropped on its own); the all-zero GUID
// when the text is not a GUID. Hexadecimal digits of either case are accepted.
GUID stringToGuid(const std::string& text);
