#pragma once
// A messenger over a connection that a session accepted. The stream belongs to the session; the messenger is
// online and registered for input from construction, and a reconnect may move a new connection into it.
#include "hostagents/zurozira/session/messenger_impl.h"

class ReactiveSockMessenger : public MessengerImpl {
public:
    // LinkMode value that makes the link plain text (compared exactly).
    static constexpr const char* kPlainTextLinkMode = "plain-text";

    ReactiveSockMessenger(ACE_Reactor* reactor, ByteStream& sessionStream);
    // Leaves the reactor without closing the session's stream.
    ~ReactiveSockMessenger() override;

    ACE_HANDLE get_handle() const override { return stream_->get_handle(); }
    // Takes over a new connection (a reconnect).
    void set_handle(ACE_HANDLE handle) override { stream_->set_handle(handle); }
    ByteStream& getStream() override { return *stream_; }
    const ByteStream& getStream() const override { return *stream_; }
    ACE_Reactor_Mask eventMask() const override { return ACE_Event_Handler::READ_MASK; }

    // Unregisters and closes the session's stream.
    int makeOffline(bool triggerCloseEvent) override;
    // The link's security follows LinkMode, whatever the caller asks for.
    void setSecure(bool secure) override { applyLinkMode(secure); }

    // Secure (and the stream SSL) unless LinkMode is exactly "plain-text". The argument is not used.
    virtual void applyLinkMode(bool ignored);
    // Sets the secure flag and the stream's SSL flag.
    virtual void setLinkSecure(bool secure);

private:
    ByteStream* stream_;
};
