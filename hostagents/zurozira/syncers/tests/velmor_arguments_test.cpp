/*
 * Checks the helpers that build the engine's argument list, a plain vector of strings that they
 * change in place. Two of them add an option or set its value; the others split the free text of
 * connector options and decide which of its tokens may reach the engine. The rules meet in
 * appendConnectorOptions, which takes such a text and appends what is left of it.
 */
#include "hostagents/zurozira/syncers/velmor_arguments.h"

#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// An option counts as present if an item equals it or continues with "=". Case matters, and a
// value already there is kept: --thread-count=4 stays as it is.
TEST(VelmorArgumentsTest, AddArgumentOnceSeesTheOptionAloneOrWithAValue)
{
    struct Case {
        Args before;
        const char* option;
        bool appended;
        Args after;
    } const cases[] = {
        {{"velmor"}, "--bdd", true, {"velmor", "--bdd"}},
        {{"velmor", "--bdd"}, "--bdd", false, {"velmor", "--bdd"}},
        {{"velmor", "--thread-count=4"}, "--thread-count", false, {"velmor", "--thread-count=4"}},
        // A longer option that merely begins with the name is another option.
        {{"velmor", "--bdd-extra"}, "--bdd", true, {"velmor", "--bdd-extra", "--bdd"}},
        {{"velmor", "--BDD"}, "--bdd", true, {"velmor", "--BDD", "--bdd"}},
    };
    for (const Case& c : cases) {
        Args args = c.before;
        EXPECT_EQ(addArgumentOnce(args, c.option), c.appended) << c.option;
        EXPECT_EQ(args, c.after);
    }
}

// The result tells whether the option was there before, not whether anything changed. The form is
// kept: a separate value is replaced in the next item, and one after "=" within the same item. An
// empty value adds no item of its own.
TEST(VelmorArgumentsTest, SetArgumentValueReplacesTheFirstValueOrAppends)
{
    struct Case {
        const char* name;
        Args before;
        const char* value;
        bool found;
        Args after;
    } const cases[] = {
        {"value after the option", {"a", "--thread-count", "2", "b"}, "8", true, {"a", "--thread-count", "8", "b"}},
        {"option last", {"a", "--thread-count"}, "8", true, {"a", "--thread-count", "8"}},
        {"option with =", {"--thread-count=2"}, "8", true, {"--thread-count=8"}},
        {"only the first one changes",
         {"--thread-count", "2", "--thread-count", "3"},
         "8",
         true,
         {"--thread-count", "8", "--thread-count", "3"}},
        {"missing", {"a"}, "8", false, {"a", "--thread-count", "8"}},
        {"empty value, present", {"a", "--thread-count"}, "", true, {"a", "--thread-count"}},
        {"empty value, missing", {"a"}, "", false, {"a", "--thread-count"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.before;
        EXPECT_EQ(setArgumentValue(args, "--thread-count", c.value), c.found);
        EXPECT_EQ(args, c.after);
    }
}

// The whole token must match, apart from case. For --chkdsk the value belongs to the match, so
// only off, on and auto count, and the bare option does not.
TEST(VelmorArgumentsTest, AgentOnlyOptionsInAnyCase)
{
    for (const char* token :
         {"--disable-low-splash", "--FIX-UNALIGNED-PARTITIONS", "--chkdsk=off", "--ChkDsk=On", "--CHKDSK=AUTO"})
        EXPECT_TRUE(isAgentOnlyConnectorOption(token)) << token;
    for (const char* token : {"--chkdsk", "--chkdsk=never", "--thread-count", "", "--disable-low-splash=1"})
        EXPECT_FALSE(isAgentOnlyConnectorOption(token)) << token;
}

// A run of blanks and tabs is one cut, and runs at either end yield no empty tokens.
TEST(VelmorArgumentsTest, ConnectorOptionTokensCutAtBlankAndTabRuns)
{
    EXPECT_EQ(splitConnectorOptions("--a  --b\t \t--c"), (Args{"--a", "--b", "--c"}));
    EXPECT_EQ(splitConnectorOptions(" \t--a "), (Args{"--a"}));
    EXPECT_TRUE(splitConnectorOptions(" \t ").empty());
}

// An option the syncer owns is dropped together with its value, in either form: from "--source x
// --sparse-threshold 4" only the last two tokens pass. Names are matched in any case, as --Target
// shows.
TEST(VelmorArgumentsTest, ConnectorOptionsPassExceptAgentOnlyAndSyncerOwnedOnes)
{
    core_testing::LogCapture log;
    struct Case {
        const char* text;
        Args passed;
    } const cases[] = {
        {"--CHKDSK=auto  --thread-count 6", {"--thread-count", "6"}},
        {"--source \\\\evil\\share --sparse-threshold 4", {"--sparse-threshold", "4"}},
        {"--Target=D:\\elsewhere --verify", {"--verify"}},
        {"--restore --low-splash", {"--low-splash"}},
        {"--password secret --username=someone --scan-threads 2", {"--scan-threads", "2"}},
        {"--prune --force", {"--force"}}, // a dropped option never takes the next option with it
        {"--file a --open-file=b --include c --exclude d --start e --params f --volume-map g --indexfile h "
         "--change-list i --ignored-error-file j --bitmap-dir k --augment-bitmap-file l --filerpath m --rootpath n "
         "--snapshot o --talvoro-dir p --job=q --read-stdin --block-device-copy",
         {}},
    };
    for (const Case& c : cases) {
        // The list starts with an item so that the comparison also shows that existing arguments
        // stay in front.
        Args args{"velmor"};
        appendConnectorOptions(args, c.text);
        Args expected{"velmor"};
        expected.insert(expected.end(), c.passed.begin(), c.passed.end());
        EXPECT_EQ(args, expected) << c.text;
    }
    // The log spans all cases. It may name a dropped option but must not show its value, or
    // credentials would end up in it.
    std::string text = log.text();
    EXPECT_NE(text.find("Ignoring connector option --password: the volume syncer sets it itself"), std::string::npos);
    EXPECT_NE(text.find("Ignoring connector option --username: the volume syncer sets it itself"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("someone"), std::string::npos);
}

} // namespace
