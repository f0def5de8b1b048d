#pragma once
// The copy engine's options, one set per process: what the command line, the parameters file and the lists on
// standard input said, and the working settings derived from them. Filled once by load() before any engine thread
// starts; afterwards read without locks, except the verify-failure set, which has a lock of its own.
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/velmor/src/index_entry_writer.h"
#include "hostagents/velmor/src/velmor_statistics.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IndexFileIo;
class ListingIndex;
class VolumeMap;
namespace boost::program_options {
class options_description;
class variables_map;
} // namespace boost::program_options

class VelmorOptions {
public:
    // Created on first use, under a process-wide lock.
    static VelmorOptions* instance();
    // Frees the options; the next instance() creates them afresh.
    static void release();
    ~VelmorOptions();

    // Parses and checks everything, then derives the settings: 0 to run the job, else the exit code. Throws a
    // ShutdownException (46) for a start or prune path that cannot be remapped and std::runtime_error for an
    // invalid escape in the volume map.
    int load(int argc, char** argv);
    // Reads the lists on standard input when asked, parses the arguments and applies the syntactic checks: 0, 41
    // or 42.
    int parseCommandLine(int argc, char** argv, boost::program_options::variables_map& values);
    // The options of an XML parameters file (root "velmor": attributes, then child elements), stored into values
    // where the command line did not set them. Throws on an unreadable or malformed file and on unknown options.
    void readParamsFile(const std::string& fileName, const boost::program_options::options_description& table,
                        boost::program_options::variables_map& values);
    // A start or prune path ("Start" or "Prune") as the mounted namespace has it, in a bdd job with a volume map.
    std::wstring remapPath(const char* kind, const std::wstring& path);
    std::shared_ptr<VolumeMap> getVolumeMap() const { return volumeMap; }

    void addVerifyFailure(const std::wstring& path);
    void removeVerifyFailure(const std::wstring& path);
    void loadVerifyFailures();
    void saveVerifyFailures();
    std::set<std::wstring> verifyFailureSet();

    bool matchesExcludePattern(const std::wstring& name) const;
    bool matchesIncludePattern(const std::wstring& name) const;
    // Whether a path lies where this job reads: below a mount point of the volume map, else below the snapshot
    // path of a snapshot job, else below the source path.
    bool isPathInVolumeMap(const std::wstring& path) const;
    // Runs the job without the change-tracking data, for the reason given (kept beside the flag for the log).
    void setIgnoreCbt(const std::string& reason);

    // Where the lists of --read-stdin come from; standard input unless a test sets another stream.
    std::istream* standardInput;

    bool trace = false;
    bool debug = false;
    bool quiet = false;

    std::vector<std::wstring> excludePatterns;
    std::vector<std::wstring> includePatterns;
    std::vector<std::string> specifiedFiles;
    std::vector<std::string> openFiles;
    std::vector<std::wstring> startPaths;
    std::vector<std::wstring> prunePaths;
    FileSet fileSet;

    std::wstring snapshotPath;
    bool snapshotJob = false;
    std::wstring sourcePath;
    std::wstring targetPath;
    std::wstring dataDirectory;

    std::string userName;
    std::string password;
    std::string aclDomain;
    std::string changeListFile;
    std::string rootPath;
    std::string indexFile;
    std::string filerPath;
    std::string bitmapDirectory;
    std::string augmentBitmapFile;
    std::string ignoredErrorFile;
    std::string volumeMapFile;
    std::string copyBlocks;
    std::string rctIds;
    std::string jobName;
    std::string talvoroDirectory;
    // The volume («\\?\Volume{...}\») that the target must lie on, when given: the staging volume that the
    // syncer mounted at the target.
    std::string targetVolume;
    std::string ignoreCbtReason;

    int32_t reportProgress = 0;
    uint32_t sleepSeconds = 0;
    uint64_t sparseThreshold = 0;
    uint64_t directIoThreshold = 0;
    uint32_t threadCount = 0;
    uint32_t scanThreads = 0;
    uint32_t statThreads = 0;
    uint32_t ioThreads = 0;
    uint64_t chunkSize = 0;
    uint64_t minSplitSize = 0;
    uint64_t maxIndexFileSize = 0;
    int64_t lastBackupDate = 0;
    int64_t previousSnapshotTime = 0;
    uint64_t ignoredErrorThreshold = 0;
    int copyStrategy = 0; // 0 simple, 1 threadpool

    bool force = false;
    bool restore = false;
    bool disableStatCache = false;
    bool skipNtfsDedup = false;
    bool lowSplash = false;
    bool verify = false;
    bool ignoreCbt = false;
    bool dumpOnException = false;
    bool disableThreading = false;
    bool forceFullIndex = false;
    bool fullBackup = false;
    bool failOnMissingStartPath = false;
    bool bufferedBlockCopy = false;
    bool zeroCopyTarget = false;
    bool cifs = false;
    bool chmod777 = false;
    bool gpfs = false;
    bool blockDeviceCopy = false;
    bool failOnFileError = false;
    bool simulateEofRead = false;
    bool allowMissingFiles = false;
    bool bdd = false;
    bool disableTargetWriteCheck = false;
    bool forceExceptionSourceRead = false;
    bool forceExceptionTargetRead = false;
    bool forceExceptionTargetWrite = false;
    bool ignoreOpenFiles = false;
    bool rctGiven = false;
    // Set by the job driver while it runs.
    bool fullScan = false;
    bool deleteOnlyPass = false;

    std::shared_ptr<VolumeMap> volumeMap;
    // The index file's writer when --indexfile was given; the job's start and end drive it.
    std::shared_ptr<IndexFileIo> indexWriter;
    // Where the work items add their entries: the same writer, or null when the job writes no index file.
    std::shared_ptr<IndexEntryWriter> indexEntries;
    // The target's listings as the previous job left them and as this one finds them; null for a block copy.
    std::shared_ptr<ListingIndex> listingIndex;
    VelmorStatistics statistics;

private:
    VelmorOptions();
    // The values of the options into the record (after the checks).
    void applyValues(const boost::program_options::variables_map& values);
    // Steps of load after the command line: 0 or the exit code.
    int derive(const boost::program_options::variables_map& values);
    int addStartAndPrunePaths();
    std::string verifyFailureFile() const;

    std::mutex verifyFailuresLock_;
    std::set<std::wstring> verifyFailures_;
};

// "0 KiB" below 1 MiB, whole MiB below 1 GiB, GiB with two decimals from there on.
std::string formatByteSize(uint64_t bytes);
