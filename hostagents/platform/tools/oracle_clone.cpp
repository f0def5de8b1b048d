// The stand-in of the app-aware mount's clone scripts. The installation's tal_scripts\oracleclone holds
// OracleAppMount.bat, OracleAppMount_tstamp.bat and OracleAppTeardown.bat, "#!" scripts that run this program with
// their own path and their arguments:
//
//   zur-oracle-clone mount <script> <SID> <source SID> "<home>" "<datafile folder>" "<mount point>" <user>
//   zur-oracle-clone mount-tstamp <script> <SID> <source SID> "<home>" "<datafile folder>" "<mount point>"
//                    "<archive-log mount point>" <YYYYMMDDHHMMSS> <user>
//   zur-oracle-clone teardown <script> <SID> "<home>"
//   zur-oracle-clone serve          (the clone's instance, started as its service OracleService<SID>)
//
// A mount reads the user's password as the first line of its standard input: on its command line every process of
// the host would read it.
//
// Every run appends to oracle/clone-record.txt one line with the script's name and its arguments ("[...]" each, as
// given), one line "  <name>=<value>" for each of its variables whose name begins with a
// lower-case letter and holds no upper-case one (the job's settings; the system's own variables are upper case), by
// name, a value whose name holds "pass" as "***", and "  exit=<code>[ <error text>]".
//
// A mount makes the clone as the script would: the database oracle/<SID>.xml (its datafiles the copies in the
// datafile folder, its name the SID, version and log mode those of the source database when it has a file here,
// the user with the password as its sysdba account, "/" allowed), <SID>_oraclehome.ora with the home in tal_scripts,
// the service OracleService<SID> started, and the logs dbrecover_<SID>.txt, nid_<SID>.log and openDBlog_<SID>.txt
// in the script's folder. When oracle/clone-fail holds a line "<SID>[ <error text>]" the open fails: the database
// stays MOUNTED and its service registered but stopped, the text (when there is one) goes to <SID>_errMsg in the
// script's folder, and the run ends with exit code 1; so do a database or service of that name that already exists
// and a datafile folder without copies, before anything is made. The teardown stops and removes the service, the
// database's file and the home file of a clone that this stand-in made (oracle/<SID>.clone marks it); any other
// SID is refused (exit 1) and nothing is touched. When oracle/teardown-fail holds a line "<SID>[ <error text>]" the
// teardown fails as a mount does (exit 1, the text in <SID>_errMsg) and leaves the clone as it is. The copies
// themselves belong to the mount and stay. While the FIFO oracle/clone-hold is there, a mount records "clone held
// [<SID>]" and waits before it does anything until the FIFO was opened for writing and closed; while
// oracle/clone-made-hold is there, a mount that made and opened its clone records "clone made [<SID>]" and waits so
// before it ends; while oracle/teardown-hold is there, a teardown that took its clone down records "teardown done
// [<SID>]" and waits so before it ends. A run ended while it waits records no exit line.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/tools/oracle_stand_in_text.h"
#include "hostagents/platform/tools/stand_in_hold.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using oracle_stand_in_text::recordedText;

constexpr const char* kServicePrefix = "OracleService";

std::string lowerText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string secret(const std::string& value) { return value.empty() ? value : "***"; }

