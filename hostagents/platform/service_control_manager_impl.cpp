/*
 * Keeps the service database as small text files in one folder, and lets controllers and service
 * processes talk through them. Each service has a registration, a status file that its process
 * rewrites, and a control file that exists while a request waits for its handler. A start launches
 * a detached process and polls the status file until that process reports its own id; a control is
 * written to the control file, and the service's dispatcher loop answers it by removing the file.
 * Changes to registrations happen under a lock on the folder, while the waits run without it,
 * because a service reporting its stop takes that lock too. Whoever notices that a service has
 * stopped, the service itself or a controller that finds its process gone, also finishes a
 * deletion that was waiting for it.
 */
#include "hostagents/platform/service_control_manager_impl.h"

#include "hostagents/platform/command_line.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/child_guard.h"
#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/process_identity.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; startService filters it into the
// environment of the new process.
extern char** environ;

namespace platform {

namespace {

// Null selects the file-backed manager. Atomic because one thread may install a replacement while
// another looks the manager up.
std::atomic<ServiceControlManager*> gScmReplacement{nullptr};

// The step of both polling loops, the controller's waits and the dispatcher's look for a control,
// so each side notices the other's change after roughly this delay.
constexpr unsigned kPollMs = 20;

// Folds ASCII letters only, whatever the locale, and leaves other bytes as they are. The result
// names the files, so "Spooler" and "SPOOLER" reach the same record.
std::string lowerKey(const std::string& name)
{
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The name becomes part of a file path, so separators and the two dot names are refused to keep it
// inside the folder. The missing '/' also lets writeRecord use that character between
// dependencies. The loop reads unsigned bytes so that UTF-8 bytes from 0x80 up are not taken for
// negative values below 0x20.
bool validServiceName(const std::string& name)
{
    if (name.empty() || name.size() > 256)
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20)
            return false;
    return name != "." && name != "..";
}

// Keeps a value on one line, since parseLines splits at line feeds. The backslash must be doubled
// as well: C:\new is stored as C:\\new, otherwise reading it back would turn \n into a line feed.
// '=' needs no escape because only the first one on a line separates.
std::string escapeValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Reverses escapeValue. A backslash before any character other than n or r yields that character,
// and one at the very end of the text stays as it is.
std::string unescapeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at the first '=', so "binaryPath=/bin/x a=b" gives the value "/bin/x a=b". Empty lines
// and lines starting with '#' are skipped. One line without '=' makes the whole content invalid,
// though the pairs found before it stay in the vector.
bool parseLines(const std::string& content, std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            return false;
        pairs.emplace_back(line.substr(0, eq), unescapeValue(line.substr(eq + 1)));
    }
    return true;
}

// Reads the leading decimal digits and ignores what follows, so the control file's "1" with its
// line feed gives 1. Text without digits gives 0, and only the low 32 bits are kept: 4294967296
// becomes 0.
uint32_t toNumber(const std::string& text)
{
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    return static_cast<uint32_t>(v);
}

// A finished process that nobody has reaped yet is gone as far as the service is concerned, once all of its threads
// are: until then a new instance would find its ports and locks taken.
bool processAlive(int pid) { return pid > 0 && !processEnded(pid); }

// Fields whose key is missing keep the value they had on entry, and unknown keys are ignored. On
// false the status has not been touched, because the content is parsed in full before the first
// assignment.
bool readStatusFile(const std::string& path, ServiceStatus& status)
{
    std::string content;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!readWholeFile(path, content) || !parseLines(content, pairs))
        return false;
    for (auto& [k, v] : pairs) {
        if (k == "state")
            status.currentState = toNumber(v);
        else if (k == "serviceType")
            status.serviceType = toNumber(v);
        else if (k == "controlsAccepted")
            status.controlsAccepted = toNumber(v);
        else if (k == "win32ExitCode")
            status.win32ExitCode = toNumber(v);
        else if (k == "serviceSpecificExitCode")
            status.serviceSpecificExitCode = toNumber(v);
        else if (k == "checkPoint")
            status.checkPoint = toNumber(v);
        else if (k == "waitHint")
            status.waitHint = toNumber(v);
        else if (k == "processId")
            status.processId = static_cast<int>(toNumber(v));
    }
    return true;
}

