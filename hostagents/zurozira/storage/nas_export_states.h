#pragma once
// The NAS export requests of storage management: "nasexport" publishes volumes of the host over NFS and SMB under
// the request's rules, and answers with the exports in force; "nasunexportall" removes every export of the volumes
// it names. Both read every "exportvolume" of every "modifyexports" and work on the session thread through the disk
// manager. A host that exports over neither protocol refuses both before it asks the disk manager anything.
#include "hostagents/zurozira/storage/export_volume.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <vector>

class NasExport : public StorageMgmtState {
public:
    static constexpr int kErrorMissingShares = 5205;
    // A volume's "subdirpath" climbs out of it (".."); refused before anything else is asked.
    static constexpr int kErrorInvalidExport = 5206;
    // The host exports over neither protocol.
    static constexpr int kErrorExportNotSupported = 697;

    explicit NasExport(StorageMgmtController& controller);

    const std::vector<ExportVolume>& exportedVolumes() const { return exported_; }

protected:
    // Every volume's rules are checked before any volume is exported, so a rule refused leaves all unexported.
    // 0, the reading's code, the check's answer, or the first non-zero answer of an export or a listing.
    int step() override;
    // On failure the code's "message"; on success the "exportedmap" of the exported volumes, last exported first.
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    std::vector<ExportVolume> requested_;
    std::vector<ExportVolume> exported_;
};

class NasUnexportall : public StorageMgmtState {
public:
    explicit NasUnexportall(StorageMgmtController& controller);

protected:
    // 0, the reading's code, or the first non-zero answer of an unexport. Every volume is tried; one whose unexport
    // failed keeps its export notice.
    int step() override;
    // The reply carries the export request's opcode, "nasexport", and no message.
    int sendResponse(int code) override;

private:
    std::vector<ExportVolume> volumes_;
};
