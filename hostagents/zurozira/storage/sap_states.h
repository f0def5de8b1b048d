#pragma once
// The storage-management states that run the SAP scripts of the installation, on the session thread: the host's
// preparation for an SAP system (or its clean-up) through PowerShell, and the restore of one SAP database kind
// through its shell script. Each parameter of the request ("arguments" children) reaches the script as arguments
// of its own, never as text of a command line; a parameter whose name marks a secret (isSecretName) never reaches
// a command line at all, where every process of the host reads it: the script reads it on its standard input, one
// "<name>=<value>" line each in request order, then the input's end (a value with a line break is refused before
// anything runs, with the code of an unparsable request). Both replies carry the script's exit code when it is not
// 0.
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <chrono>

class SapConfig : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;
    static constexpr int kErrorScriptFailed = 5730;
    static constexpr int kErrorScriptMissing = 5731;
    // A script still running after this long is ended and has failed.
    static constexpr std::chrono::seconds kScriptLimit{3600};

    explicit SapConfig(StorageMgmtController& controller);

protected:
    // Runs powershell.exe -ExecutionPolicy Bypass -File <install>\tal_scripts\sap\<script> -<name>:<value> ...
    // (addPowershellParameter: a value beginning with "-" binds as the value), the secrets on standard input:
    // cleanup-jov.ps1 for the "optiontype" "cleanup", else configurePrerequisites.ps1 for the "apptype"
    // "sqlserver" or "filesystem"; any other request names no script and fails with kErrorScriptMissing before
    // anything runs. kErrorUnparsable for a parameter name other than letters, digits and "_", before anything
    // runs; kErrorScriptFailed when the script did not start, ran past kScriptLimit or exited with another code
    // than 0.
    int step() override;
    // "scripterror": the script's exit code (or kErrorScriptMissing), when not 0.
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    int scriptExitCode_ = 0;
};

class SapRestore : public StorageMgmtState {
public:
    static constexpr int kErrorUnparsable = 5001;
    static constexpr int kErrorScriptFailed = 5732;
    static constexpr int kErrorScriptMissing = 5733;
    static constexpr std::chrono::seconds kScriptLimit{3600};
    // The job ends this long after the reply has gone.
    static constexpr std::chrono::seconds kEndDelay{60};

    explicit SapRestore(StorageMgmtController& controller);

protected:
    // Runs <install>\tal_scripts\<kind>\automation\Restore\restore.sh (the "apptype" "filesystem":
    // <install>\tal_scripts\filesystem\automation\configurePrerequisites.sh) with one "<name>=<value>" argument per
    // parameter but the secrets: "JovPassword" reaches it in its environment only, the others on its standard input. kErrorScriptMissing when nothing is
    // at that path; kErrorUnparsable and kErrorScriptFailed as for SapConfig.
    int step() override;
    // The reply, then kEndDelay on the platform clock before the state's outcome.
    int sendResponse(int code) override;
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    int scriptExitCode_ = 0;
};