// Written by controllers and by the service process alike. The file is replaced atomically because
// startService and others read it without holding the database lock.
void writeStatusFile(const std::string& path, const ServiceStatus& s)
{
    std::ostringstream out;
    out << "state=" << s.currentState << "\nserviceType=" << s.serviceType
        << "\ncontrolsAccepted=" << s.controlsAccepted << "\nwin32ExitCode=" << s.win32ExitCode
        << "\nserviceSpecificExitCode=" << s.serviceSpecificExitCode << "\ncheckPoint=" << s.checkPoint
        << "\nwaitHint=" << s.waitHint << "\nprocessId=" << s.processId << "\n";
    writeFileAtomically(path, out.str(), 0600);
}

// An advisory lock on the database, so that two controllers never interleave a check and its change.
class DatabaseLock : public ExclusiveFileLock {
public:
    explicit DatabaseLock(const std::string& folder) : ExclusiveFileLock(folder + "/.lock", 0600, 0700) {}
};

// Sleeps one poll step, not up to the deadline, and returns true for another round. Once the
// deadline has passed it returns false without sleeping; a wait can therefore run over by about
// one step.
bool sleepUntil(const std::chrono::steady_clock::time_point& deadline)
{
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    return true;
}

} // namespace

FileServiceControlManager::FileServiceControlManager(std::string folder) : folder_(std::move(folder)) {}

// Without a folder given to the constructor the default is looked up at each call instead of being
// stored.
std::string FileServiceControlManager::folder() const { return folder_.empty() ? platformPath("services") : folder_; }

// The existence of this file is what makes a service installed.
std::string FileServiceControlManager::configPath(const std::string& name) const
{
    return folder() + "/" + lowerKey(name) + ".conf";
}
// A service without this file counts as stopped, which is what effectiveStatus returns for it.
std::string FileServiceControlManager::statusPath(const std::string& name) const
{
    return folder() + "/" + lowerKey(name) + ".status";
}
// Serves as a mailbox for a single request: present means a control is waiting or being handled,
// absent means it has been answered.
std::string FileServiceControlManager::controlPath(const std::string& name) const
{
    return folder() + "/" + lowerKey(name) + ".control";
}

// A wait already under way has computed its deadline and keeps it; the new values count for waits
// that begin later.
void FileServiceControlManager::setTimeouts(unsigned startTimeoutMs, unsigned controlTimeoutMs)
{
    startTimeoutMs_ = startTimeoutMs;
    controlTimeoutMs_ = controlTimeoutMs;
}

