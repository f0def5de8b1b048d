/*
 * Models one Oracle database instance: its identity and credentials, the argument it connects
 * with, and the queries run through its script runner. Options and names are set first, because
 * each run builds its connect argument afresh from the current fields. Scripts, catalogue keys and
 * inline statements all go through checkedConnectArgument, which refuses values that would break
 * the argument's format, and then to the runner. The object also adds its Oracle attributes to the
 * XML of its base class. The free functions at the end make the same kind of checks available to
 * other code.
 */
#include "hostagents/zurozira/oracle/oracle_instance.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

#include <cctype>
#include <cstdlib>
#include <locale>

namespace {

constexpr const char* kOracleType = "Oracle";

// Accepts 1 to 30 letters. "sysdba" passes, while "sysdba x" fails on the blank, so a role cannot
// bring further words into the CONNECT line.
bool isRoleWord(const std::string& role)
{
    if (role.empty() || role.size() > 30)
        return false;
    for (char c : role)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A connect identifier: a SID, a service name ("orcl.example.com") or host:port/service, never a blank, quote or
// line break that would end the CONNECT line.
bool isConnectIdentifier(const std::string& text)
{
    // Empty text is refused because something must stand after the "@". "dbhost:1521/orcl" passes;
    // a second "@" or a blank does not.
    if (text.empty() || text.size() > 255)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("_$#.-:/").find(c) == std::string::npos)
            return false;
    return true;
}

// A user name as SQL*Plus reads it unquoted: an Oracle name, or "C##" common users; empty for OS log-on.
bool isUserName(const std::string& user)
{
    // For a common user the "##" is taken out before the name is checked: "C##APP" is tested as
    // "CAPP".
    return user.empty() || OracleUtil::isOracleName(user) ||
           (user.size() > 3 && (user.compare(0, 3, "C##") == 0 || user.compare(0, 3, "c##") == 0) &&
            OracleUtil::isOracleName("C" + user.substr(3)));
}

// A "|" field of the connect argument: the runner cuts fields at "|", so none may hold one, nor a line break.
bool isConnectField(const std::string& text)
{
    // The double quote is refused as well because the whole argument is wrapped in quotes. Empty
    // text passes: a home or listener may be unset, and its field then stays empty between the
    // bars.
    for (char c : text)
        if (c == '|' || c == '"' || c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

} // namespace

OracleInstance::OracleInstance(const std::string& name) : OracleInstance(name, "", "", "", "") {}

OracleInstance::OracleInstance(const std::string& name, const std::string& userName, const std::string& password)
    : OracleInstance(name, userName, password, "", "")
{}

OracleInstance::OracleInstance(const std::string& name, const std::string& userName, const std::string& password,
                               const std::string& userRole, const std::string& namedListener)
    : scriptRunner_(std::make_unique<OracleScriptRunner>()), userRole_(userRole), namedListener_(namedListener)
{
    // The shorter constructors delegate here, so identity, type and credentials are set in one
    // place.
    setIdentity(name, "", kOracleType);
    setFriendlyType(kOracleType);
    setCredentials(userName, password);
}

OracleInstance::~OracleInstance() = default;

// The instance name wins when it is set; otherwise the object's name is taken as the SID.
std::string OracleInstance::sid() const { return instanceName_.empty() ? getName() : instanceName_; }

bool OracleInstance::isArchivelogMode()
{
    std::string mode;
    // The result code is not looked at: if the mode cannot be read, the text does not match and
    // the answer is false. The comparison is for the whole word, so "NOARCHIVELOG" is not mistaken
    // for it.
    getLogMode(mode);
    return mode == "ARCHIVELOG";
}

bool OracleInstance::isStandby() const
{
    const std::string standby = "PHYSICAL STANDBY";
    // Equal length is checked first, which keeps the index below within the role text. Letter case
    // does not matter: "Physical Standby" matches.
    if (databaseRole_.size() != standby.size())
        return false;
    const std::locale locale;
    for (size_t i = 0; i < standby.size(); ++i)
        if (std::toupper(databaseRole_[i], locale) != standby[i])
            return false;
    return true;
}

bool OracleInstance::isVersionSupported()
{
    // The major number is the run of digits just before the first "." wherever it stands: "Release 11.2.0.4.0",
    // "10.2.0.1" and "19.3.0.0.0" alike.
    std::string version;
    // A version that cannot be read leaves no "." to find and so counts as unsupported.
    getVersion(version);
    const size_t dot = version.find('.');
    if (dot == std::string::npos)
        return false;
    size_t begin = dot;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(version[begin - 1])))
        --begin;
    // No digit before the "." means there is no major number, and more than four digits is taken
    // as something else, which also keeps atoi within range.
    if (begin == dot || dot - begin > 4)
        return false;
    return std::atoi(version.substr(begin, dot - begin).c_str()) >= 10;
}

int OracleInstance::loadFromMetadata(const std::string& /*text*/) { return -1; }

