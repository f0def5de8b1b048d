/*
 * Turns a system error code into its English text in a caller's buffer, as FormatMessageA does for
 * system messages. Texts come from a constant table, over which tests can lay replacements kept in
 * a map under a mutex. A request passes an injected fault, the language check, the search through
 * replacements and then the table, and last the size check; the first step that fails sets the
 * last error and returns 0. The line break is added at the end, so neither source stores it.
 */
#include "hostagents/platform/system_messages.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

// Reported for a language other than neutral and US English. It differs from the error for an
// unknown code, so a caller can tell that asking again with the neutral language may help. The
// table has no row for 1815 itself, so formatting this error fails too unless a test supplies a
// text.
constexpr uint32_t kErrorResourceLangNotFound = 1815;

// Holds only a number and a pointer to a literal, so the table can be constexpr: it exists before
// any code runs, is never changed and can be read by many threads without the mutex.
struct MessageRow {
    // Must stay unsigned and 32 bits wide, since the table mixes small Win32 codes with HRESULTs:
    // 0x80004005 does not fit a signed 32-bit integer, and the braces of the table would reject
    // the narrowing.
    uint32_t code;
    // Must not be null, because formatSystemMessage assigns it to a std::string. Breaks inside a
    // text do belong here, written as "\r\n", as the row for 1005 shows; a break at the end would
    // come out twice.
    const char* text; // without the line break that every system text ends in
};

