#include "hostagents/zurozira/services/compiled_connectors.h"

#include "hostagents/zurozira/services/generic_service_provider.h"
#include "hostagents/zurozira/services/pending_service_providers.h"
#include "hostagents/zurozira/services/rct_service_provider.h"
#include "hostagents/zurozira/services/vss_service_provider.h"

#include <ace/Service_Config.h>

#include <mutex>

namespace {

void deleteProvider(void* object) { delete static_cast<ACE_Service_Object*>(object); }

template <typename Provider>
ACE_Service_Object* makeProvider(ACE_Service_Object_Exterminator* deleter)
{
    if (deleter)
        *deleter = &deleteProvider;
    return new Provider;
}

// The repository deletes both the connector and its service record.
constexpr unsigned kDeleteObjectAndRecord = ACE_Service_Type::DELETE_THIS | ACE_Service_Type::DELETE_OBJ;

ACE_Static_Svc_Descriptor descriptors[] = {
    {"OracleProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<OracleServiceProvider>, kDeleteObjectAndRecord,
     1},
    {"VSSProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<VssServiceProvider>, kDeleteObjectAndRecord, 1},
    {"RctProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<RctServiceProvider>, kDeleteObjectAndRecord, 1},
    {"DASProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<DasServiceProvider>, kDeleteObjectAndRecord, 1},
    {"GenericProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<GenericServiceProvider>, kDeleteObjectAndRecord,
     1},
    {"HypervisorMountProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<HypervisorMountServiceProvider>,
     kDeleteObjectAndRecord, 1},
    {"StorageMgmtProvider", ACE_Service_Type::SERVICE_OBJECT, &makeProvider<StorageMgmtServiceProvider>,
     kDeleteObjectAndRecord, 1},
};
constexpr size_t kDescriptorCount = sizeof descriptors / sizeof descriptors[0];

std::mutex insertMutex;
bool inserted[kDescriptorCount] = {};

} // namespace

const std::vector<std::string>& compiledConnectorNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const ACE_Static_Svc_Descriptor& descriptor : descriptors)
            all.push_back(descriptor.name_);
        return all;
    }();
    return names;
}

bool insertCompiledConnector(const std::string& serviceName)
{
    for (size_t i = 0; i < kDescriptorCount; ++i) {
        if (serviceName != descriptors[i].name_)
            continue;
        std::lock_guard<std::mutex> lock(insertMutex);
        if (!inserted[i]) {
            ACE_Service_Config::insert(&descriptors[i]);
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
    const std::vector<std::string>& names = compiledConnectorNames();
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
