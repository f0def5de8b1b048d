/*
 * Formats a 16-byte id as brace-enclosed GUID text, reversing the bytes of the first three groups,
 * which are stored little-endian.
 */
#include "hostagents/zurozira/disk/storage_object.h"

#include <cstdio>

std::string registryGuidText(const VdsObjectId& id)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id[3],
                  id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                  id[15]);
    return text;
}
