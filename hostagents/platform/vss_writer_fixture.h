#pragma once
// The VSS writers of the host, as the shadow-copy stand-in reads them: one file per writer under the platform root's
// vss/writers/ (any name ending in ".writer"), read in the order of the file names. Lines are "key=value"; blank
// lines and lines starting with "#" are comments. Writer keys:
//   name=SqlServerWriter              id={writer class id}            instance={writer instance id}
//   usage=userdata|bootable|system|other|undefined (or the number)    source=transacteddb|nontransacteddb|other|undefined
//   restoremethod=<n>   writerrestore=never|ifreplacefails|always|undefined (or the number)   reboot=true|false
//   schema=<n>          exclude=<path>|<spec>|<recursive>[|<alternate>]
//   status=<state> [<failure>]          the writer's state and failure HRESULT in every phase (default 1 0)
//   status.<phase>=<state> [<failure>]  the same in one phase: identify (backup), restore
// "component=<name>" starts a component; the keys after it are the component's:
//   logicalpath=...  caption=...  type=database|filegroup  selectable=true  selectableforrestore=true  notify=true
//   file=<path>|<spec>|<recursive>[|<alternate>]   databasefile=...   logfile=...
//   dependency=<writer id>|<logical path>|<component name>
// Paths are Windows paths as the writer reports them; numbers are decimal or 0x hexadecimal.
#include "hostagents/platform/com.h"
#include "hostagents/platform/guid.h"

#include <map>
#include <string>
#include <vector>

namespace platform {

struct VssFixtureFile {
    std::wstring path;
    std::wstring spec;
    bool recursive = false;
    std::wstring alternateLocation;
};

struct VssFixtureDependency {
    GUID writerId{};
    std::wstring logicalPath;
    std::wstring componentName;
};

struct VssFixtureComponent {
    std::wstring name;
    std::wstring logicalPath;
    std::wstring caption;
    int32_t type = 1;
    bool selectable = false;
    bool selectableForRestore = false;
    bool notifyOnBackupComplete = false;
    std::vector<VssFixtureFile> files;
    std::vector<VssFixtureFile> databaseFiles;
    std::vector<VssFixtureFile> logFiles;
    std::vector<VssFixtureDependency> dependencies;
};

struct VssFixtureStatus {
    int32_t state = 1;
    HRESULT failure = S_OK;
};

struct VssFixtureWriter {
    std::wstring name;
    GUID writerId{};
    GUID instanceId{};
    int32_t usage = 3;
    int32_t source = 3;
    int32_t restoreMethod = 0;
    int32_t writerRestore = 0;
    bool rebootRequired = false;
    uint32_t backupSchema = 0;
    std::vector<VssFixtureFile> excludeFiles;
    std::vector<VssFixtureComponent> components;
    VssFixtureStatus status;
    std::map<std::string, VssFixtureStatus> statusByPhase;

    // The status in that phase: its own line, else the writer's status line.
    VssFixtureStatus statusIn(const std::string& phase) const;
};

// Parses one writer file; false with a message naming the line for text that does not fit the format.
bool parseVssWriterFixture(const std::string& text, VssFixtureWriter& writer, std::string& error);

// Reads every writer file of vss/writers/ in the order of the file names; no folder means no writers. False with a
// message when a file cannot be read or parsed.
bool readVssWriterFixtures(std::vector<VssFixtureWriter>& writers, std::string& error);

} // namespace platform
