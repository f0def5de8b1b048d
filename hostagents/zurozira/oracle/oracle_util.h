#pragma once
// The helpers that all Oracle code shares: the readers of an Oracle application's options text, the marker and
// credential files the Oracle tools and scripts read, the paths the Oracle code composes, and appliance time
// stamps as time texts. Stateless; callable from any thread.
//
// An options text is an option list ("key#value|key#value", common/option_list.h) or the text of an XML element
// whose attributes carry the same keys; each reader tries the list first and the element second.
#include <cstdint>
#include <string>

namespace OracleUtil {

// The grid-keeper folder could not be made ("Failed to create directory for ASM device configuration file").
constexpr int32_t kErrorKeepGridUser = 5159;

// --- Options ---
// 0 when the key is an entry of the option list (the XML form is not asked), else -1 with value untouched.
int32_t getOptionValue(const std::string& options, const std::string& key, std::string& value);
// The database account: from the list "username" with "password" decrypted (a protected value), else from the
// element's attributes with the password as written. Both outputs are emptied first. 0, or -1 when the user or the
// password is missing or empty (the outputs then hold what was found).
int32_t getCredentials(const std::string& options, std::string& user, std::string& password);
std::string getUserRole(const std::string& options);
std::string getNamedListener(const std::string& options);
// The service name of this node: from "clusternodes" (comma-separated entries of ":"-separated fields), the first
// entry that holds this host's primary address as one whole field gives its second-to-last field; else
// "servicename" (list, then element). Blanks trimmed; empty when none gives one.
std::string getNodeServiceName(const std::string& options);
std::string getPrimaryIpAddress();
// The job of the calling thread's session; empty when it serves none.
std::string getJobName();

// --- Values and names ---
std::string encodeValue(const std::string& text);
// The unprotected form; a text that does not decrypt is returned as given (a plain value passes through).
std::string decodeValue(const std::string& text);
std::string toString(int64_t value);
// True when not empty and every character is a decimal digit.
bool isNumber(const std::string& text);
// What Oracle takes as a database or instance name: a letter, then letters, digits, "_", "$" or "#", at most 30
// characters. Names from requests are checked with it before they reach a tool's arguments.
bool isOracleName(const std::string& name);
const std::string& pathSeparator();
std::string filePrefix(const std::string& text);

// --- Files (Windows paths; a leading "/" resolves on the current drive) ---
// True when anything is there (a file, a folder, a link).
bool fileExists(const std::string& path);
// Creates a missing file empty, then makes it writable (mode 0755); true when it exists afterwards and that worked.
bool touchFile(const std::string& path);
// touchFile of a log file whose folder may not exist yet (a fresh host): the missing folders are made first, for the
// agent alone (mode 0700), as RMAN's runs make the folder of their logs.
bool touchLogFile(const std::string& path);
// True when anything is there, else when the folder could be made one level deep (a missing parent is not made).
bool ensureDirectory(const std::string& path);
// Always 0; a missing or unreadable file gives an empty content.
int32_t readFile(const std::string& path, std::string& content);
// Makes a missing folder (and its parents) for the agent alone: true when it is a folder, not a link, that the
// agent's user owns, of mode 0700.
bool preparePrivateFolder(const std::string& path);
// A SQL file name no other run uses: the name, a number of this process, a running number and ".sql".
std::string uniqueSqlFileName(const std::string& name);
// Removes a file, a link or an empty folder when there; a failure is logged at WARN.
void deletefile(const std::string& path);
// Copies a clone or restore script's log into the agent's log, framed by rules of hyphens.
void logfileContents(const std::string& path);

// --- Credential, TNS admin and grid-keeper files ---
// The hidden file that holds an application's password of a kind ("dp" database, "cp" recovery catalog) while the
// Oracle tools need it: /var/tal/log/.<kind>_<application>.
std::string credentialFilePath(const std::string& application, const std::string& kind);
// Replaces the application's credential file of that kind with the protected form of the password. The folder is
// the agent's alone (made 0700 when missing; a link or a folder open to others is refused) and the file is 0600.
// An application or kind that is not one plain name writes nothing. Whether the file was written.
bool storeCredentialFile(const std::string& password, const std::string& application, const std::string& kind);
// True when no such file is left (none was there, or it was removed).
bool removeCredentialFile(const std::string& application, const std::string& kind);
// <install>\tal_scripts\TNSADMIN_<sid>.tns, the file through which the wrappers learn the instance's TNS_ADMIN.
std::string tnsAdminFilePath(const std::string& sid);
// Writes the "tnsadmindir" folder (no line end) into the instance's TNS admin file when the option is set, the
// folder exists and no file is there yet (an existing one is kept as it is). Written atomically, never through a
// link; a SID that is not a plain name writes nothing.
void writeTnsAdminFile(const std::string& options, const std::string& sid);
void removeTnsAdminFile(const std::string& sid);
// Records the Oracle grid user in /tal/touch/grid.keeper, once: a file already there is kept as it is, and an
// empty name records nothing. 0, or kErrorKeepGridUser when the folder cannot be made.
int32_t keepGridUser(const std::string& user);
// The first line of the grid-keeper file; empty when there is none.
std::string readGridKeeper();

// --- Composed paths ---
// %SystemDrive%\tal_tmp\log\<name>_rman.log
std::string getRmanLogPath(const std::string& name);
// <base>\tal\touch
std::string touchFolderPath(const std::string& base);
// <base>\tal\touch\<name>\incar.current (the path only; nothing is read)
std::string readCurrentIncarnation(const std::string& base, const std::string& name);

// --- Time texts ---
// A time stamp (decimal milliseconds since 1970 UTC) formatted with strftime: shifted by a zone text of the form
// "GMT+hhmm" / "GMT-hhmm" (exactly 8 characters; any other length shifts nothing) and by an hour when isDst, then
// broken down as UTC when the zone text begins with "GMT" (any case), else in the host's local zone. Empty for an
// empty or unreadable stamp and for a result longer than 31 characters. dbTimeZone is only logged.
std::string formatTimeString(const std::string& timestamp, const std::string& format, const std::string& timeZone,
                             const std::string& dbTimeZone, bool isDst);
// The time stamp in the host's local zone as "%Y-%m-%d %H:%M:%S".
std::string formatTime(const std::string& timestamp);
int64_t currentUtcSeconds();

} // namespace OracleUtil
