/*
 * Makes one pass over the services; a result of 0 from runOnEveryService ends the phase as done,
 * and any other code fails it.
 */
#include "hostagents/zurozira/jobs/backup/post_send_app_metadata.h"

ExecutionResult PostSendAppMetadata::execute()
{
    const int code =
        runOnEveryService([](BackupService& service,
                             const BackupService::Started& started) { return service.postSendAppMetadata(started); },
                          OnRefusal::kGoOn, "BaseService::PostSendAppMetadata returned %d", nullptr);
    return code != 0 ? failed(code) : phaseDone();
}
