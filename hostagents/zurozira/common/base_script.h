#pragma once
// One user script of a job: where it lies below the scripts folder, the phase it belongs to, its arguments, its
// own environment variables and its time limit.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class XmlCommand;

class BaseScript {
public:
    // The limit a definition gets when it gives none, or one that is not a number (seconds).
    static constexpr int32_t kDefaultTimeoutSeconds = 600;
    // The name of the masking-set script, which lies outside the scripts folder.
    static constexpr const char* kOptimScriptName = "//OPTIM//";

    BaseScript() = default;
    virtual ~BaseScript() = default;

    // Fills the script from a "script" element; 0.
    virtual int parse(const XmlCommand& element);
    // Adds a variable; a name already present keeps its value.
    virtual void setParameter(const std::string& name, const std::string& value);
    // Whether the script may be run; here every script may.
    virtual bool validate(int& errorCode);

    std::string path;
    std::string phase;
    // Seconds; 0 is no limit.
    int32_t timeout = 0;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

// A script that the agent runs from its scripts folder: only a file that Windows starts by itself (a batch or
// command file, or a program) that lies in that folder or below it.
class ConnectorScript : public BaseScript {
public:
    static constexpr int kErrorNotFound = 5560;
    static constexpr int kErrorNoFileInformation = 5561;
    static constexpr int kErrorNotExecutable = 5562;

    bool validate(int& errorCode) override;
};

// Whether a script path from a request stays below the scripts folder: no absolute or UNC path, no drive letter or
// stream (":"), no parent-folder step, and no double quote (which would end the quoted program path).
bool staysInScriptsFolder(const std::string& path);

// The file a script path names: the masking-set script for its special name, else the path below the scripts
// folder of the installation; empty for an empty path.
std::string resolveScriptPath(const std::string& path);
