/*
 * Sends each finished line to exactly one place: the installed sink if there is one, otherwise the
 * job-status logger.
 */
#include "hostagents/zurozira/session/session_log.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/session/rux_logger.h"

namespace {

SessionLogSink& installedSink()
{
    static SessionLogSink sink;
    return sink;
}

} // namespace

void setSessionLogSink(SessionLogSink sink) { installedSink() = std::move(sink); }

bool sessionLogEnabled(int level)
{
    // A sink receives lines of every level; the logger's threshold counts only when no sink is
    // installed.
    if (installedSink())
        return true;
    return level >= RuxLogger::instance()->threshold();
}

void sessionLogWrite(int level, const std::string& text)
{
    platform::ErrorPreserver keep;
    if (const SessionLogSink& sink = installedSink()) {
        sink(level, text);
        return;
    }
    RuxLogger::instance()->log(level, text);
}