// Takes no lock itself, so a caller that means to write the record back must hold the database
// lock from before this read. Missing keys leave the defaults of ServiceConfig in place and
// unknown keys are skipped.
uint32_t FileServiceControlManager::readRecord(const std::string& name, Record& record) const
{
    if (!validServiceName(name))
        return ERROR_INVALID_NAME;
    std::string content;
    // Only a missing file means that the service is not installed. Other failures, such as a
    // denied access, keep their own code, so that createService does not write over a registration
    // it could not read.
    if (!readWholeFile(configPath(name), content))
        return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : win32FromErrno(errno);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!parseLines(content, pairs))
        return ERROR_INVALID_DATA;
    ServiceConfig& c = record.config;
    for (auto& [k, v] : pairs) {
        if (k == "name")
            c.name = v;
        else if (k == "displayName")
            c.displayName = v;
        else if (k == "description")
            c.description = v;
        else if (k == "binaryPath")
            c.binaryPath = v;
        else if (k == "serviceType")
            c.serviceType = toNumber(v);
        else if (k == "startType")
            c.startType = toNumber(v);
        else if (k == "errorControl")
            c.errorControl = toNumber(v);
        else if (k == "account")
            c.account = v == "LocalSystem" ? std::string() : v;
        else if (k == "failureResetPeriod")
            c.failureResetPeriod = toNumber(v);
        else if (k == "dependencies") {
            // Clearing first makes a repeated key replace the earlier list instead of adding to
            // it. Empty items are dropped, so an empty value gives no dependencies.
            c.dependencies.clear();
            std::istringstream list(v);
            std::string item;
            while (std::getline(list, item, '/'))
                if (!item.empty())
                    c.dependencies.push_back(item);
        } else if (k == "deletePending")
            record.deletePending = v == "1";
        else if (k == "failureActions") {
            // The value "1/60000,0/0" gives two actions, type 1 after 60000 ms and type 0 without
            // delay. An item without a slash is passed over.
            c.failureActions.clear();
            std::istringstream list(v);
            std::string item;
            while (std::getline(list, item, ',')) {
                auto slash = item.find('/');
                if (slash == std::string::npos)
                    continue;
                c.failureActions.push_back({toNumber(item.substr(0, slash)), toNumber(item.substr(slash + 1))});
            }
        }
    }
    return 0;
}

// Rewrites the whole registration, so an existing record must be read first or its other fields
// would be lost. The lock parameter obliges the caller to own the database lock for the write.
uint32_t FileServiceControlManager::writeRecord(const ExclusiveFileLock& databaseLock, const Record& record) const
{
    const ServiceConfig& c = record.config;
    std::ostringstream out;
    out << "# Service registration; written by the service control manager.\n";
    // Text fields are escaped to stay on their lines; the numbers cannot contain anything that
    // needs it. An empty account is spelled out as LocalSystem, and readRecord turns that back
    // into the empty string.
    out << "name=" << escapeValue(c.name) << "\ndisplayName=" << escapeValue(c.displayName)
        << "\ndescription=" << escapeValue(c.description) << "\nbinaryPath=" << escapeValue(c.binaryPath)
        << "\nserviceType=" << c.serviceType << "\nstartType=" << c.startType << "\nerrorControl=" << c.errorControl
        << "\naccount=" << (c.account.empty() ? std::string("LocalSystem") : escapeValue(c.account))
        << "\nfailureResetPeriod=" << c.failureResetPeriod << "\nfailureActions=";
    // Two actions, type 1 after 5000 ms and type 2 at once, come out as "1/5000,2/0"; no actions
    // leave the value empty.
    for (size_t i = 0; i < c.failureActions.size(); ++i)
        out << (i ? "," : "") << c.failureActions[i].type << "/" << c.failureActions[i].delayMs;
    // A service name holds no '/', so it separates the names.
    out << "\ndependencies=";
    for (size_t i = 0; i < c.dependencies.size(); ++i)
        out << (i ? "/" : "") << escapeValue(c.dependencies[i]);
    out << "\ndeletePending=" << (record.deletePending ? 1 : 0) << "\n";
    int err = writeFileHoldingLock(databaseLock, configPath(c.name), out.str(), 0600);
    return err ? win32FromErrno(err) : 0;
}

// Does nothing unless the lock is really held. The registration goes first, so the service stops
// existing for readers before its other files disappear. The status or control file may be absent,
// hence the ignored results.
void FileServiceControlManager::removeFiles(const ExclusiveFileLock& databaseLock, const std::string& name) const
{
    if (!databaseLock.held())
        return;
    ::unlink(configPath(name).c_str());
    ::unlink(statusPath(name).c_str());
    ::unlink(controlPath(name).c_str());
}