std::string passwordFromInput()
{
    std::string line;
    for (int c; (c = std::getchar()) != EOF && c != '\n';)
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string markerPath(const std::string& sid) { return platform::platformPath("oracle/" + sid + ".clone"); }

void appendToRecord(const std::string& text)
{
    platform::ExclusiveFileLock lock(platform::platformPath("oracle/clone-record.lock"), 0600, 0700);
    std::string record;
    const std::string path = platform::platformPath("oracle/clone-record.txt");
    platform::readWholeFile(path, record);
    if (platform::writeFileHoldingLock(lock, path, record + text, 0600) != 0)
        std::fprintf(stderr, "zur-oracle-clone: cannot write the record\n");
}

// One run of a script: what it was given, recorded with its outcome when it ends.
class ScriptRun {
public:
    ScriptRun(const std::string& script, const std::vector<std::string>& args) : folder_(folderOf(script))
    {
        text_ = recordedText(baseName(script));
        for (const std::string& arg : args)
            text_ += " [" + recordedText(arg) + "]";
        text_ += "\n";
        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text = *entry;
            const size_t equals = text.find('=');
            const std::string name = text.substr(0, equals);
            if (equals == std::string::npos || name.empty() || !std::islower(static_cast<unsigned char>(name[0])) ||
                name != lowerText(name))
                continue;
            const std::string value = text.substr(equals + 1);
            variables[name] = name.find("pass") != std::string::npos ? secret(value) : value;
        }
        for (const auto& [name, value] : variables)
            text_ += "  " + recordedText(name) + "=" + recordedText(value) + "\n";
    }

    const std::string& folder() const { return folder_; }

    // The error text goes to <SID>_errMsg beside the script when the SID can name a file.
    int fail(const std::string& sid, const std::string& error)
    {
        if (!error.empty() && platform::isValidOracleSid(sid))
            platform::writeFileAtomically(folder_ + "/" + sid + "_errMsg", error, 0644);
        std::fprintf(stderr, "%s\n", error.c_str());
        return finish(1, error);
    }

    int finish(int code, const std::string& error = std::string())
    {
        text_ += "  exit=" + std::to_string(code) + (error.empty() ? "" : " " + recordedText(error)) + "\n";
        appendToRecord(text_);
        return code;
    }

private:
    std::string folder_;
    std::string text_;
};

// The error text a failure file (oracle/clone-fail, oracle/teardown-fail) gives the SID: the rest of its line, empty
// for none; nothing when no line names it (compared without case, as Oracle takes SIDs).
std::optional<std::string> scriptedFailure(const std::string& file, const std::string& sid)
{
    std::string text;
    if (!platform::readWholeFile(platform::platformPath("oracle/" + file), text))
        return std::nullopt;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t blank = line.find(' ');
        if (lowerText(line.substr(0, blank)) == lowerText(sid))
            return blank == std::string::npos ? std::string() : line.substr(blank + 1);
    }
    return std::nullopt;
}

