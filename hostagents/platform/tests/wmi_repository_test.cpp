/*
 * Checks how a folder of class text files becomes a WMI namespace in memory, and how WMI object
 * paths are read and written. The loading tests write files through a fixture, turn the namespace
 * name into a folder with wmiNamespaceFolder and pass that folder to loadWmiNamespace. A good
 * folder yields classes and instances to inspect; a bad one yields a false result and an error
 * text with the file, the line and the reason. The path test works on text alone and needs no
 * fixture.
 */
#include "hostagents/platform/wmi_repository.h"

#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/wmi_object_path.h"

#include <gtest/gtest.h>

using namespace platform;
using platform::testing::WmiRepositoryFixture;

namespace {

TEST(WmiRepository, NamespaceFoldersAreLowerCaseAndRefuseOtherText)
{
    WmiRepositoryFixture fixture("wmi-repo");
    EXPECT_EQ(wmiNamespaceFolder(L"Root\\Virtualization\\V2"), platformPath("wmi/root/virtualization/v2"));
    // A refusal is an empty string. The list covers an empty name, a trailing or doubled
    // separator, a parent step, a forward slash and a space.
    for (const wchar_t* bad : {L"", L"root\\", L"root\\\\cimv2", L"root\\..", L"root/cimv2", L"root\\c d"})
        EXPECT_EQ(wmiNamespaceFolder(bad), "") << bad;
}

TEST(WmiRepository, ReadsClassesInstancesMethodsAndPolls)
{
    WmiRepositoryFixture fixture("wmi-repo");
    fixture.writeClass("root\\test", "Base", "# a base class\nclass Base\nqualifier Dynamic\nproperty Id uint32 key\n");
    fixture.writeClass("root\\test", "Setting", "class Setting\nproperty Name string\nproperty Size uint64\n");
    // Thing declares no key of its own: Id comes from Base, and the instance still has to give it
    // a value.
    fixture.writeClass("root\\test", "Thing",
                       "class Thing : Base\n"
                       "  property Tags string[]\n"
                       "  property Flags boolean[]\n"
                       "  property Config object:Setting\n"
                       "  property Letter char16\n"
                       "  method Go\n"
                       "    in Speed uint8\n"
                       "    out ReturnValue uint32\n"
                       "    answer ReturnValue=0\n"
                       "instance\n"
                       "  Id = 0x10\n"
                       "  Tags = [\"a\", \"b \\\"q\\\"\"]\n"
                       "  Flags = [true, false]\n"
                       "  Config = object Setting { Name = \"x\"; Size = 18446744073709551615 }\n"
                       "  Letter = \"C\"\n"
                       "  poll Tags=[]\n");
    std::string error;
    auto contents = loadWmiNamespace(wmiNamespaceFolder(L"root\\test"), L"localhost", L"root\\test", error);
    ASSERT_TRUE(contents) << error;
    auto thing = contents->findClass(L"thing");
    ASSERT_TRUE(thing);
    EXPECT_EQ(thing->derivation, std::vector<std::wstring>{L"Base"});
    // Dynamic is written on Base alone, so this finds it through inheritance and without regard to
    // case.
    EXPECT_TRUE(thing->hasQualifier(L"dynamic"));
    // Id from Base plus Tags, Flags, Config and Letter make five.
    ASSERT_EQ(thing->properties.size(), 5u);
    EXPECT_TRUE(thing->properties[0].key); // inherited properties come first
    ASSERT_NE(thing->method(L"go"), nullptr);
    EXPECT_EQ(thing->method(L"go")->answer.size(), 1u);

    ASSERT_EQ(contents->instances.size(), 1u);
    const auto& inst = contents->instances[0];
    // 0x10 in the file is the number 16, and the path writes it in decimal.
    EXPECT_EQ(inst.object->relPath(), L"Thing.Id=16");
    // Loading keeps the poll line beside the instance without applying it: Tags=[] would empty the
    // array, yet its element 1 is still read below.
    EXPECT_EQ(inst.polls.size(), 1u);
    const Variant* tags = inst.object->value(L"Tags");
    ASSERT_EQ(tags->vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(std::wstring(static_cast<BSTR*>(tags->parray->data)[1]), L"b \"q\"");
    EXPECT_EQ(inst.object->value(L"Flags")->vt, VT_ARRAY | VT_BOOL);
    const Variant* config = inst.object->value(L"Config");
    ASSERT_EQ(config->vt, VT_UNKNOWN);
    auto setting = std::dynamic_pointer_cast<WbemClassObject>(config->punkVal);
    ASSERT_TRUE(setting);
    // 2^64-1 does not fit a signed 64-bit integer, so decimal text has to carry it unchanged.
    EXPECT_EQ(std::wstring(setting->value(L"Size")->bstrVal), L"18446744073709551615");
}

TEST(WmiRepository, RefusesWhatItDoesNotUnderstandWithFileLineAndReason)
{
    struct Case {
        const char* text;
        const char* error; // after "<file>:"
    } cases[] = {
        {"property A string\n", "1: the file must start with 'class <Name>'"},
        {"class Other\n", "1: the file of class Other must be named Other.class"},
        {"class C\nclass D\n", "2: one class per file"},
        {"class C : Missing\n", "1: class Missing is not defined in this namespace"},
        {"class C : C\n", "1: class C derives from itself"},
        {"class C\nproperty A strin\n", "2: unknown type 'strin'"},
        {"class C\nproperty A string\nproperty a uint8\n", "3: property a is defined twice"},
        {"class C\nproperty A string keys\n", "2: expected 'key' or the end of the line"},
        {"class C\nproperty A object[]\n", "2: arrays of embedded objects are not supported"},
        {"class C\nproperty A string\ninstance\nB = \"x\"\n", "4: class C has no property B"},
        {"class C\nproperty A uint8\ninstance\nA = \"5\"\n", "4: a text given for A of type uint8"},
        {"class C\nproperty A uint8\ninstance\nA = -1\n", "4: value out of range for A of type uint8"},
        {"class C\nproperty A string\ninstance\nA = \"open\n", "4: text without its closing quote"},
        {"class C\nproperty A string\ninstance\nA = \"\\q\"\n", "4: unknown escape in text"},
        {"class C\nproperty A string\ninstance\nA = x\n", "4: unknown value 'x'"},
        {"class C\nproperty A string\ninstance\nA = \"x\" y\n", "4: unexpected text at the end of the line"},
        {"class C\nproperty A string[]\ninstance\nA = \"x\"\n", "4: A is an array: write [value, ...]"},
        {"class C\nproperty A string\ninstance\nA = [\"x\"]\n", "4: an array given for A, which is no array"},
        {"class C\nproperty A ref\ninstance\nA = \"no path{\"\n", "4: malformed object path for A"},
        {"class C\nproperty A string key\ninstance\n", "3: the instance has no value for its key A"},
        {"class C\nproperty A string key\ninstance\nA = \"x\"\ninstance\nA = \"X\"\n",
         "5: a second instance with the path C.A=\"X\""},
        {"class C\nproperty A string key\ninstance\nA = \"x\"\npoll A=\"y\"\n",
         "5: a poll line cannot change the key A"},
        {"class C\nproperty A string\ninstance\npoll\n", "4: a poll line needs Name=value pairs or 'gone'"},
        {"class C\nmethod M\nout R uint32\nanswer X=1\n", "4: method M has no output parameter X"},
        {"class C\nmethod M\nfail 12\n", "3: fail takes a failure result in hexadecimal"},
        {"class C\nproperty A object:D\ninstance\nA = object C { }\n", "4: an object of class C given for A"},
        {"class __C\n", "1: class names starting with __ are WMI's own"},
        {"class C\nin A string\n", "2: unexpected 'in' here"},
        {"class C\nproperty A\tstring\x01\n", "2: control character in the line"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no case builds on the file of the one before it.
        WmiRepositoryFixture fixture("wmi-repo");
        // The file name must match the class name, or the loader would complain about that first;
        // __C therefore gets its own file name, while "class Other" is put into C.class on
        // purpose.
        std::string className = std::string(c.text).find("class __C") == 0 ? "__C" : "C";
        fixture.writeClass("root\\test", className, c.text);
        std::string error;
        std::string folder = wmiNamespaceFolder(L"root\\test");
        EXPECT_FALSE(loadWmiNamespace(folder, L"localhost", L"root\\test", error)) << c.text;
        std::string expected = folder + "/" + className + ".class:" + c.error;
        // Only the start of the message is compared, so the loader may add detail after the
        // expected text.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << c.text;
    }
}

TEST(WmiObjectPath, ParsesAndFormatsTheForms)
{
    WbemObjectPath path;
    ASSERT_TRUE(parseObjectPath(L"\\\\HOST\\root\\cimv2:Win32_X.B=5,A=\"q\\\"}\"", path));
    EXPECT_EQ(path.server, L"HOST");
    EXPECT_EQ(path.nameSpace, L"root\\cimv2");
    EXPECT_EQ(path.keys.size(), 2u);
    // The parser keeps the keys in written order, so index 1 is A. The escaped quote and the brace
    // belong to the value because they stand inside the quotes.
    EXPECT_EQ(path.keys[1].value, L"q\"}");
    EXPECT_EQ(formatRelativePath(path), L"Win32_X.A=\"q\\\"}\",B=5"); // keys sorted by name
    // path still holds B and A from the first parse; the exact text expected next shows that a new
    // parse drops them. Single quotes are read as well but written back as double quotes.
    ASSERT_TRUE(parseObjectPath(L"Win32_Service.Name='a\\'b'", path));
    EXPECT_EQ(formatRelativePath(path), L"Win32_Service.Name=\"a'b\"");
    // =@ names the one instance of a class without keys, so it sets a flag instead of a key.
    ASSERT_TRUE(parseObjectPath(L"Win32_OS=@", path));
    EXPECT_TRUE(path.singleton);
    // Outside quotes a brace is refused, unlike the quoted one above.
    for (const wchar_t* bad : {L"", L"X.", L"X.A", L"X.A=\"open", L"X.A=1,", L"X.A=1}", L":X", L"X Y"})
        EXPECT_FALSE(parseObjectPath(bad, path)) << bad;
}

} // namespace
