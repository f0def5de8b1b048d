// Option lists of requests ("key#value|key#value", "|" inside an entry doubled): setting or removing one key keeps
// every other entry and reads back through the same splitting; lookups agree with a plain reading of the entries.
// Input: the list, NUL, the key, NUL, the new value.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/common/option_list.h"
#include "rux/common/utils/string_utils.h"

#include <string>
#include <strings.h>
#include <vector>

namespace {

std::vector<std::string> entriesOf(const std::string& list)
{
    std::vector<std::string> entries;
    splitByChar(list, '|', entries);
    return entries;
}

// The entry's name as written matches the key in any letter case.
bool namedBy(const std::string& entry, const std::string& key)
{
    size_t hash = entry.find('#');
    return hash != std::string::npos && hash == key.size() && ::strncasecmp(entry.c_str(), key.c_str(), hash) == 0;
}

// The value of the first entry whose blank-trimmed name is exactly the key.
bool referenceLookup(const std::vector<std::string>& entries, const std::string& key, std::string& value)
{
    if (key.empty())
        return false;
    for (const auto& entry : entries) {
        size_t hash = entry.find('#');
        if (hash != std::string::npos && trimSpace(entry.substr(0, hash)) == key) {
            value = entry.substr(hash + 1);
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string list = fuzz::nextField(input, position);
    const std::string key = fuzz::nextField(input, position);
    const std::string value = fuzz::nextField(input, position);

    const std::vector<std::string> before = entriesOf(list);
    std::string found, expected;
    bool has = getOptionValue(list, key, found);
    fuzz::require(has == referenceLookup(before, key, expected) && (!has || found == expected),
                  "a lookup finds the first entry of that name");

    std::vector<std::string> wanted;
    bool named = false;
    for (const auto& entry : before) {
        if (namedBy(entry, key)) {
            named = true;
            if (!value.empty())
                wanted.push_back(entry.substr(0, key.size()) + "#" + value);
        } else if (!entry.empty()) {
            wanted.push_back(entry);
        }
    }
    std::string changed = list;
    bool set = setOptionValue(changed, key, value);
    fuzz::require(set == named, "a key is set exactly when the list names it");
    if (!set) {
        fuzz::require(changed == list, "a list without the key stays unchanged");
        return 0;
    }
    fuzz::require(entriesOf(changed) == wanted, "the rebuilt list reads back as meant");
    return 0;
}
