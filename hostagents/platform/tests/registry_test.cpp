/*
 * Checks the file-backed registry: values of many types read back by a second instance, names
 * compared without case, error codes for what is missing, and damaged hive lines. The tests of the
 * fixture work on a FileRegistry over a temporary folder, where each root has its own hive file,
 * such as HKLM.reg. One test swaps the process-wide registry, and the last covers the UTF-8 and
 * UTF-16 conversions.
 */
#include "hostagents/platform/registry_impl.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name holds only the process id, so the fixture's tests in one process share the
        // folder; removing it before and after each test keeps them apart.
        folder_ = (fs::temp_directory_path() / ("zur-reg-" + std::to_string(::getpid()))).string();
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string folder_;
};

const std::wstring kKey = L"Software\\Talvoro Inc\\ZurOzira";

TEST_F(RegistryTest, TypedValuesSurviveANewInstance)
{
    std::vector<uint8_t> odd = {0x41, 0x00, 0x42}; // an odd-sized string has no text form
    // The explicit length 3 keeps the NUL inside the text; without it the wstring would end after
    // the a.
    std::vector<uint8_t> withNul = registryString(std::wstring(L"a\0b", 3));
    // Name, type and bytes of each case must come back unchanged, also where the data does not fit
    // its type, as in the two-byte DWORD, where the name is empty (the key's default value), or
    // where the type number has no name.
    struct Case {
        const wchar_t* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {L"InstallDirectory", REG_SZ, registryString(L"C:\\Program Files\\Talvoro \"x\" 100%")},
        {L"Expand", REG_EXPAND_SZ, registryString(L"%SystemRoot%\\x")},
        {L"Lines", REG_SZ, registryString(L"one\r\ntwo\t\u00e9\U0001F600")},
        {L"Multi", REG_MULTI_SZ, registryMultiString({L"a", L"b,c", L"\"d\""})},
        {L"Dword", REG_DWORD, registryDword(0xFFFFFFFFu)},
        {L"Qword", REG_QWORD, registryQword(0x123456789ABCDEF0ull)},
        {L"Binary", REG_BINARY, {0x00, 0xFF, 0x10}},
        {L"Empty", REG_BINARY, {}},
        {L"OddString", REG_SZ, odd},
        {L"InnerNul", REG_SZ, withNul},
        {L"ShortDword", REG_DWORD, {1, 2}},
        {L"", REG_SZ, registryString(L"default")},
        {L"Name = \"with\" [odd] %chars\n", 0x1234, {9}},
    };
    {
        // The block ends this instance before the next one opens the folder, so the values below
        // come from the file and not from memory.
        FileRegistry reg(folder_);
        ASSERT_EQ(reg.createKey(RegistryRoot::LocalMachine, kKey), 0u);
        for (const auto& c : cases)
            ASSERT_EQ(reg.setValue(RegistryRoot::LocalMachine, kKey, c.name, c.type, c.data), 0u);
    }
    FileRegistry again(folder_);
    for (const auto& c : cases) {
        RegistryValueData v;
        ASSERT_EQ(again.queryValue(RegistryRoot::LocalMachine, kKey, c.name, v), 0u);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data, c.data);
        EXPECT_EQ(v.name, c.name);
    }
    std::vector<RegistryValueData> all;
    ASSERT_EQ(again.enumValues(RegistryRoot::LocalMachine, kKey, all), 0u);
    ASSERT_EQ(all.size(), std::size(cases));
    EXPECT_EQ(all[3].name, L"Multi"); // creation order
    EXPECT_EQ(registryMultiStringValue(all[3].data), (std::vector<std::wstring>{L"a", L"b,c", L"\"d\""}));

    struct stat st {};
    ASSERT_EQ(::stat(again.hivePath(RegistryRoot::LocalMachine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text;
    ASSERT_TRUE(readWholeFile(again.hivePath(RegistryRoot::LocalMachine), text));
    // In the file a quote becomes %22 and a percent sign %25, while backslashes stay, so a quote
    // inside the text cannot end the string early.
    EXPECT_NE(text.find("\"InstallDirectory\" = sz:\"C:\\Program Files\\Talvoro %22x%22 100%25\""), std::string::npos)
        << text;
    // A DWORD is written as an unsigned decimal: 0xFFFFFFFF gives 4294967295.
    EXPECT_NE(text.find("\"Dword\" = dword:4294967295"), std::string::npos) << text;
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    FileRegistry reg(folder_);
    ASSERT_EQ(reg.createKey(RegistryRoot::LocalMachine, L"SOFTWARE\\Vendor"), 0u);
    // This finds the vendor key created above and adds only Sub; the spelling of the first
    // creation stays.
    ASSERT_EQ(reg.createKey(RegistryRoot::LocalMachine, L"software\\vendor\\Sub"), 0u);
    ASSERT_EQ(reg.setValue(RegistryRoot::LocalMachine, L"Software\\VENDOR", L"Value", REG_DWORD, registryDword(1)), 0u);
    // VALUE replaces the data of Value but not its spelling, as the query below shows.
    ASSERT_EQ(reg.setValue(RegistryRoot::LocalMachine, L"software\\vendor", L"VALUE", REG_DWORD, registryDword(2)), 0u);
    RegistryValueData v;
    // A backslash at the end of the path makes no difference.
    ASSERT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"SoftWare\\Vendor\\", L"value", v), 0u);
    EXPECT_EQ(v.data, registryDword(2));
    EXPECT_EQ(v.name, L"Value");
    std::vector<std::wstring> keys;
    // The empty path is the root itself, and only direct children are listed: Vendor does not
    // appear.
    ASSERT_EQ(reg.enumSubKeys(RegistryRoot::LocalMachine, L"", keys), 0u);
    EXPECT_EQ(keys, std::vector<std::wstring>{L"SOFTWARE"});
    // The call replaces what keys held, so SOFTWARE from the listing above is gone.
    ASSERT_EQ(reg.enumSubKeys(RegistryRoot::LocalMachine, L"software\\VENDOR", keys), 0u);
    EXPECT_EQ(keys, std::vector<std::wstring>{L"Sub"});
    // Roots are separate hives.
    EXPECT_EQ(reg.openKey(RegistryRoot::Users, L"SOFTWARE"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, MissingKeysValuesAndDeletion)
{
    FileRegistry reg(folder_);
    RegistryValueData v;
    EXPECT_EQ(reg.openKey(RegistryRoot::LocalMachine, kKey), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.queryValue(RegistryRoot::LocalMachine, kKey, L"x", v), ERROR_FILE_NOT_FOUND);
    // Setting a value needs the key; nothing is created.
    EXPECT_EQ(reg.setValue(RegistryRoot::LocalMachine, kKey, L"x", REG_SZ, registryString(L"")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.openKey(RegistryRoot::LocalMachine, L"Software"), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(reg.createKey(RegistryRoot::LocalMachine, kKey), 0u);
    // Creating kKey also created every key on the way to it.
    EXPECT_EQ(reg.openKey(RegistryRoot::LocalMachine, L"Software\\Talvoro Inc"), 0u);
    ASSERT_EQ(reg.setValue(RegistryRoot::LocalMachine, kKey, L"x", REG_SZ, registryString(L"")), 0u);
    ASSERT_EQ(reg.queryValue(RegistryRoot::LocalMachine, kKey, L"X", v), 0u);
    EXPECT_EQ(v.data.size(), 2u); // an empty string keeps its NUL
    EXPECT_EQ(reg.queryValue(RegistryRoot::LocalMachine, kKey, L"y", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.deleteValue(RegistryRoot::LocalMachine, kKey, L"x"), 0u);
    EXPECT_EQ(reg.deleteValue(RegistryRoot::LocalMachine, kKey, L"x"), ERROR_FILE_NOT_FOUND);

    // With false, a key that still has subkeys is refused; with true the whole tree goes, kKey
    // included. The root cannot be deleted even with true.
    EXPECT_EQ(reg.deleteKey(RegistryRoot::LocalMachine, L"Software", false), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reg.deleteKey(RegistryRoot::LocalMachine, L"", true), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reg.deleteKey(RegistryRoot::LocalMachine, L"Software\\None", true), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.deleteKey(RegistryRoot::LocalMachine, L"software", true), 0u);
    EXPECT_EQ(reg.openKey(RegistryRoot::LocalMachine, kKey), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadHiveLinesAreSkippedAndTheRestIsKept)
{
    fs::create_directories(folder_);
    // Each faulty line costs only itself: x is no number, bad2 lacks its closing quote, and
    // 4294967296 is one more than a DWORD holds. The value before them and the section after them
    // are still read.
    ASSERT_EQ(writeFileAtomically(folder_ + "/HKLM.reg",
                                  "# hand edited\n[A]\n\"good\" = dword:7\n\"bad\" = dword:x\nnonsense\n"
                                  "\"bad2\" = sz:\"unterminated\n\"big\" = dword:4294967296\n[A\\B]\n"
                                  "\"s\" = multi_sz:\"x\",\"y\"\n"),
              0);
    FileRegistry reg(folder_);
    RegistryValueData v;
    ASSERT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"a", L"GOOD", v), 0u);
    EXPECT_EQ(v.data, registryDword(7));
    EXPECT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"a", L"bad", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"a", L"bad2", v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"a", L"big", v), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(reg.queryValue(RegistryRoot::LocalMachine, L"a\\b", L"s", v), 0u);
    EXPECT_EQ(v.type, REG_MULTI_SZ);
}

TEST_F(RegistryTest, ProcessWideRegistryCanBeReplaced)
{
    FileRegistry fake(folder_);
    setRegistry(&fake);
    EXPECT_EQ(&registry(), &fake);
    // fake is a local object, so it is taken out before the test returns; otherwise registry()
    // would refer to a destroyed one.
    setRegistry(nullptr);
    EXPECT_NE(&registry(), &fake);
}

TEST(WideTextTest, Utf8AndUtf16RoundTrips)
{
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8, so every sequence length occurs once.
    std::wstring text = L"a\u00e9\u4e2d\U0001F600";
    EXPECT_EQ(fromUtf8(toUtf8(text)), text);
    EXPECT_EQ(toUtf8(text), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    auto utf16 = toUtf16Le(text);
    // Three characters take one unit each and the emoji two: 5 units of 2 bytes are 10.
    EXPECT_EQ(utf16.size(), 10u); // the emoji takes a surrogate pair
    EXPECT_EQ(fromUtf16Le(utf16), text);
    // Invalid bytes are replaced, not refused: 0xFF and the lead byte 0xC3 with nothing after it
    // each become one U+FFFD. The literal is split because the a would otherwise be read as
    // another digit of the hex escape.
    EXPECT_EQ(fromUtf8("\xff"
                       "a\xc3"),
              std::wstring(L"\uFFFDa\uFFFD"));
}

} // namespace
