#pragma once
// Out-of-band: the platform's provider snapshots the volumes, copy engines copy them onto staging volumes. Its own steps come with
// their road; until then it has the base's.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

class VssOOBAppBackupHandler : public VssBackupHandler {
public:
    using VssBackupHandler::VssBackupHandler;
    Kind kind() const override { return Kind::OutOfBand; }
};
