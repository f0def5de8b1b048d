/*
 * Computes the WMI classes of the SQL Server instances as class file text, chosen by the namespace
 * asked for. A request goes through computeClasses, which reads the instance files afresh, keeps
 * those that can be shown as services and hands them to the builder of that namespace's class.
 * sqlServerWmiClasses then compares the result with the last one for the namespace and gives back
 * the earlier object when nothing changed, so callers can tell a change by the pointer. SqlService
 * and Win32_Service take service names and paths from the same helpers, so their rows match.
 */
#include "hostagents/platform/sql_server_wmi.h"

#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"
#include "rux/common/utils/string_utils.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
namespace {

// Compared without regard to case; the major version's digits follow directly after it.
const std::wstring kManagementPrefix = std::wstring(kSqlServerNamespace) + L"\\computermanagement";

struct ServedInstance {
    SqlServerInstance instance;
    uint16_t major = 0;
};

// The instances that run as a service: those with an executable and a readable version.
std::vector<ServedInstance> servedInstances()
{
    std::vector<ServedInstance> served;
    for (const std::string& name : listSqlServerInstances()) {
        ServedInstance entry;
        std::string error;
        uint16_t parts[4];
        // An instance that fails any of these tests is passed over silently, so one bad file does
        // not hide the others.
        if (!readSqlServerInstance(name, entry.instance, error) || entry.instance.binary.empty() ||
            !sqlServerProductVersion(entry.instance, parts))
            continue;
        // Only the first number matters here: 15.0.2000.5 gives 15.
        entry.major = parts[0];
        served.push_back(std::move(entry));
    }
    return served;
}

std::wstring sqlLiteral(const std::string& text) { return classFileLiteral(fromUtf8(text)); }

std::string serviceName(const SqlServerInstance& instance)
{
    return instance.name == "MSSQLSERVER" ? instance.name : "MSSQL$" + instance.name;
}

// Only the path is quoted, as it may hold spaces; the instance name follows as an argument, as in
// "C:\SQL\sqlservr.exe" -sPROD.
std::string binaryPath(const SqlServerInstance& instance) { return "\"" + instance.binary + "\" -s" + instance.name; }

// The major version a ComputerManagement<major> namespace names; none for another namespace.
bool managementMajor(const std::wstring& nameSpace, uint16_t& major)
{
    // The "<=" also refuses the bare prefix, so digits is never empty below; stoul would throw on
    // empty text.
    if (nameSpace.size() <= kManagementPrefix.size() ||
        !equalsNoCase(nameSpace.substr(0, kManagementPrefix.size()), kManagementPrefix))
        return false;
    const std::wstring digits = nameSpace.substr(kManagementPrefix.size());
    // Five digits at most keep stoul in range, and the test after it refuses 65536 to 99999. A
    // deeper namespace such as "ComputerManagement15\x" fails on its backslash.
    if (digits.size() > 5 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    const unsigned long value = std::stoul(digits);
    if (value > 0xFFFF)
        return false;
    major = static_cast<uint16_t>(value);
    return true;
}

void namespaceClass(const std::vector<ServedInstance>& served, ComputedWmiClasses& classes)
{
    // The set drops repeats, since Name is the key: two instances of version 15 and one of 14 give
    // ComputerManagement14 and ComputerManagement15, once each.
    std::set<uint16_t> majors;
    for (const ServedInstance& entry : served)
        majors.insert(entry.major);
    std::wstring text = L"class __NAMESPACE\nproperty Name string key\n";
    for (uint16_t major : majors)
        text += L"instance\n  Name = \"ComputerManagement" + std::to_wstring(major) + L"\"\n";
    classes.emplace_back("(sqlserver) __NAMESPACE", text);
}

void sqlServiceClass(const std::vector<ServedInstance>& served, uint16_t major, ComputedWmiClasses& classes)
{
    std::wstring text = L"class SqlService\n"
                        L"property ServiceName string key\n"
                        L"property SQLServiceType uint32 key\n"
                        L"property BinaryPath string\n"
                        L"property State uint32\n"
                        L"property StartName string\n";
    for (const ServedInstance& entry : served) {
        if (entry.major != major)
            continue;
        // Any state other than "Running", in whatever case, counts as stopped here, while
        // Win32_Service shows the state's own text. The leading "::" picks the global function.
        const bool running = ::equalsNoCase(entry.instance.serviceState, "Running");
        text += L"instance\n  ServiceName = " + sqlLiteral(serviceName(entry.instance)) +
                L"\n  SQLServiceType = 1\n  BinaryPath = " + sqlLiteral(binaryPath(entry.instance)) + L"\n  State = " +
                (running ? L"4" : L"1") + L"\n";
        // Left out when empty, so the property has no value rather than an empty one.
        if (!entry.instance.serviceAccount.empty())
            text += L"  StartName = " + sqlLiteral(entry.instance.serviceAccount) + L"\n";
    }
    classes.emplace_back("(sqlserver) SqlService", text);
}

void serviceClass(const std::vector<ServedInstance>& served, bool writer, const std::string& writerState,
                  ComputedWmiClasses& classes)
{
    std::wstring text = L"class Win32_Service\n"
                        L"property Name string key\n"
                        L"property DisplayName string\n"
                        L"property PathName string\n"
                        L"property State string\n";
    // Instances and the writer service go through one helper, so their rows have the same
    // properties.
    auto add = [&](const std::string& name, const std::string& display, const std::string& path,
                   const std::string& state) {
        text += L"instance\n  Name = " + sqlLiteral(name) + L"\n  DisplayName = " + sqlLiteral(display) +
                L"\n  PathName = " + sqlLiteral(path) + L"\n  State = " + sqlLiteral(state) + L"\n";
    };
    for (const ServedInstance& entry : served)
        add(serviceName(entry.instance), "SQL Server (" + entry.instance.name + ")", binaryPath(entry.instance),
            entry.instance.serviceState);
    if (writer)
        add("SQLWriter", "SQL Server VSS Writer",
            "\"C:\\Program Files\\Microsoft SQL Server\\90\\Shared\\sqlwriter.exe\"", writerState);
    classes.emplace_back("(sqlserver) Win32_Service", text);
}

ComputedWmiClasses computeClasses(const std::wstring& nameSpace)
{
    ComputedWmiClasses classes;
    uint16_t major = 0;
    const bool cimv2 = equalsNoCase(nameSpace, L"root\\cimv2");
    const bool root = equalsNoCase(nameSpace, kSqlServerNamespace);
    const bool management = managementMajor(nameSpace, major);
    // Tested before any file is read, so a namespace without SQL Server classes costs no disk
    // access.
    if (!cimv2 && !root && !management)
        return classes;
    std::vector<ServedInstance> served = servedInstances();
    // Without a served instance the class itself is left out, not just its rows, and
    // hasSqlServerWmiClasses then gives false.
    if (root && !served.empty())
        namespaceClass(served, classes);
    if (management) {
        // Looks only for a first instance of this version. sqlServiceClass walks the whole list
        // itself, so going on after a match would add the class again.
        for (const ServedInstance& entry : served)
            if (entry.major == major) {
                sqlServiceClass(served, major, classes);
                break;
            }
    }
    if (cimv2) {
        std::string writerState;
        const bool writer = readSqlWriterState(writerState);
        // Either one is enough: a host with writer.conf but no served instance still shows the
        // writer service.
        if (writer || !served.empty())
            serviceClass(served, writer, writerState, classes);
    }
    return classes;
}

} // namespace

// The pointer is never null, because the first request for a namespace stores an object even when
// it holds no classes.
bool hasSqlServerWmiClasses(const std::wstring& nameSpace) { return !sqlServerWmiClasses(nameSpace)->empty(); }

std::shared_ptr<const ComputedWmiClasses> sqlServerWmiClasses(const std::wstring& nameSpace)
{
    static std::mutex mutex;
    static std::map<std::wstring, std::shared_ptr<const ComputedWmiClasses>> last;
    // Computed before the lock is taken, so that reading files does not hold up other threads.
    ComputedWmiClasses classes = computeClasses(nameSpace);
    std::lock_guard<std::mutex> lock(mutex);
    // The key is in lower case, so different spellings of a namespace share one entry.
    std::shared_ptr<const ComputedWmiClasses>& kept = last[lowerAscii(nameSpace)];
    // A changed result gets a new object and the old one is not altered, so a caller still holding
    // it can go on reading it without the lock.
    if (!kept || *kept != classes)
        kept = std::make_shared<const ComputedWmiClasses>(std::move(classes));
    return kept;
}

} // namespace platform
