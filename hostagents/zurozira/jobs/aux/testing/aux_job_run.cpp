/*
 * Drives a controller through init and start, pumps the link until the job is over, then empties
 * the appliance's end of the socket into the result.
 */
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"

#include "hostagents/zurozira/session/base_controller.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"

namespace aux_testing {

JobRun runJob(backup_testing::ApplianceLink& link, BaseController& controller, const std::string& request)
{
    JobRun run;
    run.initCode = controller.init(request);
    if (run.initCode == 0 && controller.start() == 0)
        run.ended = link.pumpUntil([&] { return controller.isFinished() && link.session().isDone(); });
    // Whatever the agent sent is in the socket by now; nothing more comes.
    session_testing::RawFrame frame;
    const int fd = link.socket().applianceFd();
    // The zero timeout takes only what has already arrived.
    while (session_testing::readRawFrame(fd, frame, 0))
        if (frame.code != ControlMessage::kCode)
            run.replies.push_back(frame.body);
    // Asked after the frames are read, because a stream shows its end only behind the data still
    // queued.
    run.closed = session_testing::peerClosed(fd, 0);
    return run;
}

} // namespace aux_testing
