#pragma once
// The query catalog: each Oracle query the agent runs has a key, and the key names the SQL script of the
// installation's script folder that answers it.
#include <cstddef>
#include <cstdint>
#include <string>

// The script file (a bare name, placed in the script folder by the runner) of a query key: 0 and the name, or -1
// with `file` untouched when the key is not in the catalog. Keys are compared exactly, letter case included.
int32_t getOracleScriptFile(const std::string& key, std::string& file);

// The catalog's pairs, in its order, for those that list or check it.
struct OracleScriptEntry {
    const char* key;
    const char* file;
};
const OracleScriptEntry* oracleScriptCatalog(size_t& count);