// "%1" and its kin stay as they are: inserts are never expanded.
constexpr MessageRow kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {7, "The storage control blocks were destroyed."},
    {8, "Not enough memory resources are available to process this command."},
    {9, "The storage control block address is invalid."},
    {10, "The environment is incorrect."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {12, "The access code is invalid."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {16, "The directory cannot be removed."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {20, "The system cannot find the device specified."},
    {21, "The device is not ready."},
    {22, "The device does not recognize the command."},
    {23, "Data error (cyclic redundancy check)."},
    {24, "The program issued a command but the command length is incorrect."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {26, "The specified disk or diskette cannot be accessed."},
    {27, "The drive cannot find the sector requested."},
    {28, "The printer is out of paper."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {36, "Too many files opened for sharing."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {54, "The network is busy."},
    {55, "The specified network resource or device is no longer available."},
    {59, "An unexpected network error occurred."},
    {64, "The specified network name is no longer available."},
    {65, "Network access is denied."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {89, "The system cannot start another process at this time."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {117, "The IOCTL call made by the application program is not correct."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {132, "The file pointer cannot be set on the specified device or file."},
    {145, "The directory is not empty."},
    {148, "The path specified cannot be used at this time."},
    {158, "The segment is already unlocked."},
    {161, "The specified path is invalid."},
    {164, "No more threads can be created in the system."},
    {167, "Unable to lock a region of a file."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {186, "The flag passed is not correct."},
    {187, "The specified system semaphore name was not found."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {208, "The global filename characters, * or ?, are entered incorrectly or too many global filename characters are "
          "specified."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {266, "The copy functions cannot be used."},
    {267, "The directory name is invalid."},
    {275, "The extended attributes did not fit in the buffer."},
    {282, "The mounted file system does not support extended attributes."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {681, "The create operation stopped after reaching a symbolic link."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1001, "Recursion too deep; the stack overflowed."},
    {1004, "Invalid flags."},
    {1005, "The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
           "drivers are loaded and that the volume is not corrupted."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015, "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
           "system's memory image of the file is corrupted, or the file could not be recovered because the alternate "
           "copy or log was absent or corrupted."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051, "A stop control has been sent to a service that other running services are dependent on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},
    {1059, "Circular service dependency was specified."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1064, "An exception occurred in the service when handling the control request."},
    {1065, "The database specified does not exist."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1068, "The dependency service or group failed to start."},
    {1069, "The service did not start due to a logon failure."},
    {1070, "After starting, the service hung in a start-pending state."},
    {1071, "The specified service database lock is invalid."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1077, "No attempts to start the service have been made since the last boot."},
    {1078, "The name is already in use as either a service name or a service display name."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1150, "The specified program requires a newer version of Windows."},
    {1155, "No application is associated with the specified file for this operation."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1169, "There was no match for the specified key in the index."},
    {1170, "The property set specified does not exist on the object."},
    {1200, "The specified device name is invalid."},
    {1203, "The network path was either typed incorrectly, does not exist, or the network provider is not currently "
           "available. Please try retyping the path or contact your network administrator."},
    {1219, "Multiple connections to a server or shared resource by the same user, using more than one user name, are "
           "not allowed. Disconnect all previous connections to the server or shared resource and try again."},
    {1222, "The network is not present or not started."},
    {1223, "The operation was canceled by the user."},
    {1224, "The requested operation cannot be performed on a file with a user-mapped section open."},
    {1225, "The remote computer refused the network connection."},
    {1229, "An operation was attempted on a nonexistent network connection."},
    {1231, "The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
    {1235, "The request was aborted."},
    {1236, "The network connection was aborted by the local system."},
    {1244, "The operation being requested was not performed because the user has not been authenticated."},
    {1246, "Continue with work in progress."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1307, "This security ID may not be assigned as the owner of this object."},
    {1312, "A specified logon session does not exist. It may already have been terminated."},
    {1314, "A required privilege is not held by the client."},
    {1317, "The specified account does not exist."},
    {1326, "The user name or password is incorrect."},
    {1327, "Account restrictions are preventing this user from signing in. For example: blank passwords aren't "
           "allowed, sign-in times are limited, or a policy restriction has been enforced."},
    {1330, "The password for this account has expired."},
    {1331, "This user can't sign in because this account is currently disabled."},
    {1332, "No mapping between account names and security IDs was done."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1385, "Logon failure: the user has not been granted the requested logon type at this computer."},
    {1393, "The disk structure is corrupted and unreadable."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {1722, "The RPC server is unavailable."},
    {1700, "The string binding is invalid."},
    {1726, "The remote procedure call failed."},
    {1745, "The procedure number is out of range."},
    {1783, "The stub received bad data."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1785, "The disk media is not recognized. It may not be formatted."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {2250, "This network connection does not exist."},
    {2401, "There are open files on the connection."},
    {2404, "The device is being accessed by an active process."},
    {4390, "The file or directory is not a reparse point."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
    {6000, "The specified file could not be encrypted."},
    {6001, "The specified file could not be decrypted."},
    {6006, "The file is not encrypted."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network "
            "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the socket "
            "type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
            "progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on "
            "a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that "
            "direction with a previous shutdown call."},
    {10059, "Too many references to some kernel object."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, "
            "or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10066, "Cannot remove a directory that is not empty."},
    {10067,
     "A Windows Sockets implementation may have a limit on the number of applications that may use it simultaneously."},
    {10068, "Ran out of quota."},
    {10069, "Ran out of disk quota."},
    {10070, "File handle reference is no longer available."},
    {10071, "Item is not available locally."},
    {10091, "WSAStartup cannot function at this time because the underlying system it uses to provide network services "
            "is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101,
     "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown sequence."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not "
            "receive a response from an authoritative server."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {15841, "This API is not available in the current context."},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x80040154, "Class not registered"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80010106, "Cannot change thread mode after it is set."},
};

// Guards the map that overrides() returns, not the table. It is a plain global because std::mutex
// is initialized at compile time, so it is ready even for code that runs during static
// initialization.
std::mutex gOverrideMutex;
// Hands out the map without locking. A caller must take gOverrideMutex first and hold it for as
// long as it uses the reference or an iterator from it, as another thread's change could otherwise
// pull the entry away. The function cannot lock by itself, as its lock would end on return.
std::map<uint32_t, std::string>& overrides()
{
    // Built on the first call and not at program start, so an override set from another source's
    // static initializer finds a finished map.
    static std::map<uint32_t, std::string> map;
    return map;
}

} // namespace

// Sets the text for one code in the whole process, for all threads, until it is replaced or
// cleared. The code needs no row in the table, so a test can also give a text to an unknown code.
// Pass the text without its final line break: "Busy." for 170 is later delivered as "Busy.\r\n".
void overrideSystemMessage(uint32_t code, const std::string& text)
{
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    // Assignment through operator[] replaces an earlier override, where emplace would keep the old
    // one. The map stores its own copy, so the caller's string may go away. An empty text is an
    // override as well: the code then formats as a bare line break and does not fall back to the
    // table.
    overrides()[code] = text;
}

// Drops the overrides of all codes together; there is no call here for removing just one. A test
// that needs some of them afterwards has to set them again. Calling it with nothing set does no
// harm.
void clearSystemMessageOverrides()
{
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    // Codes with a row go back to their built-in text, and codes known only through an override
    // become unknown again. Messages already formatted are copies in their callers' buffers and do
    // not change.
    overrides().clear();
}

namespace {

// Looks only at the table, so a caller that wants overrides respected must search those first. The
// pointer leads to a string literal and stays valid for the life of the program; it needs neither
// freeing nor the mutex.
const char* findBuiltInMessage(uint32_t code)
{
    // A linear search, which lets the rows stand in any order. They are not fully sorted (1722
    // comes before 1700), so a binary search would first need them sorted. If a code were entered
    // twice, the earlier row would win. Codes must match exactly: 0x80070005 is not reduced to 5
    // and finds nothing.
    for (const MessageRow& row : kMessages)
        if (row.code == code)
            return row.text;
    // Null means that the code has no row. The caller relies on this to tell an unknown code from
    // one that has a text.
    return nullptr;
}

} // namespace

// Returns the number of characters written without the terminator, or 0 with the last error set. A
// successful result is at least 2, since the line break is always added, so 0 cannot be mistaken
// for an empty message. On failure the buffer is left untouched.
uint32_t formatSystemMessage(uint32_t code, uint32_t languageId, char* buffer, uint32_t bufferSize)
{
    // Comes before the arguments are looked at, so an injected fault is reported even for a wrong
    // language or a null buffer. It also applies to codes that have an override.
    if (auto fault = injectedFault("FormatMessageA")) {
        setLastError(*fault);
        return 0;
    }
    // Checked before the code, so an unknown code in an unsupported language reports the language.
    // Both accepted values lead to the same English text, and overrides are not kept per language
    // either.
    if (languageId != kLanguageNeutral && languageId != kLanguageEnglishUs) {
        setLastError(kErrorResourceLangNotFound);
        return 0;
    }
    // A copy of its own, because the text is used after the mutex is released. A pointer into the
    // map could by then belong to an entry that another thread has replaced or cleared.
    std::string text;
    {
        // The inner block limits the lock to the search; measuring and copying into the caller's
        // buffer need no protection. The guard also releases the mutex on the early return for an
        // unknown code.
        std::lock_guard<std::mutex> lock(gOverrideMutex);
        // find and not operator[]: the latter would add an empty entry for each code asked about,
        // and from the next call on that entry would hide the built-in text.
        auto it = overrides().find(code);
        // The override is tried first, which is what lets it replace a built-in text. The table is
        // searched only when the map has no entry for the code.
        if (it != overrides().end()) {
            text = it->second;
        } else if (const char* builtIn = findBuiltInMessage(code)) {
            text = builtIn;
        } else {
            // Reached only when neither source knows the code. No substitute text is made up, so
            // callers have to cope with a result of 0, for example by showing the number itself.
            setLastError(kErrorMrMidNotFound);
            return 0;
        }
    }
    // Counts the line break but not the terminator. For code 5, "Access is denied." has 17
    // characters, so length is 19.
    size_t length = text.size() + 2;
    // The extra 1 is the terminator, so bufferSize must cover it: code 5 needs 20 bytes, and 19
    // are refused. A text is written whole or not at all, never cut. A null buffer gets the same
    // error, and as the return is 0 in both cases, the call cannot be used to ask for the needed
    // size.
    if (!buffer || length + 1 > bufferSize) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies the bare text, which is length - 2 bytes, and leaves its end open for the next step.
    // An empty override copies nothing here. Any "%1" in the text goes through as two ordinary
    // characters.
    std::memcpy(buffer, text.data(), length - 2);
    // Three bytes, not two: the literal's own terminator is copied along and ends the string. For
    // code 5 they land at offsets 17, 18 and 19, the last being the final byte of a 20-byte
    // buffer.
    std::memcpy(buffer + length - 2, "\r\n", 3);
    // The cast loses nothing, because the size check has shown length to be smaller than
    // bufferSize, itself a 32-bit value. Callers that want the text without its break can drop the
    // last two characters, so 19 becomes 17 for code 5.
    return static_cast<uint32_t>(length);
}

} // namespace platform
