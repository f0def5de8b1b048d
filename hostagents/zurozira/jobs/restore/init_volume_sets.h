#pragma once
// Phase 3: rebuilds the backup's volume sets from the host metadata of the restore-init request (or from its
// applications), hands every restore service the job's data movement mode, request and snapshot set, receives
// the backup's configuration files, lets the services prepare the applications of a mount and answers
// restore-init. Then it waits for restore-prepare: the LUN mappings, SAN ports, restore options and NAS shares of
// the image, and, when the metadata gave no volume set, sets made from the volumes found on the mapped LUNs. The
// reply to restore-prepare is the next state's; this one answers it only when it fails.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class XmlCommand;

class InitVolumeSets : public RestoreState {
public:
    // "Encountered malformed restore-prepare command": restore-prepare missing, unreadable or another request.
    static constexpr int32_t kErrorMalformedPrepare = 5027;
    // The name of a set made from the i-th volume found on the mapped LUNs is this followed by i.
    static constexpr const char* kGenericSetPrefix = "generic_volume_";

    explicit InitVolumeSets(RestoreController& controller);

    ExecutionResult execute() override;
    // The restore-prepare request (whatever arrives first is taken as it).
    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;

    // A "volumeSet" text for an application of backup metadata that lists no volume set: one live volume per
    // logical volume (the last one first) and one staging volume named after the application. 0 with the text,
    // or -1 when the application gives none (not an "application" element, no name or type, of type "VMBackup"
    // or "Generic", or without logical volumes).
    static int convertApplicationToVolumeSet(const XmlCommand* application, std::string& text);
    // The "volumeSet" text of the set "generic_volume_<index>" made from one record of a volume found on a
    // mapped LUN: each service's live and staging groups, those of a later service first.
    std::string convertGenericVolumeMetadata(const std::string& record, int index);
    // The checksum the backup sent with each configuration file (the backup job's, over the same padded buffer).
    static uint32_t computeFileChecksum(const unsigned char* data, size_t length);

protected:
    // Volume sets, the services' parameters and the configuration files; 0 or an error code.
    virtual int initVolSets();
    // A mount with provisioning options: every service prepares the applications; 0 or the first failure.
    virtual int initApplicationsForMount();
    // Sends the reply to the request named `root`; 0 when the code is 0 and the reply went, kErrorConnectionLost
    // when it did not go, else 1.
    virtual int sendRestoreInitResponse(int code, const std::string& root);
    // Asks every service for the metadata of the volumes on the mapped LUNs; 0 or the first failure.
    virtual int getFsMetadataFromMappedLuns(std::map<std::string, bool>& bootDisks, std::vector<std::string>& records);

private:
    // restore-prepare's children: object mappings, restore options, SAN ports.
    void readPrepareChildren(XmlCommand& request);
    // The NAS shares of restore-prepare, each given to the set it names; 0 or the first failure.
    int attachNasShares(XmlCommand& request);
    // The sets made from the volumes found on the mapped LUNs; 0 or the services' failure.
    int volumeSetsFromMappedLuns();
};
