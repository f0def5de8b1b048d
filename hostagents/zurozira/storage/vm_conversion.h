#pragma once
// Prepares a protected host for conversion into a virtual machine: migrates the appliance's disks onto local disks
// when mapping information is given, describes the host in "conversion.xml" in the job's folder below tmpdata and
// runs the installation's conversion script on it. Runs on the storage-management service thread and blocks it
// while the script runs (up to ten days).
//
// The job name becomes a folder name, so only a plain name is used; the document may hold credentials in its
// opaque options, so it is written 0600 and logged with them masked. Nothing is undone on failure.
#include <optional>
#include <string>
#include <vector>

class SessionContext;
class XmlCommand;

class VmConversion {
public:
    static constexpr int kMigrationFailed = 5906;
    static constexpr int kNoBootDisk = 5595;
    static constexpr int kCannotOpenConfiguration = 5313;
    static constexpr int kCannotWriteConfiguration = 5192;
    static constexpr int kScriptTimedOut = 5907;
    static constexpr int kScriptNotStarted = 5908;
    static constexpr int kScriptFailed = 5591;
    static constexpr int kScriptTimeLimitSeconds = 864000;
    static constexpr int kCleanupTimeLimitSeconds = 1800;

    explicit VmConversion(SessionContext* session);
    virtual ~VmConversion() = default;

    // 0 or one of the codes above.
    int convert2Vm(const std::string& mountMap, const std::string& targetPlatform, const std::string& sourceType,
                   const std::string& applianceIp, const std::string& reposBaseUrl, const std::string& opaqueOptions,
                   const std::string& vmInformation);

    // After a conversion, on the converted host: removes C:\RMsetup and repairs the Oracle configuration. Always 0;
    // failures are only logged.
    int cleanUp();

    // The number of the first disk, in name order, under the first boot vol of the mount map that lies on a disk
    // named \\.\PHYSICALDRIVE<n>; none when no boot vol gives one.
    static std::optional<unsigned> findBootDiskIndex(const std::string& mountMap);

    // Runs the script with the arguments: 0 (exit code 0), -1 (not started), -2 (failed) or -4 (timed out); the
    // script's output in message.
    static int runSystemStateConversion(const std::string& script, const std::vector<std::string>& arguments,
                                        std::string& message, int timeLimitSeconds = kScriptTimeLimitSeconds);

protected:
    // The data-disk migration; the number of failed copies. Tests put one of their own in its place.
    virtual int migrateDisks(const std::string& targetPlatform, const std::string& sourceType, XmlCommand* mountMap,
                             XmlCommand* mappingInformation);

    int scriptTimeLimitSeconds_ = kScriptTimeLimitSeconds;

private:
    SessionContext* session_;
};
