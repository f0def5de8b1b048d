#pragma once
// The vssrestore tool: restore or attach SQL Server databases from the command line.
#include <map>
#include <memory>
#include <string>
#include <vector>

class VssApplication;

// The tool's one record: the parsed options and the lists that finding the database's files fills.
struct VssRestoreOptions {
    // Identify and log the database's files, then stop: nothing is copied, attached or restored.
    bool dryRun = false;
    bool recover = false;
    bool readOnly = false;
    bool copyFiles = false;
    bool verbose = false;
    bool sqlAuthentication = false;
    bool attach = false;
    // The part of the application name after its last backslash; the part before it is the database path (an
    // instance path, say), empty when there is none.
    std::string databaseName;
    std::string databasePath;
    // Folders under which the image's volumes are mounted, and files named directly.
    std::vector<std::string> mountPaths;
    std::vector<std::string> files;
    std::string userName;
    std::string password; // never logged
    // The SQL Server writer's metadata document saved at backup time.
    std::string writerMetadataFile;
    std::string sqlInstance;
    // The backup components document saved at backup time.
    std::string backupMetadataFile;
    std::string newName;
    std::string newLocation;
    bool debug = false;
    bool useMetadata = false;

    // The database's files as found on the mounted volumes, where each goes on this host (same order), and as the
    // writer metadata names them.
    std::vector<std::string> sourceFiles;
    std::vector<std::string> targetFiles;
    std::vector<std::string> metadataFiles;
    // Folder named in the writer metadata -> folder on the mounted volumes that holds its files.
    std::map<std::string, std::string> pathMapping;

    // Fills the metadata, source and target lists and the path mapping afresh from the writer metadata. True when
    // every file of the database was found on the mounted volumes.
    bool identifyDataFiles();
    // Appends the mounted-volume path of each metadata file to the source list, stopping at the first one not
    // found (false).
    bool mapSourceFiles(const std::vector<std::string>& metadata);
    // One logical component for the application and, per metadata file, a physical component with its file set,
    // for a database the instance does not know yet.
    void addDatabaseComponents(const std::shared_ptr<VssApplication>& application);

    // The request, one INFO line each, the password never.
    void logOptions() const;
    // The name the database gets on the instance: the new name when one is given.
    const std::string& targetName() const { return newName.empty() ? databaseName : newName; }
};

// argv[0] is "vssrestore" (long options only, in the Unix style: "--name value" or "--name=value", an unambiguous
// beginning of a name for the name). 0 when the options are complete; otherwise 1 after the usage text on standard
// error (also for --help).
int parseVssRestoreOptions(VssRestoreOptions& options, int argc, char** argv);
// Runs the restore or attach (vss_restore_command.h); its exit code.
int runVssRestore(VssRestoreOptions& options);
