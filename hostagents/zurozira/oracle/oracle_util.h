#pragma once
// Small Oracle helpers shared by the jobs and the Oracle services.
#include <cstdint>
#include <string>

namespace OracleUtil {

// The grid-keeper file could not be written.
constexpr int32_t kErrorKeepGridUser = 5159;

// Records the Oracle grid user in the grid-keeper file, once: a file already there is kept as it is, and an empty
// name records nothing. 0, or kErrorKeepGridUser when the folder or the file cannot be made.
int32_t keepGridUser(const std::string& user);

// The account of a request's options: an option list ("key#value|...") that names "username" gives it and its
// "password" (sent protected, so decrypted here); other options are read as XML, whose attributes "username" and
// "password" give them as they stand. 0 when both are non-empty, else -1 (what was found is still given).
int32_t getCredentials(const std::string& options, std::string& userName, std::string& password);

// Readers of an Oracle application's policy options ("key#value|..."). The service name of this node: the entry of
// option "clusternodes" (comma-separated "<host>:<service>") whose host is this host (first labels, without case),
// else option "servicename"; empty when neither gives one.
std::string getNodeServiceName(const std::string& options);
std::string getUserRole(const std::string& options);
std::string getNamedListener(const std::string& options);

// The hidden file that holds an application's password of a kind ("dp" database, "cp" recovery catalog) while the
// Oracle tools need it: /var/tal/log/.<kind>_<application>.
std::string credentialFilePath(const std::string& application, const std::string& kind);
// Replaces the application's credential file of that kind with the protected form of the password. The folder is
// the agent's alone (made 0700 when missing; a link or a folder open to others is refused) and the file is 0600.
// An application or kind that is not one plain name writes nothing. Whether the file was written.
bool storeCredentialFile(const std::string& password, const std::string& application, const std::string& kind);

} // namespace OracleUtil