// The last reported status, corrected when the process behind it has gone. This is more than a
// read: it can rewrite the status file and complete a pending deletion. A caller that already
// holds the database lock must pass it, so that it is not taken a second time here; others pass
// null.
ServiceStatus FileServiceControlManager::effectiveStatus(const std::string& name, const ExclusiveFileLock* databaseLock)
{
    ServiceStatus status;
    if (!readStatusFile(statusPath(name), status))
        return ServiceStatus{};
    // setServiceStatus stamps the process id on every report, the final one included, so a stopped
    // service's id and accepted controls are cleared here.
    if (status.currentState == SERVICE_STOPPED) {
        status.processId = 0;
        status.controlsAccepted = 0;
        return status;
    }
    // processId 0 while pending: a controller is between launching the process and its first report.
    if (status.processId != 0 && !processAlive(status.processId)) {
        // The process ended without reporting SERVICE_STOPPED. The correction is stored so that
        // later readers find the same exit code.
        status = ServiceStatus{};
        status.win32ExitCode = ERROR_PROCESS_ABORTED;
        writeStatusFile(statusPath(name), status);
        // Declared outside the if so that a lock taken here lasts until the function returns and
        // covers the read and the removal below.
        std::optional<DatabaseLock> taken;
        if (databaseLock == nullptr)
            databaseLock = &taken.emplace(folder());
        // deleteService only marks a running service and leaves the removal to its stop. A process
        // that died cannot do that in setServiceStatus any more, so it is done here.
        Record record;
        if (readRecord(name, record) == 0 && record.deletePending)
            removeFiles(*databaseLock, name);
    }
    return status;
}

uint32_t FileServiceControlManager::createService(const ServiceConfig& config)
{
    if (!validServiceName(config.name))
        return ERROR_INVALID_NAME;
    // The names are stored in one line separated by '/', so a name containing one would come back
    // as two.
    for (const std::string& dependency : config.dependencies)
        if (!validServiceName(dependency))
            return ERROR_INVALID_PARAMETER;
    DatabaseLock lock(folder());
    if (!lock.held())
        return lock.error();
    Record existing;
    uint32_t rc = readRecord(config.name, existing);
    if (rc == 0)
        return existing.deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    // A damaged or unreadable registration still occupies the name and is not overwritten.
    if (rc != ERROR_SERVICE_DOES_NOT_EXIST)
        return rc;
    Record record;
    record.config = config;
    ::unlink(statusPath(config.name).c_str());
    ::unlink(controlPath(config.name).c_str());
    // Written last, after leftover status and control files of the same name are gone, so the new
    // service never appears with an old one's state.
    return writeRecord(lock, record);
}

uint32_t FileServiceControlManager::openService(const std::string& name)
{
    Record record;
    return readRecord(name, record);
}

uint32_t FileServiceControlManager::queryServiceConfig(const std::string& name, ServiceConfig& config)
{
    Record record;
    uint32_t rc = readRecord(name, record);
    // On failure the caller's config stays unchanged.
    if (rc == 0)
        config = record.config;
    return rc;
}

uint32_t FileServiceControlManager::changeServiceDescription(const std::string& name, const std::string& description)
{
    // The lock spans the read and the write. Without it, another controller's change to a
    // different field, or a deletion mark, made in between would be overwritten.
    DatabaseLock lock(folder());
    if (!lock.held())
        return lock.error();
    Record record;
    if (uint32_t rc = readRecord(name, record))
        return rc;
    record.config.description = description;
    return writeRecord(lock, record);
}

uint32_t FileServiceControlManager::changeServiceFailureActions(const std::string& name, uint32_t resetPeriod,
                                                                const std::vector<ServiceFailureAction>& actions)
{
    // Held across read and write as in changeServiceDescription. The period and the list are
    // replaced together, and an empty list removes the actions.
    DatabaseLock lock(folder());
    if (!lock.held())
        return lock.error();
    Record record;
    if (uint32_t rc = readRecord(name, record))
        return rc;
    record.config.failureResetPeriod = resetPeriod;
    record.config.failureActions = actions;
    return writeRecord(lock, record);
}

