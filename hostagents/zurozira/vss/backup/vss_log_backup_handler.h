#pragma once
// SQL Server transaction-log backups onto a log staging volume. Its own steps come with
// their road; until then it has the base's.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

class VssLogBackupHandler : public VssBackupHandler {
public:
    using VssBackupHandler::VssBackupHandler;
    Kind kind() const override { return Kind::Log; }
};
