#pragma once
// Identifies the job's backup targets (the volume sets of every service), reloads the out-of-band sets' staging
// state from the previous backup's catalog, answers the appliance's "backup-start" request with the job's host
// objects and staging components, then waits for "backup-prepare". That request brings the appliance's SAN ports
// and, per staging component, the staging LUN or NAS share; it decides the job's data movement mode (out-of-band
// when it carries "appcomponents").
//
// Unlike the later states, its replies go once, without waiting for a reconnect, and its wait ends at the first
// heartbeat that cannot be sent or at any close of the session.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

#include <string>

class BackupVolumeSet;

class DiscoverBackupTargets : public EngineDialogueState {
public:
    static constexpr int kErrorWrongRequest = 5012;
    // The configuration file that holds the previous backup's catalog.
    static constexpr const char* kCatalogFile = "Catalog.xml";

    explicit DiscoverBackupTargets(BackupController& controller);

    // Asks every service for its volume sets and gathers them; 0 or the first refusal's or the wait's code.
    int identifyBackupTargets();
    // Builds and sends the "backup-start" reply for the code; the send's result.
    int sendXmlResponse(int code);

    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onHeartbeatTimeout(Messenger& messenger) override;
    void onSessionClosed(Messenger& messenger) override;

protected:
    int runSteps() override { return identifyBackupTargets(); }
    int sendReply(int code) override { return sendXmlResponse(code); }

private:
    // Reloads the out-of-band volume sets named in the previous catalog.
    void reloadFromCatalog();
    // Takes the SAN ports, the staging components and the data movement mode from "backup-prepare".
    void readPrepareRequest(XmlCommand& request);
    void readStagingComponent(XmlCommand& component);
    int sendOnce(const std::string& text);
};
