/*
 * Defines Win32 and Winsock error numbers as typed constants, so code built without the Windows
 * headers can set, compare and report them. The two groups share one uint32_t number space without
 * overlapping, the socket codes starting above 10000. The constants hold no logic; turning a Linux
 * errno into one of them is up to the code that uses them.
 */
#pragma once
// Win32 and Windows-sockets error codes that the agent reports. The agent's logs, replies and the appliance speak
// these numbers, so they keep their Windows values on every platform.
#include <cstdint>

namespace platform {

constexpr uint32_t ERROR_SUCCESS_ = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
// On Windows this says the last name of a path is missing, while the next code says a folder on
// the way to it is.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
// The normal end of a directory listing rather than a fault; ERROR_NO_MORE_ITEMS plays the same
// part for registry listings.
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_SEEK = 25;
constexpr uint32_t ERROR_SECTOR_NOT_FOUND = 27;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_READ_FAULT = 30;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BAD_PATHNAME = 161;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
// Stands out of numeric order in this list; the value is the Windows one.
constexpr uint32_t ERROR_STOPPED_ON_SYMLINK = 681;
constexpr uint32_t ERROR_PIPE_BUSY = 231;
// Unlike ERROR_INSUFFICIENT_BUFFER, this is what a message pipe read returns when it has delivered
// part of a message and the rest is still waiting.
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_PARTIAL_COPY = 299;
// Also the value a Windows wait call returns when its time runs out, distinct from ERROR_TIMEOUT
// and WSAETIMEDOUT.
constexpr uint32_t WAIT_TIMEOUT_ = 258;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
// Tells the service manager's caller to look at the service's own exit code, kept in a separate
// field of its status.
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_SHUTDOWN_IN_PROGRESS = 1115;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr uint32_t ERROR_CONNECTION_REFUSED = 1225;
constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr uint32_t RPC_S_CALL_FAILED = 1726;
constexpr uint32_t RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr uint32_t RPC_X_BAD_STUB_DATA = 1783;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// Winsock codes are 10000 plus the BSD number, not the Linux one: WSAECONNREFUSED is 10061, while
// ECONNREFUSED on Linux is 111. Adding 10000 to a Linux errno would give a wrong code, so each
// must be mapped by name.
constexpr uint32_t WSAEINTR = 10004;
constexpr uint32_t WSAEBADF = 10009;
constexpr uint32_t WSAEACCES = 10013;
constexpr uint32_t WSAEFAULT = 10014;
constexpr uint32_t WSAEINVAL = 10022;
constexpr uint32_t WSAEMFILE = 10024;
// Winsock also gives this for a non-blocking connect that has begun, where POSIX gives
// EINPROGRESS.
constexpr uint32_t WSAEWOULDBLOCK = 10035;
constexpr uint32_t WSAEINPROGRESS = 10036;
constexpr uint32_t WSAEALREADY = 10037;
constexpr uint32_t WSAENOTSOCK = 10038;
constexpr uint32_t WSAEMSGSIZE = 10040;
constexpr uint32_t WSAEADDRINUSE = 10048;
constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
constexpr uint32_t WSAENETDOWN = 10050;
constexpr uint32_t WSAENETUNREACH = 10051;
constexpr uint32_t WSAECONNABORTED = 10053;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAENOBUFS = 10055;
constexpr uint32_t WSAEISCONN = 10056;
constexpr uint32_t WSAENOTCONN = 10057;
constexpr uint32_t WSAESHUTDOWN = 10058;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
constexpr uint32_t WSAEHOSTUNREACH = 10065;

} // namespace platform
