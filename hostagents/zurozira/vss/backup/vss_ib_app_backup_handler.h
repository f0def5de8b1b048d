#pragma once
// In-band: the agent's own provider holds the applications frozen while the appliance snapshots its storage. Its own steps come with
// their road; until then it has the base's.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

class VssIBAppBackupHandler : public VssBackupHandler {
public:
    using VssBackupHandler::VssBackupHandler;
    Kind kind() const override { return Kind::InBand; }
};
