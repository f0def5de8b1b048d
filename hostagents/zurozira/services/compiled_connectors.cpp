#include "hostagents/zurozira/services/compiled_connectors.h"

#include <ace/Service_Config.h>

#include <mutex>

namespace {

// The table is set once at start-up, before the manager reads it; the lock covers a test that sets it again.
std::mutex tableMutex;
ACE_Static_Svc_Descriptor* table = nullptr;
size_t tableSize = 0;
std::vector<bool> inserted;

} // namespace

void setCompiledConnectors(ACE_Static_Svc_Descriptor* descriptors, size_t count)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    // The configurator keeps what was inserted for the process's life: the same table again changes nothing.
    if (descriptors == table)
        return;
    table = descriptors;
    tableSize = descriptors ? count : 0;
    inserted.assign(tableSize, false);
}

std::vector<std::string> compiledConnectorNames()
{
    std::lock_guard<std::mutex> lock(tableMutex);
    std::vector<std::string> names;
    for (size_t i = 0; i < tableSize; ++i)
        names.push_back(table[i].name_);
    return names;
}

bool insertCompiledConnector(const std::string& serviceName)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    for (size_t i = 0; i < tableSize; ++i) {
        if (serviceName != table[i].name_)
            continue;
        if (!inserted[i]) {
            ACE_Service_Config::insert(&table[i]);
            inserted[i] = true;
        }
        return true;
    }
    return false;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line of a connector file: blank, a comment, or a static directive for a compiled-in name with an optional
// quoted parameter text and an optional trailing comment.
bool acceptedLine(const std::string& line)
{
    size_t at = 0;
    auto skipBlanks = [&] {
        while (at < line.size() && isBlank(line[at]))
            ++at;
    };
    auto word = [&] {
        size_t start = at;
        while (at < line.size() && !isBlank(line[at]) && line[at] != '"' && line[at] != '#')
            ++at;
        return line.substr(start, at - start);
    };
    skipBlanks();
    if (at == line.size() || line[at] == '#')
        return true;
    if (word() != "static")
        return false;
    skipBlanks();
    const std::vector<std::string> names = compiledConnectorNames();
    std::string name = word();
    bool known = false;
    for (const std::string& candidate : names)
        known = known || candidate == name;
    if (!known)
        return false;
    skipBlanks();
    if (at < line.size() && line[at] == '"') {
        size_t close = line.find('"', at + 1);
        if (close == std::string::npos)
            return false;
        at = close + 1;
        skipBlanks();
    }
    return at == line.size() || line[at] == '#';
}

} // namespace

bool onlyCompiledConnectorDirectives(const std::string& text, int& offendingLine)
{
    size_t start = 0;
    int number = 1;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (!acceptedLine(text.substr(start, end - start))) {
            offendingLine = number;
            return false;
        }
        start = end + 1;
        ++number;
    }
    return true;
}
