#pragma once
// SQL Server transaction-log backups onto a log staging volume. Its own steps come with their road; until then
// its identify fails (the base's would build the staging sets of a regular backup) and the rest are the base's.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

class VssLogBackupHandler : public VssBackupHandler {
public:
    using VssBackupHandler::VssBackupHandler;
    Kind kind() const override { return Kind::Log; }
    int identifyBackupTargets(ExecutionResult&, ConfigFileTable) override
    {
        return stepNotAvailable("identifyBackupTargets");
    }
};