int OracleInstance::saveAsXml(std::string& out)
{
    std::string text;
    // The base class writes the document and this method only adds to it. Each failure returns 1
    // before the caller's text is touched.
    if (Database::saveAsXml(text) != 0 || text.empty())
        return 1;
    std::unique_ptr<XmlCommand> root(XmlCommand::create(text));
    if (!root || root->name.empty())
        return 1;
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    // A free size above the allocated one is a misreading, not a size near 2^64.
    const uint64_t used = allocatedSize > freeSize ? allocatedSize - freeSize : 0;
    const std::pair<const char*, std::string> attributes[] = {
        {"archiveLodMode", flag(isArchivelogMode())},
        {"incarnation", std::to_string(incarnation)},
        {"Application-Reserved-size", std::to_string(reservedSize)},
        {"Application-size", std::to_string(used)},
        {"Application-Allocated-Size", std::to_string(allocatedSize)},
        {"databaserole", databaseRole_},
        {"isclustered", flag(isClustered)},
        {"isASMInstance", flag(isAsmInstance)},
        {"DBID", dbid_},
        {"ORACLE_HOME", oracleHome_},
        {"db_name", dbName_},
        {"db_unique_name", dbUniqueName_},
        {"instance_name", instanceName_},
        {"oracleuser", oracleUser_},
        {"TablespaceCount", std::to_string(tablespaceCount_)},
        {"DatafileCount", std::to_string(datafileCount)},
        {"CellCount", std::to_string(cellCount_)},
        {"temptablespacesize", std::to_string(tempTablespaceSize_)},
        {"numberofredo", std::to_string(numberOfRedo_)},
        {"redosize", std::to_string(redoSize_)},
        {"DBTimeZone", dbTimeZone_},
        {"asm-switch-capable", flag(isAsmInstance)},
        {"useomf", flag(useOmf)},
    };
    for (const auto& attribute : attributes)
        root->setAttribute(attribute.first, attribute.second);
    // A power factor the base class already wrote is kept; the instance's own value only fills the
    // gap.
    if (isAsmInstance && root->attributes.count("powerfactor") == 0)
        root->setAttribute("powerfactor", std::to_string(powerFactor_));
    root->addChild(new XmlCommand("LogSequences"));
    out = root->toDocument();
    return 0;
}

void OracleInstance::setOptions()
{
    // Without options the authentication mode stays as it was. This method can only switch to
    // database authentication, never back to the operating system's.
    if (options_.empty())
        return;
    std::string authType;
    bool found = getOptionValue(options_, "authtype", authType);
    // The options may be a plain option list or an XML element, so the root element's attribute is
    // tried when the list form has no authtype.
    if (!found) {
        std::unique_ptr<XmlCommand> element(XmlCommand::create(options_));
        if (element && !element->name.empty() && element->attributes.count("authtype")) {
            authType = element->attributes.at("authtype");
            found = true;
        }
    }
    // The length is tested before the two characters are read. "DB", "db" and "Db" all match.
    if (found && authType.size() == 2 && std::toupper(static_cast<unsigned char>(authType[0])) == 'D' &&
        std::toupper(static_cast<unsigned char>(authType[1])) == 'B') {
        LOG_INFO("OracleInstance::setOptions - setting auth type to %s\n", authType);
        osAuthentication = false;
    }
}

// The order matters: setOptions takes no argument and works from the stored options, so they have
// to be stored first.
void applyOracleOptions(OracleInstance& instance, const std::string& options)
{
    instance.storeOptions(options);
    instance.setUserRole(OracleUtil::getUserRole(options));
    instance.setOptions();
}

std::string OracleInstance::buildConnectArgument(bool forStandby) const
{
    std::string user;
    std::string password;
    getCredentials(user, password);
    // The service name is preferred, then the instance name, then the object's name.
    // checkedConnectArgument repeats this choice to test the result, so a change here must be made
    // there too.
    const std::string service =
        !serviceName.empty() ? serviceName : (!instanceName_.empty() ? instanceName_ : getName());
    std::string argument = "\"" + user + "/" + password + "@" + service;
    // The "as" clause is left out in one case only: a standby query with no role given and
    // operating system authentication. Otherwise an empty role becomes "sysdba".
    if (!forStandby || !userRole_.empty() || !osAuthentication)
        argument += " as " + (userRole_.empty() ? std::string("sysdba") : userRole_);
    // The runner splits the text at "|", so the order and number of fields are fixed. With no user
    // or password, name ORCL and home C:\ora, the result is "/@ORCL as
    // sysdba|C:\ora|ORCL|ORCL|db|" inside double quotes.
    argument += "|" + oracleHome_ + "|" + getName() + "|" + sid() + "|db|" + namedListener_ + "\"";
    return argument;
}

