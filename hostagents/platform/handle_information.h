#pragma once
// SetHandleInformation / GetHandleInformation on descriptors (files and sockets): the inherit flag is the opposite
// of close-on-exec.
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t HANDLE_FLAG_INHERIT = 0x1;

// Sets the flags of mask to their values in flags. False with the last error set (ERROR_INVALID_HANDLE for a
// descriptor that is not open). Fault name "SetHandleInformation".
bool setHandleInformation(int handle, uint32_t mask, uint32_t flags);
bool getHandleInformation(int handle, uint32_t& flags);

// Not a Windows call: the next connection on a listening socket, never inheritable (WSA_FLAG_NO_HANDLE_INHERIT):
// a child started by another thread meanwhile must not hold it, as it could if the flag were set after accepting.
// -1 with errno as accept leaves it.
int acceptNotInherited(int listener);

// Not a Windows call either: for a listener whose accept fails because the process (or the system) has no descriptor
// left. Left alone, such a connection waits in the listen queue while the listener reports it ready on every pass;
// this accepts it on the one descriptor kept in reserve for the purpose and closes it at once, so its peer hears
// no at once. True when a connection was refused so (its peer's "address:port" in `peer`, when it has an IPv4 one);
// false (nothing done) without a reserve or when accept failed for another reason. The reserve is taken again
// straight after; reserveDescriptor takes it first (true when held).
bool reserveDescriptor();
// Not a Windows call (its handles have no such limit): how many descriptors the process holds and the most it may
// hold now (the soft RLIMIT_NOFILE, read on each call: another process may lower it); false when they cannot be
// counted, which a caller takes for "none left".
bool descriptorUse(unsigned& open, unsigned& limit);
bool refuseWithReserveDescriptor(int listener, std::string& peer);

// Not a Windows call (its handle table grows without a pause): makes the process's descriptor table hold `count`
// descriptors at least (as many as the soft RLIMIT_NOFILE allows, when that is fewer). For the start of a program,
// before it has a second thread: once threads share the table, each time it grows the thread that needs the next
// descriptor waits for the kernel's RCU grace period (about 8 ms) and every other thread that opens anything waits
// with it, where a copy of many small files would grow it from 64 to 512. Nothing stays open and no open descriptor
// is touched; nothing is reported (the table then grows as it would have).
void reserveDescriptorTable(unsigned count);

} // namespace platform
