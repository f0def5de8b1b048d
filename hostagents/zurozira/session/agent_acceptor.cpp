#include "hostagents/zurozira/session/agent_acceptor.h"

#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/session/descriptor_budget.h"
#include "hostagents/zurozira/session/session_limits.h"
#include "hostagents/zurozira/session/session_log.h"

#include <ace/INET_Addr.h>

#include <cerrno>
#include <cstring>

namespace {

// How long the shut-down waits for the sessions it ended.
constexpr int64_t kStopWaitMs = 5000;
// How long the listener rests when no descriptor can be had even to refuse a connection.
constexpr int kNoDescriptorPauseSeconds = 1;

} // namespace

int AgentAcceptor::listenOn(const ACE_INET_Addr& address, ACE_Reactor* reactor)
{
    if (this->open(address, reactor, 0 /* flags */, 1 /* use_select */, 1 /* reuse_addr */) != 0)
        return -1;
    if (!isListening())
        return 0;
    if (!platform::setHandleInformation(static_cast<int>(this->get_handle()), platform::HANDLE_FLAG_INHERIT, 0))
        sessionLog(SessionLogLevel::WARN, "Failed to mark listening socket as not inheritable\n");
    // Held from here on, so that a connection arriving when no descriptor is left can still be told no.
    if (!platform::reserveDescriptor())
        sessionLog(SessionLogLevel::WARN, "AgentAcceptor - no descriptor could be kept in reserve for refusals\n");
    return 0;
}

bool AgentAcceptor::isListening() const { return const_cast<AgentAcceptor*>(this)->get_handle() != ACE_INVALID_HANDLE; }

void AgentAcceptor::restForDescriptors(int error)
{
    // Not even the reserve helps (the limit was lowered below what is open): the listener would report the same
    // connection ready without end. It rests instead, and the peers wait with it.
    const ACE_Time_Value rest(kNoDescriptorPauseSeconds);
    if (pausedForDescriptors_ || this->reactor() == nullptr ||
        this->reactor()->schedule_timer(this, nullptr, rest) == -1)
        return;
    this->reactor()->suspend_handler(this);
    pausedForDescriptors_ = true;
    sessionLog(SessionLogLevel::WARN,
               "AgentAcceptor - no descriptor is left to accept connections with (%s); accepting again in %d seconds\n",
               std::strerror(error), kNoDescriptorPauseSeconds);
}

int AgentAcceptor::handle_timeout(const ACE_Time_Value&, const void*)
{
    if (pausedForDescriptors_) {
        pausedForDescriptors_ = false;
        this->reactor()->resume_handler(this);
    }
    return 0;
}

int AgentAcceptor::close()
{
    if (this->reactor() != nullptr)
        this->reactor()->cancel_timer(this);
    pausedForDescriptors_ = false;
    int result = ACE_Acceptor<SessionContext, TAL_SSL_SockAcceptor>::close();
    int left = SessionContext::endAllSessions(kStopWaitMs);
    if (left > 0)
        sessionLog(SessionLogLevel::WARN, "AgentAcceptor::close - %d sessions still running at shut-down\n", left);
    return result;
}

int AgentAcceptor::accept_svc_handler(SessionContext* handler)
{
    if (this->acceptor().accept(handler->peer(), nullptr, nullptr, 1 /* restart */, false) == -1) {
        const int error = errno;
        handler->close(CLOSE_DURING_NEW_CONNECTION);
        if (error == EMFILE || error == ENFILE) {
            std::string peer;
            if (platform::refuseWithReserveDescriptor(static_cast<int>(this->get_handle()), peer)) {
                sessionLog(SessionLogLevel::WARN,
                           "AgentAcceptor - no descriptor is left for the connection from %s (%s); it is refused "
                           "and closed\n",
                           peer, std::strerror(error));
            } else {
                restForDescriptors(error);
            }
        }
        return -1;
    }
    std::string why;
    if (!DescriptorBudget::admitsNow(static_cast<unsigned>(SessionContext::sessionsSettingUp()), why)) {
        std::string address, addressAndPort;
        handler->getPeerAddress(address, addressAndPort);
        sessionLog(SessionLogLevel::WARN, "AgentAcceptor - the connection from %s is refused and closed: %s\n",
                   addressAndPort, why);
        handler->peer().close();
        handler->close(CLOSE_DURING_NEW_CONNECTION);
        return -1;
    }
    const int limit = sessionLimits().maxSessions;
    if (SessionContext::usedSlots() >= limit) {
        std::string address, addressAndPort;
        handler->getPeerAddress(address, addressAndPort);
        // The peer that has proven nothing and keeps its session waiting longest makes room, so a crowd of peers
        // that connect and stay silent can never lock the appliance out, however fast it comes back. Proven
        // sessions are never ended for it, nor are sessions whose peers get on with their part.
        if (SessionContext::displaceStalledUnproven()) {
            sessionLog(SessionLogLevel::WARN,
                       "AgentAcceptor - %d sessions are open, the limit; the unproven one whose peer has kept it "
                       "waiting longest makes room for the connection from %s\n",
                       limit, addressAndPort);
            return 0;
        }
        sessionLog(SessionLogLevel::WARN,
                   "AgentAcceptor - %d sessions are open, the limit, and none waits on a peer that has proven "
                   "nothing; refusing the connection from %s\n",
                   SessionContext::usedSlots(), addressAndPort);
        handler->peer().close();
        handler->close(CLOSE_DURING_NEW_CONNECTION);
        return -1;
    }
    return 0;
}