bool OracleInstance::checkedConnectArgument(bool forStandby, std::string& argument) const
{
    std::string user;
    std::string password;
    getCredentials(user, password);
    const std::string service =
        !serviceName.empty() ? serviceName : (!instanceName_.empty() ? instanceName_ : getName());
    // The checks run in order and the first that fails is the one logged. An empty role is
    // accepted, since buildConnectArgument deals with it.
    const char* wrong = nullptr;
    if (!isUserName(user))
        wrong = "user name";
    else if (!isConnectIdentifier(service))
        wrong = "service name";
    else if (!userRole_.empty() && !isRoleWord(userRole_))
        wrong = "user role";
    else if (!isConnectField(oracleHome_) || !isConnectField(getName()) || !isConnectField(sid()) ||
             !isConnectField(namedListener_))
        wrong = "connect field";
    if (wrong) {
        LOG_WARN("OracleInstance: refusing to connect to %s: its %s is not one Oracle name", getName(), wrong);
        return false;
    }
    // The argument is written only after the checks have passed, so a refusal leaves the caller's
    // text as it was.
    argument = buildConnectArgument(forStandby);
    return true;
}

int32_t OracleInstance::runScript(const std::string& file, std::string& output, const std::string& extra) const
{
    std::string argument;
    // A refused connect argument gives -1 before the runner is called; the other run methods do
    // the same.
    if (!checkedConnectArgument(false, argument))
        return -1;
    return scriptRunner_->runSqlScript(argument, file, output, extra);
}

// Unlike runKey, this passes the standby choice on to the connect argument, but takes no extra
// script arguments.
int32_t OracleInstance::runQuery(const std::string& key, std::string& output, bool forStandby)
{
    std::string file;
    if (getOracleScriptFile(key, file) != 0)
        return -1;
    std::string argument;
    if (!checkedConnectArgument(forStandby, argument))
        return -1;
    return scriptRunner_->runSqlScript(argument, file, output, "");
}

int32_t OracleInstance::runKey(const char* key, std::string& output, const std::string& extra)
{
    std::string file;
    if (getOracleScriptFile(key, file) != 0)
        return -1;
    return runScript(file, output, extra);
}

int32_t OracleInstance::runStatement(const char* statement, std::string& output) const
{
    std::string argument;
    if (!checkedConnectArgument(false, argument))
        return -1;
    return scriptRunner_->runSqlStatement(argument, statement, output, "");
}

int32_t OracleInstance::queryTablespaceCount(std::string& output)
{
    // Trim turns the count into text, so SQL*Plus does not pad it on the left as it does a number
    // column.
    return runStatement("select trim(count(ts#)) from v$tablespace;", output);
}

int32_t OracleInstance::queryDatafileCount(std::string& output)
{
    return runStatement("select trim(count(file#)) from v$datafile where status != 'OFFLINE';", output);
}

int32_t OracleInstance::queryDbid(std::string& output) { return runStatement("select DBID from v$database;", output); }

int32_t OracleInstance::queryDbNameParameter(std::string& output)
{
    // Parameter names are compared in upper case, so the letter case in which the view holds them
    // does not matter.
    return runStatement("select value from v$parameter where upper(name)='DB_NAME';", output);
}

int32_t OracleInstance::queryRecoveryFileDest(std::string& output)
{
    return runStatement("select value from v$parameter where upper(name)='DB_RECOVERY_FILE_DEST';", output);
}

int32_t OracleInstance::querySysdate(std::string& output)
{
    // The explicit mask makes the result independent of the session's date format. It is the form
    // isOracleTimeText accepts.
    return runStatement("select to_char(sysdate, 'YYYY-MM-DD HH24:MI:SS') from dual;", output);
}

bool isOracleTimeText(const std::string& text)
{
    // YYYY-MM-DD HH24:MI:SS
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    // The array's size includes its closing zero, hence the minus one: the text must have exactly
    // 19 characters.
    if (text.size() != sizeof(pattern) - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A "d" in the pattern stands for any digit, and every other character must appear as it
        // is. Once this has passed, the fixed offsets below are known to hold digits.
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    const auto number = [&](size_t at, size_t length) { return std::atoi(text.substr(at, length).c_str()); };
    const int month = number(5, 2);
    const int day = number(8, 2);
    // Hours run from 0 to 23, so 23:59:59 passes and 24:00:00 does not.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(11, 2) <= 23 && number(14, 2) <= 59 &&
           number(17, 2) <= 59;
}

bool isOracleSessionWord(const std::string& text)
{
    // Takes a session id alone or with its serial number, such as "123" or "123,4567". The split
    // is at the first comma, so each side must be a number by itself, of at most 10 digits.
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return OracleUtil::isNumber(text) && text.size() <= 10;
    const std::string sessionId = text.substr(0, comma);
    const std::string serial = text.substr(comma + 1);
    return OracleUtil::isNumber(sessionId) && OracleUtil::isNumber(serial) && sessionId.size() <= 10 &&
           serial.size() <= 10;
}

bool isOracleConnectIdentifier(const std::string& text) { return isConnectIdentifier(text); }

bool isOracleUserName(const std::string& user) { return isUserName(user); }
