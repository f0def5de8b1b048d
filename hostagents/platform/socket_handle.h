#pragma once
// Duplicating and closing socket handles (DuplicateHandle / WSADuplicateSocket, closesocket). A connection that
// moves between sessions keeps its socket; only the handle that refers to it changes.
namespace platform {

// A second handle for the socket of `handle`, not inherited by child processes. -1 with the last error set.
// Fault name "DuplicateHandle".
int duplicateSocketHandle(int handle);
// Makes the handle number `target` refer to the socket of `source`, closing what `target` referred to before,
// in one step (no moment in which `target` is free for another use). Not inherited by child processes. False
// with the last error set. Fault name "DuplicateHandle".
bool duplicateSocketHandleOnto(int source, int target);
// Whether the handle refers to a socket (a pipe or file handle stands in for one in some tests and tools).
bool isSocketHandle(int handle);
// Closes a handle. False with the last error set (ERROR_INVALID_HANDLE for one that is not open).
bool closeSocketHandle(int handle);
// Ends the connection both ways (shutdown SD_BOTH) and keeps the handle: whoever waits to read it sees the end.
// False with the last error set.
bool shutdownSocketHandle(int handle);
// Whether bytes the peer sent wait on the socket, unread (ioctlsocket FIONREAD above 0). False when none do or the
// handle is no socket.
bool hasUnreadInput(int handle);

} // namespace platform
