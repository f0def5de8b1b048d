#pragma once
// A messenger over a stream it does not own, registered for input only: the base messenger's behaviour on a real
// connection, for tests and test servers.
#include "hostagents/zurozira/session/messenger_impl.h"

namespace session_testing {

class StreamMessenger : public MessengerImpl {
public:
    StreamMessenger(ACE_Reactor* reactor, ByteStream& stream, int initialState = kOffline)
        : MessengerImpl(reactor, initialState), stream_(stream)
    {}
    ~StreamMessenger() override { makeOffline(false); }

    ACE_HANDLE get_handle() const override { return stream_.get_handle(); }
    void set_handle(ACE_HANDLE handle) override { stream_.set_handle(handle); }
    ByteStream& getStream() override { return stream_; }
    const ByteStream& getStream() const override { return stream_; }
    ACE_Reactor_Mask eventMask() const override { return ACE_Event_Handler::READ_MASK; }

private:
    ByteStream& stream_;
};

} // namespace session_testing
