#pragma once
// One end of a message link: what the link's users (observers, states, controllers, dispatchers) call. The
// reactor-driven implementation and its variants are in messenger_impl.h; a user includes this header alone, so
// that the reactor's headers stay out of its files.
#include "hostagents/zurozira/session/byte_stream.h"
#include "hostagents/zurozira/session/io_handler.h"

#include <cstdint>
#include <cstdio>
#include <string>

class ACE_Reactor;
class ACE_Time_Value;
class MessengerEventObserver;

class Messenger {
public:
    static constexpr int kOffline = 0;
    static constexpr int kOnline = 1;
    static constexpr int kClosing = 2;

    virtual ~Messenger() = default;

    // Each observer at most once, in registration order; not owned.
    virtual void addObserver(MessengerEventObserver* observer) = 0;
    virtual void removeObserver(MessengerEventObserver* observer) = 0;

    virtual ACE_HANDLE getHandle() const = 0;
    // The stream the messenger reads and writes.
    virtual ByteStream& getStream() = 0;
    virtual const ByteStream& getStream() const = 0;

    virtual bool isOnline() const = 0;
    virtual bool isOffline() const = 0;
    virtual bool isClosing() const = 0;
    virtual int makeOnline() = 0;
    virtual int makeOffline(bool triggerCloseEvent) = 0;
    virtual void setClosing() = 0;
    // Has the reactor run the output event on its thread; -1 without a reactor.
    virtual int notify() = 0;

    // One message; a null code or type sends 0. 0 or -1. With makeOffline, a failed send takes the link offline.
    virtual int send(ACE_HANDLE file, int64_t* offset, uint64_t length, const uint32_t* code = nullptr,
                     const uint32_t* type = nullptr, bool makeOffline = false) = 0;
    virtual int send(const std::string& text, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
                     bool makeOffline = false) = 0;
    virtual int send(const char* data, uint64_t length, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
                     bool makeOffline = false) = 0;
    // The whole file as one message.
    virtual int sendFile(const std::string& path, const uint32_t* code = nullptr, const uint32_t* type = nullptr,
                         bool makeOffline = false) = 0;

    // The next ordinary message, synchronously: 0 (a message, or none after a read time-out without a caller's
    // time-out), -1 (closed, reset, broken or offline), -2 (the caller's time-out passed).
    virtual int recv(IOHandler::ReceiveBuffer& buffer, uint32_t* code = nullptr, uint32_t* type = nullptr,
                     const ACE_Time_Value* timeout = nullptr) = 0;
    // Into an open file; *written gets the bytes written, or 0 when the result is not 0.
    virtual int recvFile(FILE* file, uint64_t* written, uint32_t* code = nullptr, uint32_t* type = nullptr,
                         const ACE_Time_Value* timeout = nullptr) = 0;
    virtual int recvString(std::string& text, uint32_t* code = nullptr, uint32_t* type = nullptr,
                           const ACE_Time_Value* timeout = nullptr) = 0;

    // Control messages; the result of the send.
    virtual int sendHeartBeat(const std::string& text, const uint32_t* type, bool makeOffline = false) = 0;
    virtual int sendAbort(const std::string& text, bool makeOffline = false) = 0;

    virtual ACE_Reactor* getReactor() const = 0;
    virtual bool hasNoPayload() = 0;
    virtual void setSecure(bool secure) = 0;
    virtual bool isSecure() const = 0;

    // A repeating timer; false when offline, without a reactor or when the reactor refused it.
    virtual bool startTimer(const ACE_Time_Value& interval, const void* argument) = 0;
    virtual bool cancelTimer() = 0;
    // One expiry after the stored interval (a heartbeat arrived); false without a reactor.
    virtual bool restartTimer() = 0;
    virtual bool hasTimer() const = 0;
    virtual ACE_Time_Value getTimerInterval() const = 0;

protected:
    Messenger() = default;
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;
};
