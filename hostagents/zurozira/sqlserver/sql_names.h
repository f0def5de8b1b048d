#pragma once
// The names of SQL Server's servers, instances and databases as the agent forms them, and their safe forms inside
// T-SQL: an outside name (a database, a file) never changes what a statement does.
#include <memory>
#include <string>

class Application;

// A name inside a bracketed identifier: every "]" doubled (a]b gives a]]b). Nothing else needs doubling there.
std::string escapeSqlName(const std::string& name);
// The bracketed identifier of a name: [a]]b].
std::string quoteSqlIdentifier(const std::string& name);
// The Unicode string literal of a text: N'O''Brien'.
std::string quoteSqlLiteral(const std::string& text);
// Whether a name can stand in a line of a sqlcmd script: no line break or other control character, which would
// let the name end the line and start one of sqlcmd's own commands.
bool fitsSqlScriptLine(const std::string& name);

// The server that reaches an instance: HOST\MSSQLSERVER (any case) is HOST, the default instance being reached by
// the host name alone; every other text is returned unchanged.
std::string getServerName(const std::string& instance);
// The database of an application name: the text after the last backslash of a name that begins with one
// (\LISTENER\Sales gives Sales); any other name whole.
std::string getDatabaseName(const std::string& applicationName);
// HOST gives HOST and MSSQLSERVER; HOST\INST its two parts; a path of more parts leaves both outputs unchanged.
// Always true.
bool splitServerInstance(const std::string& instancePath, std::string& server, std::string& instance);
// The instance path inside an application's full path: from its second character up to its last backslash
// (\SRV\INST\Sales gives SRV\INST); a full path without backslash gives an empty text.
std::string instancePathOfFullPath(const std::string& fullPath);

// Whether a sqlcmd run against the server (or instance) text takes " -M": some instance of the host's instance
// map whose network name is the text's host part (before its first backslash, ignoring case) is SQL Server 2012
// or later (its version text's last "(" is followed by a major version above 10).
bool useMultiSubnetFailover(const std::string& serverOrInstance);

// The instance path of a clustered application: its full path's instance path (or the full path whole), replaced
// by the full path of the first cluster record keyed by it (the availability-group name of a group's record, the
// network name of others), then by the instance that hosts the availability group named by the logical path.
std::string getClusterNameForApplication(const std::shared_ptr<Application>& application);
// The server of a clustered application: the logical path, replaced by the group's name for a database of an
// availability group, or by the network name of the cluster record whose full path is the logical path.
std::string getClusterServerName(const std::shared_ptr<Application>& application);
