#pragma once
// Repairs the Oracle installations of a host that was converted into a virtual machine: the HOST of every ADDRESS
// record in each home's tnsnames.ora and listener.ora becomes the address through which the appliance reached the
// agent, then the homes' automatically started database services and their listeners are started. Runs on the
// storage-management service thread.
//
// The homes come from the registry and the address from the connection: both are outside input. A home is used
// only as an absolute folder path; the address only when it reads as a host name or address (it is written into
// the .ora files, where a parenthesis or a line end would change what they say). The files are replaced
// atomically, so a failed write leaves the original; the tools run from argument vectors.
#include <map>
#include <string>
#include <vector>

class SessionContext;

class OracleReconfiguration {
public:
    // Text order of the home paths, each with its active flag.
    using Homes = std::map<std::string, bool>;
    using SidsOfHomes = std::map<std::string, std::vector<std::string>>;

    static constexpr int kToolTimeLimitSeconds = 1800;

    explicit OracleReconfiguration(SessionContext* session);

    // 0; 1 when no host name can be read, the address is unusable, or a home has no network\admin folder (the
    // homes before it are edited, nothing is started).
    int handleOracle();

    // Always 0: registry failures are logged and only shorten the lists.
    static int getOracleHomes(Homes& homes, SidsOfHomes& sids);
    // 0, or 1 when the home has no network\admin folder.
    static int updateOraConfiguration(const std::string& home, const std::string& address);
    // 0 when rewritten, 1 when the file cannot be read or replaced (it is then left as it was).
    static int updateOraFile(const std::string& path, const std::string& address);
    // The file's text with the HOST of each ADDRESS record pointed at the address, every line ending in "\n".
    static std::string pointAddressesAt(const std::string& text, const std::string& address);
    static void startOracleDatabases(const std::string& home, const std::vector<std::string>& sids);
    static void startOracleService(const std::string& sid);
    static void startOracleListener(const std::string& home);

    // A host name or an IPv4 or IPv6 address: letters, digits, ".", "-", ":" and "_", at most 255 characters.
    static bool isUsableAddress(const std::string& address);

private:
    SessionContext* session_;
};