// Works in two phases. Under the database lock it checks the record, marks the service as pending
// and launches the process through two forks, learning its id over a pipe. It then releases the
// lock and polls the status file, because a service that stops during its start takes the same
// lock in setServiceStatus and would otherwise be held up by this wait.
uint32_t FileServiceControlManager::startService(const std::string& name, const std::vector<std::string>& arguments)
{
    pid_t servicePid = -1;
    bool driver = false;
    {
        DatabaseLock lock(folder());
        if (!lock.held())
            return lock.error();
        Record record;
        if (uint32_t rc = readRecord(name, record))
            return rc;
        if (record.deletePending)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        // A pending start counts as running too: its status has process id 0, which
        // effectiveStatus does not take for a dead process. A second controller is therefore
        // refused while the first one waits.
        if (effectiveStatus(name, &lock).currentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        std::vector<std::string> words = splitCommandLine(record.config.binaryPath);
        if (words.empty())
            return ERROR_FILE_NOT_FOUND;
        // Anything that is not an absolute Linux path goes through the path mapping.
        if (words[0].empty() || words[0][0] != '/')
            words[0] = hostPath(words[0]);
        // Checked before the launch because execve does not search PATH and its failure in the
        // detached process would only show up here as a process that ended.
        if (words[0].empty() || ::access(words[0].c_str(), X_OK) != 0)
            return ERROR_FILE_NOT_FOUND;
        driver = (record.config.serviceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;

        // Everything the child needs is built before fork: after it only async-signal-safe calls are made.
        std::vector<char*> argv;
        // The pointers refer into the strings of words, which must not be changed or resized from
        // here until execve.
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string nameVariable = std::string(kServiceNameEnvironment) + "=" + record.config.name;
        std::string prefix = std::string(kServiceNameEnvironment) + "=";
        // A service is nobody's child: it does not carry the owner of a job's children that started it.
        std::string ownerPrefix = std::string(kChildOwnerVariable) + "=";
        // An inherited service name is dropped so that only the one added below remains, as
        // happens when one service starts another. The prefixes include '=', so a variable whose
        // name merely begins the same way is kept.
        std::vector<char*> envp;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0 &&
                std::strncmp(*e, ownerPrefix.c_str(), ownerPrefix.size()) != 0)
                envp.push_back(*e);
        envp.push_back(nameVariable.data());
        envp.push_back(nullptr);

        ::unlink(controlPath(name).c_str());
        // This must be on disk before the fork: written later, it could overwrite the service's
        // own first report. The control file is removed beforehand so that an old request is not
        // handed to the new process.
        ServiceStatus pending;
        pending.currentState = SERVICE_START_PENDING;
        pending.waitHint = startTimeoutMs_;
        writeStatusFile(statusPath(name), pending);

        // Close-on-exec keeps the service from inheriting the pipe for its whole life.
        int pidPipe[2];
        if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
            uint32_t code = win32FromErrno(errno);
            // The failure paths put the stopped status back. A pending state with process id 0
            // left behind would make every later start answer that the service is already running.
            writeStatusFile(statusPath(name), ServiceStatus{});
            return code;
        }
        pid_t child = ::fork();
        if (child < 0) {
            uint32_t code = win32FromErrno(errno);
            ::close(pidPipe[0]);
            ::close(pidPipe[1]);
            writeStatusFile(statusPath(name), ServiceStatus{});
            return code;
        }
        if (child == 0) {
            // Detached like a service: a session of its own, no terminal, parented to init.
            ::setsid();
            // The second fork makes the service an orphan once the process in between exits. It is
            // not a session leader either, so it cannot acquire a controlling terminal by opening
            // one.
            pid_t grandchild = ::fork();
            // Runs in the process between, for a failed fork as well: it then sends -1, which the
            // controller rejects because the id is not positive.
            if (grandchild != 0) {
                ssize_t ignored = ::write(pidPipe[1], &grandchild, sizeof grandchild);
                (void)ignored;
                ::_exit(grandchild < 0 ? 1 : 0);
            }
            // Leaves the controller's working directory, which the service would otherwise keep in
            // use. A failure is tolerated.
            if (::chdir("/") != 0) {}
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                // When the controller runs with a standard descriptor closed, open can return 0, 1
                // or 2 itself, and closing that would undo the redirection.
                if (null > 2)
                    ::close(null);
            }
            // The signal mask survives fork and execve, so signals blocked in the controller's
            // thread would stay blocked in the service.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pidPipe[1]);
        // The controller's write end is closed before reading, so that a child that dies without
        // writing gives end of file instead of an endless wait.
        ssize_t n;
        do {
            n = ::read(pidPipe[0], &servicePid, sizeof servicePid);
        } while (n < 0 && errno == EINTR);
        ::close(pidPipe[0]);
        int ignoredStatus = 0;
        // Reaps the process in between so that no zombie stays. The service is not a child of this
        // process, so its end is watched with processAlive and not with waitpid.
        while (::waitpid(child, &ignoredStatus, 0) < 0 && errno == EINTR) {}
        // Covers end of file, a read error and the -1 of a failed second fork.
        if (n != static_cast<ssize_t>(sizeof servicePid) || servicePid <= 0) {
            writeStatusFile(statusPath(name), ServiceStatus{});
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    }
    (void)arguments; // the service's main function receives only the service name

    // The start request is answered once the process has connected its dispatcher (its first report carries its
    // process id), as the real manager answers once the service's main function runs. A driver is started only when
    // it has loaded: its ports exist once the start returns, and a load that failed is the start's own failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs_.load());
    // An empty result means keep waiting. The process id tells this process's report from the
    // pending status, which carries 0. For an ordinary service any such report suffices, even a
    // stopped one. For a driver, running gives 0, stopped with exit code 5 gives 5, stopped with
    // exit code 0 gives ERROR_PROCESS_ABORTED, and any other state waits on.
    auto answered = [&](const ServiceStatus& status) -> std::optional<uint32_t> {
        if (status.processId != servicePid)
            return std::nullopt;
        if (!driver || status.currentState == SERVICE_RUNNING)
            return 0u;
        if (status.currentState == SERVICE_STOPPED)
            return status.win32ExitCode != 0 ? status.win32ExitCode : ERROR_PROCESS_ABORTED;
        return std::nullopt;
    };
    for (;;) {
        ServiceStatus status;
        if (readStatusFile(statusPath(name), status))
            if (auto code = answered(status))
                return *code;
        if (!processAlive(servicePid)) {
            // Read once more, because the process may have reported and ended between the first
            // read and the check that it is alive.
            if (readStatusFile(statusPath(name), status))
                if (auto code = answered(status))
                    return *code;
            ServiceStatus stopped;
            stopped.win32ExitCode = ERROR_PROCESS_ABORTED;
            writeStatusFile(statusPath(name), stopped);
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        // The process is killed so that it does not go on running while the database shows the
        // service as stopped.
        if (!sleepUntil(deadline)) {
            ::kill(servicePid, SIGKILL);
            ServiceStatus stopped;
            stopped.win32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
            writeStatusFile(statusPath(name), stopped);
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    }
}

// Writes the request into the control file under the lock, then waits without it for the file to
// disappear. The lock must be free by then, since a handler that reports SERVICE_STOPPED takes it
// through setServiceStatus.
uint32_t FileServiceControlManager::controlService(const std::string& name, uint32_t control, ServiceStatus& status)
{
    {
        DatabaseLock lock(folder());
        if (!lock.held())
            return lock.error();
        Record record;
        if (uint32_t rc = readRecord(name, record))
            return rc;
        status = effectiveStatus(name, &lock);
        if (status.currentState == SERVICE_STOPPED)
            return ERROR_SERVICE_NOT_ACTIVE;
        // Answered from the last reported status; the service's handler is not called.
        if (control == SERVICE_CONTROL_INTERROGATE)
            return 0;
        // Stays 0 for the service's own control codes, which have no accept bit and so skip the
        // check below.
        uint32_t needed = 0;
        switch (control) {
        case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
        case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: needed = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
        default:
            // 128 and 255 are let through, 127 and 256 are refused.
            if (control < 128 || control > 255)
                return ERROR_INVALID_SERVICE_CONTROL;
        }
        if (needed && !(status.controlsAccepted & needed))
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (::access(controlPath(name).c_str(), F_OK) == 0)
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL; // an earlier control is still being handled
        if (int err = writeFileAtomically(controlPath(name), std::to_string(control) + "\n", 0600))
            return win32FromErrno(err);
    }
    int pid = status.processId;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(controlTimeoutMs_.load());
    while (::access(controlPath(name).c_str(), F_OK) == 0) {
        // A process that has ended will not remove the file any more. The effectiveStatus call
        // after the loop then records how it ended.
        if (pid != 0 && !processAlive(pid))
            break;
        // The request is withdrawn, so that it is neither handed over later nor blocks the next
        // control. A handler that is already running is not interrupted by this.
        if (!sleepUntil(deadline)) {
            ::unlink(controlPath(name).c_str());
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    }
    status = effectiveStatus(name);
    return 0;
}

uint32_t FileServiceControlManager::queryServiceStatus(const std::string& name, ServiceStatus& status)
{
    Record record;
    // Looked up first, because effectiveStatus reports a name without files as stopped and would
    // hide that no such service is installed.
    if (uint32_t rc = readRecord(name, record))
        return rc;
    status = effectiveStatus(name);
    return 0;
}

uint32_t FileServiceControlManager::enumServicesStatus(std::vector<ServiceEntry>& services)
{
    services.clear();
    DIR* directory = ::opendir(folder().c_str());
    // The folder may not exist yet; that is an empty database, not an error.
    if (!directory)
        return errno == ENOENT ? 0 : win32FromErrno(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string file = entry->d_name;
        const std::string suffix = ".conf";
        // "spooler.conf" gives "spooler", while a file called just ".conf" is skipped because its
        // name would be empty.
        if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(file.substr(0, file.size() - suffix.size()));
    }
    ::closedir(directory);
    // readdir returns entries in no particular order. The file names are already in lower case
    // through lowerKey, so a plain byte sort gives the promised order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Record record;
        // A service deleted between the listing and its reading is no longer installed.
        if (readRecord(name, record) != 0)
            continue;
        services.push_back({record.config, effectiveStatus(name)});
    }
    return 0;
}

uint32_t FileServiceControlManager::deleteService(const std::string& name)
{
    DatabaseLock lock(folder());
    if (!lock.held())
        return lock.error();
    Record record;
    if (uint32_t rc = readRecord(name, record))
        return rc;
    if (record.deletePending)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    // Asked through effectiveStatus so that a service whose process died without a report counts
    // as stopped and is removed at once.
    if (effectiveStatus(name, &lock).currentState == SERVICE_STOPPED) {
        removeFiles(lock, name);
        return 0;
    }
    // The files stay until the stop: setServiceStatus removes them on the final report, or
    // effectiveStatus when it finds the process gone. Until then the mark makes startService and
    // createService refuse the name.
    record.deletePending = true;
    return writeRecord(lock, record);
}

// Runs the service's main function on a new thread while the calling thread polls for controls, so
// handlers run on the caller's thread, concurrently with the main function.
uint32_t FileServiceControlManager::startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain)
{
    // startService puts the name into the environment of the process it launches, so a program
    // started by hand, or for another service, is turned away here.
    const char* assigned = std::getenv(kServiceNameEnvironment);
    if (!assigned || lowerKey(assigned) != lowerKey(name) || !serviceMain)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    {
        // One dispatcher at a time per manager object, since the service name and the handler are
        // stored only once.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        if (inDispatcher_)
            return ERROR_SERVICE_ALREADY_RUNNING;
        inDispatcher_ = true;
        dispatchedService_ = name;
    }
    // The copies of the program that the service starts are not services themselves.
    ::unsetenv(kServiceNameEnvironment);

    // The first report with this process's id is what the waiting startService looks for, so it is
    // written before the main function runs. An ordinary start is answered by it; a driver's start
    // goes on waiting for SERVICE_RUNNING.
    ServiceStatus connected;
    connected.currentState = SERVICE_START_PENDING;
    connected.waitHint = 2000;
    connected.processId = static_cast<int>(::getpid());
    writeStatusFile(statusPath(name), connected);

    std::atomic<bool> finished{false};
    std::string serviceName = name;
    // Capturing by reference is sound because the thread is joined before these locals go out of
    // scope.
    std::thread serviceThread([&] {
        char* argv[2] = {serviceName.data(), nullptr};
        serviceMain(1, argv);
        finished = true;
    });
    while (!finished) {
        dispatchPendingControl();
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    serviceThread.join();
    // From here on registerServiceCtrlHandler and setServiceStatus answer ERROR_INVALID_HANDLE. No
    // stopped status is written on the service's behalf: its main function has to report that
    // before returning, or the end of the process is later recorded as ERROR_PROCESS_ABORTED.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    inDispatcher_ = false;
    handler_ = nullptr;
    return 0;
}

void FileServiceControlManager::dispatchPendingControl()
{
    std::string name;
    ServiceControlHandler handler;
    {
        // The handler is copied and called after the mutex is released, because it may call
        // setServiceStatus, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        name = dispatchedService_;
        handler = handler_;
    }
    std::string path = controlPath(name);
    std::string content;
    if (!readWholeFile(path, content))
        return;
    uint32_t control = toNumber(content);
    // Without a registered handler the control is dropped, but the file is still removed, so the
    // controller does not wait for its timeout.
    if (handler)
        handler(control);
    // Removing the file answers the controller, which waits until the handler has returned.
    ::unlink(path.c_str());
}

uint32_t FileServiceControlManager::registerServiceCtrlHandler(const std::string& name, ServiceControlHandler handler)
{
    // Called from the service's thread while the dispatcher thread reads the handler, hence the
    // mutex. A second registration replaces the first.
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    if (!inDispatcher_)
        return ERROR_INVALID_HANDLE;
    handler_ = std::move(handler);
    return 0;
}

uint32_t FileServiceControlManager::setServiceStatus(const ServiceStatus& status)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(dispatcherMutex_);
        if (!inDispatcher_)
            return ERROR_INVALID_HANDLE;
        name = dispatchedService_;
    }
    // The id is filled in here, whatever the caller put there, because startService and
    // effectiveStatus rely on it to recognise the process.
    ServiceStatus reported = status;
    reported.processId = static_cast<int>(::getpid());
    writeStatusFile(statusPath(name), reported);
    // Completes a deletion that was requested while the service ran. The registration is read
    // again under the lock, so a mark set by another controller up to that moment is seen.
    if (status.currentState == SERVICE_STOPPED) {
        DatabaseLock lock(folder());
        Record record;
        if (readRecord(name, record) == 0 && record.deletePending)
            removeFiles(lock, name);
    }
    return 0;
}

// The file-backed manager is created on the first call that finds no replacement, and it then
// lives until the process ends.
ServiceControlManager& serviceControlManager()
{
    if (ServiceControlManager* m = gScmReplacement.load())
        return *m;
    static FileServiceControlManager fileManager;
    return fileManager;
}

// A reference obtained earlier still points to the previous manager, so a replacement must outlive
// everyone who fetched it.
void setServiceControlManager(ServiceControlManager* replacement) { gScmReplacement.store(replacement); }

} // namespace platform