// The datafile copies in a folder (regular files only, no link followed), by name. The RMAN stand-in's names
// ("data_D-<db>_I-<dbid>_TS-<space>_FNO-<n>_<key>") give the file's number and tablespace.
std::vector<platform::OracleDatafile> datafileCopies(const std::string& windowsFolder)
{
    std::vector<platform::OracleDatafile> files;
    const std::string folder = platform::hostPath(windowsFolder);
    DIR* directory = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!directory)
        return files;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat st {};
        const std::string name = entry->d_name;
        if (::fstatat(::dirfd(directory), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    static const std::regex copyName(R"(data_D-.*_TS-(.+)_FNO-([0-9]+)_[0-9]+)");
    for (const std::string& name : names) {
        platform::OracleDatafile file;
        std::smatch match;
        file.file = std::to_string(files.size() + 1);
        file.tablespace = "USERS";
        if (std::regex_match(name, match, copyName)) {
            file.tablespace = match[1].str();
            file.file = match[2].str();
        }
        file.path = windowsFolder + "\\" + name;
        files.push_back(file);
    }
    return files;
}

// A number that stands for the clone's new DBID, the same in every run.
std::string cloneDbid(const std::string& sid)
{
    unsigned long hash = 5381;
    for (char c : lowerText(sid))
        hash = (hash * 33 + static_cast<unsigned char>(c)) % 4000000000UL;
    return std::to_string(1000000000UL + hash % 3000000000UL);
}

std::string serviceName(const std::string& sid) { return kServicePrefix + sid; }

int mount(const std::string& script, const std::vector<std::string>& args, bool withRecoveryPoint)
{
    const size_t count = withRecoveryPoint ? 8 : 6; // the user last
    ScriptRun run(script, args);
    if (args.size() != count)
        return run.fail("", "zur-oracle-clone: " + std::to_string(count) + " arguments expected");
    const std::string& sid = args[0];
    const std::string& source = args[1];
    const std::string& home = args[2];
    const std::string& datafileFolder = args[3];
    const std::string& user = args[count - 1];
    const std::string password = passwordFromInput();
    // A slow clone script, as long as a test needs it.
    stand_in_hold::holdWhileAsked("oracle/clone-hold",
                                  [&] { appendToRecord("clone held [" + recordedText(sid) + "]\n"); });
    if (!platform::isValidOracleSid(sid))
        return run.fail("", "zur-oracle-clone: the SID " + sid + " is no Oracle SID");
    ::unlink((run.folder() + "/" + sid + "_errMsg").c_str());
    if (withRecoveryPoint && !std::regex_match(args[6], std::regex("[0-9]{14}")))
        return run.fail(sid, "the recovery time " + args[6] + " is not YYYYMMDDHHMMSS");

    platform::OracleDatabaseLock lock(sid);
    platform::OracleDatabase clone;
    std::string error;
    if (!lock.held())
        return run.fail(sid, "cannot lock the database " + sid);
    const std::vector<std::string> databases = platform::listOracleDatabases();
    if (std::any_of(databases.begin(), databases.end(),
                    [&](const std::string& other) { return lowerText(other) == lowerText(sid); }))
        return run.fail(sid, "ORA-01501: a database named " + sid + " exists on this host");
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    if (manager.openService(serviceName(sid)) == 0)
        return run.fail(sid, "the service " + serviceName(sid) + " exists on this host");
    clone.datafiles = datafileCopies(datafileFolder);
    if (clone.datafiles.empty())
        return run.fail(sid, "no datafile copies in " + datafileFolder);

    std::ostringstream recovery;
    recovery << "Clone " << sid << " of " << source << " from " << datafileFolder << "\n";
    for (const platform::OracleDatafile& file : clone.datafiles)
        recovery << "datafile " << file.file << " (" << file.tablespace << "): " << file.path << "\n";
    if (withRecoveryPoint)
        recovery << "set until time " << args[6] << " from the archive logs of " << args[5]
                 << ": the copies carry no time, nothing applied\n";
    recovery << "Media recovery complete.\n";
    platform::writeFileAtomically(run.folder() + "/dbrecover_" + sid + ".txt", recovery.str(), 0644);

    platform::OracleDatabase original;
    if (platform::isValidOracleSid(source) && platform::readOracleDatabase(source, original, error)) {
        clone.version = original.version;
        clone.logmode = original.logmode;
        clone.compatible = original.compatible;
    }
    clone.sid = sid;
    clone.dbname = sid;
    clone.dbid = cloneDbid(sid);
    clone.osAuthentication = true;
    clone.status = "MOUNTED";
    clone.openmode = "MOUNTED";
    if (!user.empty() && !password.empty())
        clone.users.push_back({user, password, "sysdba"});
    platform::ServiceConfig service;
    service.name = serviceName(sid);
    service.displayName = serviceName(sid);
    service.description = "Oracle instance " + sid + " (stand-in of the clone scripts)";
    service.binaryPath = "\"" + platform::moduleFileName() + "\" serve";
    if (platform::writeOracleDatabase(lock, clone) != 0 ||
        platform::writeFileAtomically(markerPath(sid), "source=" + source + "\nhome=" + home + "\n", 0600) != 0 ||
        platform::writeFileAtomically(folderOf(run.folder()) + "/" + sid + "_oraclehome.ora", home + "\r\n", 0644) != 0)
        return run.fail(sid, "cannot write the clone " + sid);
    if (uint32_t code = manager.createService(service))
        return run.fail(sid, "cannot register " + service.name + " (error " + std::to_string(code) + ")");
    platform::writeFileAtomically(run.folder() + "/nid_" + sid + ".log",
                                  "DBNEWID: database name changed to " + sid + ", new DBID " + clone.dbid + "\n", 0644);

    const std::string openLog = run.folder() + "/openDBlog_" + sid + ".txt";
    if (std::optional<std::string> failure = scriptedFailure("clone-fail", sid)) {
        platform::writeFileAtomically(openLog, "alter database open resetlogs failed: " + *failure + "\n", 0644);
        return run.fail(sid, *failure);
    }
    if (uint32_t code = manager.startService(service.name, {})) {
        const std::string text = service.name + " did not start (error " + std::to_string(code) + ")";
        platform::writeFileAtomically(openLog, text + "\n", 0644);
        return run.fail(sid, text);
    }
    clone.status = "OPEN";
    clone.openmode = "READ WRITE";
    if (platform::writeOracleDatabase(lock, clone) != 0)
        return run.fail(sid, "cannot write the clone " + sid);
    platform::writeFileAtomically(openLog, "Database opened.\n", 0644);
    stand_in_hold::holdWhileAsked("oracle/clone-made-hold",
                                  [&] { appendToRecord("clone made [" + recordedText(sid) + "]\n"); });
    return run.finish(0);
}

int teardown(const std::string& script, const std::vector<std::string>& args)
{
    ScriptRun run(script, args);
    if (args.size() != 2)
        return run.fail("", "zur-oracle-clone: 2 arguments expected");
    const std::string& sid = args[0];
    if (!platform::isValidOracleSid(sid))
        return run.fail("", "zur-oracle-clone: the SID " + sid + " is no Oracle SID");
    platform::OracleDatabaseLock lock(sid);
    if (!lock.held())
        return run.fail("", "cannot lock the database " + sid);
    if (!exists(markerPath(sid)))
        return run.fail("", "no clone " + sid + " was made here; nothing torn down");
    if (std::optional<std::string> failure = scriptedFailure("teardown-fail", sid))
        return run.fail(sid, *failure);
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    platform::ServiceStatus status;
    if (manager.queryServiceStatus(serviceName(sid), status) == 0 && status.currentState != platform::SERVICE_STOPPED)
        manager.controlService(serviceName(sid), platform::SERVICE_CONTROL_STOP, status);
    const uint32_t removed = manager.deleteService(serviceName(sid));
    if (removed != 0 && manager.openService(serviceName(sid)) == 0)
        return run.fail("", "cannot remove " + serviceName(sid) + " (error " + std::to_string(removed) + ")");
    ::unlink(platform::platformPath("oracle/" + sid + ".xml").c_str());
    ::unlink((folderOf(run.folder()) + "/" + sid + "_oraclehome.ora").c_str());
    ::unlink(markerPath(sid).c_str());
    stand_in_hold::holdWhileAsked("oracle/teardown-hold",
                                  [&] { appendToRecord("teardown done [" + recordedText(sid) + "]\n"); });
    return run.finish(0);
}

// ---- The clone's instance as a service --------------------------------------------------------------------------

std::mutex gServiceMutex;
std::condition_variable gServiceStopped;
bool gStopRequested = false;
std::string gServiceName;
std::string gServiceSid;

void reportState(uint32_t state)
{
    platform::ServiceStatus status;
    status.currentState = state;
    if (state == platform::SERVICE_RUNNING)
        status.controlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    platform::serviceControlManager().setServiceStatus(status);
}

// Runs until stopped, or until its database's file has gone (a root taken away leaves no instance behind).
void serviceMain(int, char**)
{
    platform::serviceControlManager().registerServiceCtrlHandler(gServiceName, [](uint32_t control) -> uint32_t {
        if (control != platform::SERVICE_CONTROL_STOP && control != platform::SERVICE_CONTROL_SHUTDOWN)
            return 0;
        // Stopped once the handler returns: the controller may delete the service right after.
        reportState(platform::SERVICE_STOPPED);
        std::lock_guard<std::mutex> hold(gServiceMutex);
        gStopRequested = true;
        gServiceStopped.notify_all();
        return 0;
    });
    reportState(platform::SERVICE_RUNNING);
    const std::string database = platform::platformPath("oracle/" + gServiceSid + ".xml");
    std::unique_lock<std::mutex> hold(gServiceMutex);
    while (!gStopRequested && exists(database))
        gServiceStopped.wait_for(hold, std::chrono::milliseconds(250));
    if (!gStopRequested)
        reportState(platform::SERVICE_STOPPED);
}

int serve()
{
    const char* name = std::getenv(platform::kServiceNameEnvironment);
    const std::string service = name ? name : "";
    if (lowerText(service.substr(0, std::string(kServicePrefix).size())) != lowerText(kServicePrefix)) {
        std::fprintf(stderr, "zur-oracle-clone: serve runs only as an OracleService<SID> service\n");
        return 1;
    }
    gServiceName = service;
    gServiceSid = service.substr(std::string(kServicePrefix).size());
    const uint32_t code = platform::serviceControlManager().startServiceCtrlDispatcher(service, serviceMain);
    if (code != 0) {
        std::fprintf(stderr, "zur-oracle-clone: cannot connect to the service control manager (error %u)\n", code);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const std::string script = argc > 2 ? argv[2] : "";
    const std::vector<std::string> args(argv + std::min(argc, 3), argv + argc);
    if (command == "mount" || command == "mount-tstamp")
        return mount(script, args, command == "mount-tstamp");
    if (command == "teardown")
        return teardown(script, args);
    if (command == "serve")
        return serve();
    std::fprintf(stderr, "usage: zur-oracle-clone mount|mount-tstamp|teardown <script> <argument> ... | serve\n");
    return 2;
}
