#pragma once
// The RPC runtime's client side for the activity monitor's interface: one binding is one connection to the
// service's local socket (activity_monitor/rpc.sock under the platform root), and each procedure is a call on it.
// The binding steps keep the runtime's names and order (compose the string binding, bind, set the authentication,
// set the time-outs) so that the caller reports each as it would there. Setting the authentication is where the
// two ends check each other: the server's process must run as root or as this process's user (SO_PEERCRED), and
// the server must have accepted this client.
//
// Every call returns a 32-bit status, 0 for success; a failure of the connection or a malformed answer is a status
// too (RPC_S_CALL_FAILED, RPC_X_BAD_STUB_DATA), after which the binding is closed.
#include "hostagents/platform/activity_monitor_wire.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using activity_monitor_wire::BitmapInfo;

// The socket's path, and the folder that holds the service's state and socket.
std::string activityMonitorSocketPath();

class ActivityMonitorClient {
public:
    ActivityMonitorClient() = default;
    ~ActivityMonitorClient() { close(); }
    ActivityMonitorClient(const ActivityMonitorClient&) = delete;
    ActivityMonitorClient& operator=(const ActivityMonitorClient&) = delete;

    // RpcStringBindingComposeW: "ncalrpc:[<socket path>]". Fault point "RpcStringBindingComposeW".
    static uint32_t composeBinding(std::wstring& binding);
    // RpcBindingFromStringBindingW: connects. RPC_S_INVALID_STRING_BINDING for another text, RPC_S_SERVER_UNAVAILABLE
    // when no service listens. Fault point "RpcBindingFromStringBindingW".
    uint32_t bind(const std::wstring& binding);
    // RpcBindingSetAuthInfoW: checks the server's user and waits for the server's verdict on this client;
    // ERROR_ACCESS_DENIED for either refusal. Fault point "RpcBindingSetAuthInfoW".
    uint32_t setAuthInfo();
    // RpcMgmtSetComTimeout: the time allowed to reach the server; a local socket has nothing to wait for. Fault
    // point "RpcMgmtSetComTimeout".
    uint32_t setComTimeout(uint32_t value);
    // RpcBindingSetOption with the call time-out: no answer within that many milliseconds fails the call. Fault
    // point "RpcBindingSetOption".
    uint32_t setCallTimeout(uint32_t milliseconds);
    bool bound() const { return socket_ >= 0; }
    void close();

    uint32_t ping();
    // A context of 0 starts an enumeration; the service empties it after the last item (status 259).
    uint32_t listFiles(uint64_t& context, uint64_t& fileId, GUID& volumeGuid, uint32_t length, std::wstring& name);
    uint32_t listBitmaps(const GUID& volumeGuid, uint64_t fileId, uint64_t& context, BitmapInfo& info, uint32_t length,
                         std::wstring& path);
    // The pipe: `take` receives each non-empty piece as it arrives.
    uint32_t copyBitmap(uint64_t bitmapId, const std::function<void(const uint8_t*, size_t)>& take);
    uint32_t startTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info);
    uint32_t startTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, uint64_t fileSize,
                            uint32_t blockSize, BitmapInfo& info);
    uint32_t stopTracking(const std::wstring& path);
    uint32_t deleteBitmap(uint64_t bitmapId);
    uint32_t synchronize(uint64_t fileTime);
    uint32_t dumpDriverInfo();

private:
    // Sends the request and reads the Reply (its status taken off the body); pieces before it go to `take`.
    uint32_t call(uint16_t procedure, std::vector<uint8_t> request, std::vector<uint8_t>& reply,
                  const std::function<void(const uint8_t*, size_t)>* take = nullptr);
    // A call answered with a BitmapInfo, which is handed back only on success.
    uint32_t callForBitmapInfo(uint16_t procedure, std::vector<uint8_t> request, BitmapInfo& info);
    bool readFrame(activity_monitor_wire::Frame& frame);
    uint32_t fail(uint32_t status);

    int socket_ = -1;
    bool authenticated_ = false;
    activity_monitor_wire::FrameReader reader_;
};

} // namespace platform
