#pragma once
// The filter manager's communication port (FilterConnectCommunicationPort, FilterGetMessage, FilterSendMessage) and
// the file-system control that a minifilter observes on a file (DeviceIoControl), over the stand-in of a minifilter
// driver: a program of the project listening on a SOCK_SEQPACKET socket named after the port in the root's
// activity_monitor/port/ folder (mode 0700). See filter_port_wire.h for what travels over it.
//
// A connection is two channels: one on which the driver posts its messages, one for commands with their replies.
// Only a listener running as root or as this process's own user is spoken to.
#include "hostagents/platform/com.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/overlapped_io.h"

#include <cstdint>
#include <string>

namespace platform {

constexpr HRESULT E_HANDLE_ = static_cast<HRESULT>(0x80070006);
constexpr HRESULT HRESULT_IO_PENDING = static_cast<HRESULT>(0x800703E5);

// The header the filter manager puts before every message it delivers.
constexpr uint32_t kFilterMessageHeaderSize = 16;

// S_OK with *port set; 0x80070002 when nothing listens on the port, 0x80070005 when the listener is neither root
// nor this process's user, or the HRESULT of another failure. Options, context and security attributes are taken
// for their Windows signature; none is supported (E_INVALIDARG when given).
// Fault point "FilterConnectCommunicationPort" (its code is the HRESULT returned).
HRESULT filterConnectCommunicationPort(const std::wstring& portName, uint32_t options, const void* context,
                                       uint16_t contextSize, const void* securityAttributes, HANDLE* port);

// Overlapped receive of the next message (header included) into buffer: HRESULT_IO_PENDING, after which the
// record's event is set once Internal (0 or a Win32 code) and InternalHigh (bytes) are final. A message larger than
// the buffer fills it and ends with ERROR_INSUFFICIENT_BUFFER. Once the driver has gone, the call fails at once with
// the HRESULT of ERROR_BROKEN_PIPE; on a handle that is not an open port with E_HANDLE_. The buffer and the record
// must stay valid until their event is set or the port is closed.
HRESULT filterGetMessage(HANDLE port, void* buffer, uint32_t size, OVERLAPPED* overlapped);

// Sends one command and waits (30 seconds at most, then the HRESULT of ERROR_TIMEOUT) for the driver's reply, of
// which at most replySize bytes are copied (*bytesReturned of them); a longer reply gives the HRESULT of
// ERROR_INSUFFICIENT_BUFFER. E_HANDLE_ on a handle that is not an open port. Callable from any thread. After a time-out
// the command channel is closed, so that a late reply is never taken for another command's.
HRESULT filterSendMessage(HANDLE port, const void* input, uint32_t inputSize, void* reply, uint32_t replySize,
                          uint32_t* bytesReturned);

// CloseHandle of a port: receives still pending end with ERROR_OPERATION_ABORTED before it returns, and touch their
// buffers no more. False with ERROR_INVALID_HANDLE for a handle that is not an open port.
bool closeFilterPort(HANDLE port);

// The activity monitor's private file-system control: no input, no output.
constexpr uint32_t kActivityVerifyControlCode = 0x000937CF;

// DeviceIoControl on a file handle without input or output. The minifilter's own control is handed to the stand-in
// listening on "\TalvoroActivityFilterPort" with the file, and succeeds once it has taken it; any other code, or that
// one with no minifilter listening, fails with ERROR_INVALID_FUNCTION as the file system does. False with the last
// error set.
bool deviceIoControlFile(HANDLE file, uint32_t controlCode);

} // namespace platform
