#pragma once
// What the app-aware mount settles for one image before its database is cloned: the clone's identity and folders
// from the provisioning options, the options of the request, and where the database and its archived logs are
// mounted with the point the logs are applied up to.
#include <map>
#include <memory>
#include <string>

class OracleInstance;

struct OracleAppMountImage {
    std::string sourceSid; // the SID the image was taken from
    std::string targetSid; // the clone's SID, an Oracle name
    std::string oracleHome;
    std::string osUser;
    std::string tnsAdminFolder;
    bool noTnsUpdate = false;
    bool standalone = false;
    bool useExistingOrapw = false;
    // The clone script's variables, starting as the image's provisioning options.
    std::map<std::string, std::string> environment;
    // The job application the image was taken from; empty when none has the source SID as its name.
    std::shared_ptr<OracleInstance> sourceApplication;

    std::string recoveryTime; // milliseconds since 1970, decimal; empty for none
    bool restoreOperation = false;
    std::string mountType; // "db", "log" or empty, as the request's policy options say
    bool fromChildBackup = false;
    std::string databaseMount;
    std::string archiveLogMount; // empty unless paired with an earlier step
    bool hasRecoveryPoint = false;
    std::string timeZone; // the backed-up host's, with a recovery point
    bool daylightSaving = false;
};
