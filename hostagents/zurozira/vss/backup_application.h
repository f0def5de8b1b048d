#pragma once
// What the VSS requestor's backup road reads and trims of one of the job's applications: the caller fills it from
// its application model and takes the trimmed disks, components and volumes back from it.
#include <string>
#include <vector>

// One disk of a virtual machine: its file, the files of its parent disks (a differencing chain) and whether the
// machine boots from it.
struct BackupVirtualDisk {
    std::string path;
    std::vector<std::string> parentPaths;
    bool bootDisk = false;
};

// A physical component's file set: a folder and a file specification in it.
struct BackupFileSet {
    std::string path;
    std::string spec;
};

struct BackupLogicalComponent {
    std::vector<BackupFileSet> physicalComponents;
};

struct BackupApplication {
    std::string name;
    std::string type;         // for a VSS application the writer's name; "FileSystem", "SystemState", "SqlInstance" ...
    std::string friendlyType; // "Exchange" for either Exchange writer's databases
    std::string path;         // for a Hyper-V application the virtual machine's id; for a file system its path
    std::string fullPath;
    std::string otherCredential; // "yes": only a Hyper-V machine's boot disk is wanted
    bool mapped = false;
    bool componentsAssigned = false; // set when a writer's components were handed to it for a restore
    std::vector<BackupVirtualDisk> disks;
    std::vector<BackupLogicalComponent> logicalComponents;
    std::vector<std::string> volumes;
    std::vector<std::string> subComponentNames; // the volumes a file-system application was snapshotted on
};
