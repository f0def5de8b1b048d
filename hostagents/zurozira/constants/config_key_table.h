#pragma once
// The connector.conf keys: identifier, name as written in the file, default as text. Built once, never changed.
#include <cstddef>

struct ConfigKey {
    int id;
    const char* name;
    const char* defaultValue;
};

// Number of rows (identifiers 0 to 69; there is no key 48).
constexpr size_t kConfigKeyCount = 70;

// All rows in identifier order.
const ConfigKey* configKeys();
// The row with this identifier, or nullptr for an identifier without a row.
const ConfigKey* findConfigKey(int id);
// The row whose name equals name with ASCII letters compared without regard to case (not trimmed), or nullptr.
const ConfigKey* findConfigKeyByName(const char* name);
