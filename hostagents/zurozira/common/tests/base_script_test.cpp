/*
 * Checks how a script element turns into a script object, and which script paths validation
 * accepts. The parse tests build an XML command from text, pass it to parse and read the script's
 * public fields. The validation tests lay out real files through the fixture, set a path on a
 * fresh ConnectorScript and compare the result, the code and the log text. The files must exist
 * before validate runs, since its answer depends on what is on disk.
 */
#include "hostagents/zurozira/common/base_script.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "script_test_support.h"

#include <memory>

namespace {

using scripttest::ScriptTest;
namespace fs = std::filesystem;

// Takes ownership of the command that create returns. The tests dereference the pointer without
// checking it, so the text passed in must be one that create accepts.
std::unique_ptr<XmlCommand> element(const std::string& xml)
{
    return std::unique_ptr<XmlCommand>(XmlCommand::create(xml));
}

// The number and the variable are checked separately because they can differ: '30s' gives a
// timeout of 30 while the variable keeps "30s". For 'abc' both fall back, to 600 and "600".
TEST(BaseScriptParse, TimeLimitAndItsVariable)
{
    // The attribute text is pasted into the element as it stands, so a non-empty one has to begin
    // with a blank.
    struct Case {
        const char* attribute;
        int32_t timeout;
        const char* variable;
    } cases[] = {
        {"", 600, "600"}, // no attribute
        {" timeout=''", 600, "600"},
        {" timeout='0'", 0, "0"}, // no limit
        {" timeout='45'", 45, "45"},
        {" timeout='30s'", 30, "30s"},
        // Not a number: the default, never no limit.
        {" timeout='abc'", 600, "600"},
        {" timeout='-5'", 600, "600"},
        {" timeout='99999999999'", 600, "600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        BaseScript script;
        // The element lives only until the end of this statement, so what the checks below read
        // must be held by the script itself.
        EXPECT_EQ(0, script.parse(*element(std::string("<script phase='pre' path='a.bat'") + c.attribute + "/>")));
        EXPECT_EQ(c.timeout, script.timeout);
        // The subscript inserts an empty string for a missing name, so an unset variable shows up
        // as an ordinary mismatch.
        EXPECT_EQ(c.variable, script.environment["TAL_SCRIPT_TMOUT"]);
    }
}

TEST(BaseScriptParse, ArgumentsAndVariables)
{
    BaseScript script;
    // The commas of args become blanks within one argument, giving "a b c", and script-arg values
    // follow as arguments of their own. The empty script-arg and the unrelated element add
    // nothing. For ONE the empty value is passed over, "first" is taken and "second" comes too
    // late. The script's own phase wins over the PHASE entry of the element.
    script.parse(*element("<script phase='post' path='sub\\a.bat' args='a,b,c'>"
                          "<script-arg value='x y'/><script-arg value=''/><other value='z'/>"
                          "<script-env name='ONE' value=''/><script-env name='ONE' value='first'/>"
                          "<script-env name='ONE' value='second'/><script-env name='' value='v'/>"
                          "<script-env name='PHASE' value='mine'/></script>"));
    EXPECT_EQ("post", script.phase);
    EXPECT_EQ("sub\\a.bat", script.path);
    EXPECT_EQ((std::vector<std::string>{"a b c", "x y"}), script.arguments);
    const std::map<std::string, std::string> expected = {
        {"ONE", "first"}, {"PHASE", "post"}, {"TAL_SCRIPT_TMOUT", "600"}};
    // Comparing the whole map also catches an extra entry, such as one with an empty name.
    EXPECT_EQ(expected, script.environment);
}

class ConnectorScriptTest : public ScriptTest {};

TEST_F(ConnectorScriptTest, ValidateKeepsToRunnableFilesInTheScriptsFolder)
{
    writeScript("run.bat", "exit 0");
    writeScript("UPPER.CMD", "exit 0");
    writeScript("with blank/run.exe", "exit 0");
    writeScript("plain.com", "exit 0", fs::perms::owner_read); // no mode bit: the name decides
    writeScript("tool.ps1", "exit 0");
    writeScript("noext", "exit 0");
    // A folder with a runnable extension: the name alone must not be enough to pass.
    fs::create_directories(scripts_ / "folder.bat");
    // The link points to itself, so looking up anything below it fails with an error other than
    // "not found". That is how the 5561 row is reached.
    fs::create_directory_symlink("loop", scripts_ / "loop");
    // The logged text is searched for as a part of the log, and an empty one is found in any log,
    // so the valid rows demand nothing of it. In "sub/../../run.bat" the first ".." only returns
    // to the scripts folder and the second leaves it.
    struct Case {
        const char* path;
        bool valid;
        int code;
        const char* logged;
    } cases[] = {
        {"run.bat", true, 0, ""},
        {"UPPER.CMD", true, 0, ""},
        {"with blank\\run.exe", true, 0, ""},
        {"with blank/run.exe", true, 0, ""},
        {"plain.com", true, 0, ""},
        {"missing.bat", false, 5560, "Script not found at C:\\Program Files\\Talvoro\\scripts\\missing.bat"},
        {"", false, 5560, "Script not found at"},
        {"tool.ps1", false, 5562, "does not have executable permissions"},
        {"noext", false, 5562, "does not have executable permissions"},
        {"folder.bat", false, 5562, "does not have executable permissions"},
        {"loop\\x.bat", false, 5561, "Cannot stat script"},
        // Request paths that would leave the scripts folder.
        {"..\\run.bat", false, 5560, "does not stay in the scripts folder"},
        {"sub/../../run.bat", false, 5560, "does not stay in the scripts folder"},
        {"..", false, 5560, "does not stay in the scripts folder"},
        {"\\Windows\\run.bat", false, 5560, "does not stay in the scripts folder"},
        {"/etc/run.bat", false, 5560, "does not stay in the scripts folder"},
        {"C:\\run.bat", false, 5560, "does not stay in the scripts folder"},
        {"C:run.bat", false, 5560, "does not stay in the scripts folder"},
        {"\\\\server\\share\\run.bat", false, 5560, "does not stay in the scripts folder"},
        {"run.bat:stream", false, 5560, "does not stay in the scripts folder"},
        {"run\".bat", false, 5560, "does not stay in the scripts folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Without this a message from an earlier row could satisfy the search for this one.
        log_->clear();
        ConnectorScript script;
        script.path = c.path;
        int code = 0;
        EXPECT_EQ(c.valid, script.validate(code));
        EXPECT_EQ(c.code, code);
        EXPECT_NE(std::string::npos, logText().find(c.logged)) << logText();
        // Picks out the rows refused for the form of their path, which must also be logged as
        // warnings.
        if (std::string(c.logged).find("stay") != std::string::npos) {
            EXPECT_NE(std::string::npos, logText().find("WARN")) << logText();
        }
    }
}

TEST_F(ConnectorScriptTest, TheMaskingScriptLiesOutsideTheScriptsFolder)
{
    EXPECT_EQ("", resolveScriptPath(""));
    EXPECT_EQ("C:\\Program Files\\Talvoro\\scripts\\sub\\a.bat", resolveScriptPath("sub\\a.bat"));
    EXPECT_EQ("C:\\Program Files\\Talvoro\\tal_scripts\\optim.bat", resolveScriptPath("//OPTIM//"));

    ConnectorScript script;
    script.path = "//OPTIM//";
    int code = 0;
    // The path resolves, but the file is not there yet, so the same script fails here with 5560
    // and passes once the file has been written below.
    EXPECT_FALSE(script.validate(code));
    EXPECT_EQ(5560, code);
    fs::path optim = platform::hostPath(std::string(scripttest::kInstallDir) + "\\tal_scripts\\optim.bat");
    fs::create_directories(optim.parent_path());
    std::ofstream(optim) << "#!/bin/sh\n";
    code = 0;
    EXPECT_TRUE(script.validate(code));
}

} // namespace
