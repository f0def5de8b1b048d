/*
 * Ties a session's stream to the reactor and to the configured link security, closing the stream
 * when going offline but not on destruction.
 */
#include "hostagents/zurozira/session/reactive_sock_messenger.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/session_log.h"

#include <ace/Reactor.h>

ReactiveSockMessenger::ReactiveSockMessenger(ACE_Reactor* reactor, ByteStream& sessionStream)
    : MessengerImpl(reactor, kOnline), stream_(&sessionStream)
{
    // Without a reactor the messenger still starts online, just not registered for input.
    if (reactor != nullptr)
        reactor->register_handler(this, eventMask());
    applyLinkMode(false);
}

ReactiveSockMessenger::~ReactiveSockMessenger()
{
    // The base's going offline: it unregisters and leaves the stream to its owner.
    if (!isOffline())
        MessengerImpl::makeOffline(false);
}

int ReactiveSockMessenger::makeOffline(bool triggerCloseEvent)
{
    sessionLog(SessionLogLevel::DEBUG, "ReactiveSockMessenger::makeOffline fd = %d, state = %d mask = %d \n",
               get_handle(), state(), static_cast<int>(eventMask()));
    if (isOffline()) {
        sessionLog(SessionLogLevel::DEBUG, "ReactiveSockMessenger::makeOffline is already in OFFLINE state....");
        return 0;
    }
    // Unregisters first, while the stream still has its handle; closing may clear it.
    MessengerImpl::makeOffline(triggerCloseEvent);
    stream_->close();
    return 0;
}

void ReactiveSockMessenger::applyLinkMode(bool)
{
    // An empty value or "Plain-Text" also gives a secure link.
    setLinkSecure(ConnectorConfig::instance()->getValue(kConfigLinkMode) != kPlainTextLinkMode);
}

void ReactiveSockMessenger::setLinkSecure(bool secure)
{
    // Calls the base directly, since this class's own setSecure leads back here through
    // applyLinkMode and would recurse without end.
    MessengerImpl::setSecure(secure);
    stream_->setSslMode(secure);
}
