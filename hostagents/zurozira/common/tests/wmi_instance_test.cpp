/*
 * Exercises reading, writing and printing a single WMI object from a repository that the fixture
 * writes as text. The constructor writes two classes, connects a requestor, fetches the one Sample
 * instance and then empties the log, so a test sees only the lines its own calls cause. Tests that
 * change properties work on a clone, which leaves sample_ as the repository delivered it. Faults
 * armed by name make single system calls fail, and the destructor clears them.
 */
#include "hostagents/zurozira/common/wmi_instance.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

using platform::testing::WmiRepositoryFixture;

namespace {

const char* const kWmiInstanceNs = "root\\cimv2";

class WmiInstanceTest : public ::testing::Test {
protected:
    WmiInstanceTest() : fixture_("wmi-inst")
    {
        fixture_.writeClass(kWmiInstanceNs, "Setting", "class Setting\nproperty Label string\n");
        // The values are chosen for their edge cases: Gaps starts with an empty text, Numbers
        // holds one text with a trailing letter, Missing is null, Status has its top bit set, Big
        // is the largest uint64, and the key contains characters that XML must escape.
        fixture_.writeClass(kWmiInstanceNs, "Sample",
                            "class Sample\n"
                            "property Name string key\n"
                            "property Tags string[]\n"
                            "property Gaps string[]\n"
                            "property Sizes uint32[]\n"
                            "property Flags boolean[]\n"
                            "property Numbers string[]\n"
                            "property Missing string\n"
                            "property Status uint32\n"
                            "property Count uint16\n"
                            "property Small sint16\n"
                            "property Big uint64\n"
                            "property Enabled boolean\n"
                            "property Settings object:Setting\n"
                            "property Target ref:Sample\n"
                            "property AdminPassword string\n"
                            "property ApiKey uint32\n"
                            "property TargetMemoryBuffer uint32\n"
                            "instance\n"
                            "Name = \"s1 <&>\"\n"
                            "Tags = [\"a\", \"b\"]\n"
                            "Gaps = [\"\", \"b\"]\n"
                            "Sizes = [2, 5]\n"
                            "Flags = [true, false]\n"
                            "Numbers = [\"4096\", \"7x\"]\n"
                            "Missing = null\n"
                            "Status = 0x80041001\n"
                            "Count = 7\n"
                            "Small = -3\n"
                            "Big = 18446744073709551615\n"
                            "Enabled = true\n"
                            "Settings = object Setting { Label = \"inner\" }\n"
                            "Target = \"Sample.Name=\\\"s1 <&>\\\"\"\n");
        log_.emplace();
        requestor_ = std::make_unique<WmiRequestor>(kWmiInstanceNs, "", "");
        // Fatal assertions do not compile in a constructor, so a failed set-up is recorded with
        // EXPECT and the test body still runs.
        EXPECT_TRUE(requestor_->connect());
        sample_ = requestor_->getInstance("Sample.Name=\"s1 <&>\"", 0);
        EXPECT_TRUE(sample_);
        log_->clear();
    }
    ~WmiInstanceTest() override { platform::clearFaults(); }

    // Members are destroyed from the last to the first, so the object and its requestor are
    // released while the repository still exists.
    WmiRepositoryFixture fixture_;
    std::optional<core_testing::LogCapture> log_;
    std::unique_ptr<WmiRequestor> requestor_;
    std::shared_ptr<WmiInstance> sample_;
};

TEST_F(WmiInstanceTest, ArraysReadAsBracedLists)
{
    // The joined text leaves out empty elements, so Gaps reads as "{b}", while
    // getStringArrayProperty keeps them and their positions.
    EXPECT_EQ(sample_->getStringProperty("Tags"), "{a, b}");
    EXPECT_EQ(sample_->getStringProperty("Gaps"), "{b}");
    EXPECT_EQ(sample_->getStringProperty("Sizes"), "{2, 5}");
    EXPECT_EQ(sample_->getStringArrayProperty("Gaps"), (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(log_->text(), "");

    // A boolean array has no text reading here. Type 200b is the array flag 0x2000 plus 0x0b for
    // boolean. The elements are refused one by one, so two flags give two lines, and the second
    // search starts just past the first hit to find the other line.
    EXPECT_TRUE(sample_->getStringArrayProperty("Flags").empty());
    std::string text = log_->text();
    const std::string line = "WmiInstance::getStringArrayProperty: Unhandled type 200b found in property Flags";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << "one line per element";

    // Digits are read up to the first other character, so "7x" gives 7 rather than an error.
    EXPECT_EQ(sample_->getUInt64ArrayProperty("Numbers"), (std::vector<uint64_t>{4096, 7}));
    log_->clear();
    // WMI delivers uint32 elements as signed 32-bit integers, hence type 2003 (0x2000 plus 3).
    // This reader wants texts and refuses the whole array with one line, unlike the text reader
    // above, which logs per element.
    EXPECT_TRUE(sample_->getUInt64ArrayProperty("Sizes").empty());
    text = log_->text();
    EXPECT_NE(text.find("WmiInstance::getUInt64ArrayProperty: Unhandled type 2003 found in property Sizes"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Unhandled", text.find("Unhandled") + 1), std::string::npos) << "logged once";

    // Armed without a use count, the fault is still there for the second reader, so both take
    // their access failure path.
    platform::setFault("SafeArrayAccessData", 0x8000FFFF);
    log_->clear();
    EXPECT_TRUE(sample_->getStringArrayProperty("Tags").empty());
    EXPECT_TRUE(sample_->getUInt64ArrayProperty("Numbers").empty());
    text = log_->text();
    EXPECT_NE(text.find("WmiInstance::getStringArrayProperty: Failed to access safe array"), std::string::npos);
    EXPECT_NE(text.find("WmiInstance::getUInt64ArrayProperty: Failed to access safe array: "), std::string::npos);
}

TEST_F(WmiInstanceTest, ScalarsReadAsWmiDeliversThemAndNeutralWhenMissing)
{
    EXPECT_EQ(sample_->getIntProperty("Count"), 7);
    EXPECT_EQ(sample_->getIntProperty("Small"), -3);
    EXPECT_EQ(sample_->getUInt16Property("Count"), 7);
    // WMI hands a uint32 over as a signed 32-bit value, so 0x80041001 arrives negative and must
    // come back with its bits unchanged.
    EXPECT_EQ(sample_->getUInt32Property("Status"), 0x80041001u);
    // WMI carries uint64 values as text. The maximum would not survive a detour through a signed
    // 64-bit number.
    EXPECT_EQ(sample_->getUInt64Property("Big"), 18446744073709551615ull);
    EXPECT_TRUE(sample_->getBoolProperty("Enabled"));
    EXPECT_EQ(sample_->getStringProperty("Count"), "7");
    EXPECT_EQ(sample_->getWideStringProperty("Name"), L"s1 <&>");
    EXPECT_EQ(sample_->getObjectStringProperty("Settings", "Label"), "inner");
    EXPECT_EQ(sample_->getRelPath(), "Sample.Name=\"s1 <&>\"");

    // A null property and an unknown one read alike: zero, false, empty text or no object. The
    // empty log checked further down shows that neither is reported, so a caller cannot tell them
    // apart by these readers.
    for (const char* name : {"Missing", "NoSuchProperty"}) {
        EXPECT_EQ(sample_->getIntProperty(name), 0) << name;
        EXPECT_FALSE(sample_->getBoolProperty(name)) << name;
        EXPECT_EQ(sample_->getUInt16Property(name), 0) << name;
        EXPECT_EQ(sample_->getUInt32Property(name), 0u) << name;
        EXPECT_EQ(sample_->getUInt64Property(name), 0u) << name;
        EXPECT_EQ(sample_->getStringProperty(name), "") << name;
        EXPECT_TRUE(sample_->getStringArrayProperty(name).empty()) << name;
        EXPECT_FALSE(sample_->getObjectProperty(name)) << name;
    }
    // Sample has no ReturnValue property, and the missing value reads as 0 like the others.
    EXPECT_EQ(sample_->getReturnValue(), 0);
    EXPECT_FALSE(sample_->getObjectProperty("Name")); // text is no embedded object
    EXPECT_EQ(log_->text(), "");

    // Values without a text form raise the conversion's error.
    EXPECT_THROW(sample_->getStringProperty("Settings"), ComError);
    EXPECT_THROW(sample_->getWideStringProperty("Tags"), ComError);
    // Makes the string allocation inside the reader fail. That must surface as an exception and
    // not as the neutral 0 of a missing property. The armed value 1 is not passed on; the error is
    // E_OUTOFMEMORY.
    platform::setFault("SysAllocStringLen", 1);
    try {
        sample_->getIntProperty("Count");
        ADD_FAILURE() << "no exception";
    } catch (const ComError& e) {
        EXPECT_EQ(e.result(), platform::E_OUTOFMEMORY);
    }
}

TEST_F(WmiInstanceTest, RefusedPutsAreLoggedWithSecretsMasked)
{
    auto copy = sample_->clone();
    ASSERT_TRUE(copy);
    // "lots" has no numeric form, so the uint16 property refuses it. Type 8 in the log line is the
    // variant type of a text.
    EXPECT_EQ(copy->putString("Count", "lots"), platform::WBEM_E_TYPE_MISMATCH);
    std::string text = log_->text();
    EXPECT_NE(text.find("WmiInstance::put(Count, lots) using type 8 failed: WBEM_E_TYPE_MISMATCH"), std::string::npos)
        << text;

    log_->clear();
    // Two different refusals are provoked on purpose: ApiKey exists but is a uint32, and
    // NewPassword is not in the class at all. The mask has to cover both, since the log line would
    // otherwise repeat the value.
    EXPECT_EQ(copy->putString("ApiKey", "hunter2"), platform::WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(copy->putString("NewPassword", "hunter2"), platform::WBEM_E_NOT_FOUND);
    text = log_->text();
    EXPECT_NE(text.find("WmiInstance::put(ApiKey, ****) using type 8 failed"), std::string::npos) << text;
    EXPECT_NE(text.find("WmiInstance::put(NewPassword, ****) using type 8 failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

    // The decision rests on the property name alone; the value is not looked at.
    EXPECT_TRUE(isSecretPropertyName("ProductKey"));
    EXPECT_TRUE(isSecretPropertyName("ClientSecret"));
    EXPECT_FALSE(isSecretPropertyName("Name"));
}

TEST_F(WmiInstanceTest, WritersConvertToTheDeclaredTypes)
{
    auto copy = sample_->clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->putString("Name", "s2"), 0);
    EXPECT_EQ(copy->putBool("Enabled", false), 0);
    // The number goes in as text, the form in which WMI carries uint64, and reads back as 123.
    EXPECT_EQ(copy->putUInt64Text("Big", "123"), 0);
    EXPECT_EQ(copy->putTargetMemoryBuffer("4096"), 0);
    EXPECT_EQ(copy->getStringProperty("Name"), "s2");
    EXPECT_FALSE(copy->getBoolProperty("Enabled"));
    EXPECT_EQ(copy->getUInt64Property("Big"), 123u);
    EXPECT_EQ(copy->getIntProperty("TargetMemoryBuffer"), 4096);
    EXPECT_EQ(sample_->getStringProperty("Name"), "s1 <&>"); // the clone is a copy
    EXPECT_NE(copy->putUInt64Text("Count", "1"), 0);         // a uint64 text into a uint16 property
    EXPECT_EQ(log_->text(), "");                             // those two writers never log

    EXPECT_FALSE(sample_->spawnInstance()); // an instance spawns nothing
    // A path without a key names the class itself. Only that object can spawn, and the new
    // instance starts without a Name, which reads as empty text.
    auto sampleClass = requestor_->getInstance("Sample", 0);
    ASSERT_TRUE(sampleClass);
    auto fresh = sampleClass->spawnInstance();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->getStringProperty("Name"), "");
}

TEST_F(WmiInstanceTest, SetPropertyPutsTextsAsAnArray)
{
    auto copy = sample_->clone();
    ASSERT_TRUE(copy);
    // The empty text in the middle must keep its place, and the umlaut must survive the conversion
    // to wide text and back.
    EXPECT_TRUE(copy->setProperty("Tags", {"x", "", "Zürich"}));
    EXPECT_EQ(copy->getStringArrayProperty("Tags"), (std::vector<std::string>{"x", "", "Zürich"}));
    // An empty list is a valid value: the put succeeds and the property reads back empty.
    EXPECT_TRUE(copy->setProperty("Tags", {}));
    EXPECT_TRUE(copy->getStringArrayProperty("Tags").empty());
    EXPECT_FALSE(copy->setProperty("NoSuchProperty", {"x"}));
    EXPECT_FALSE(copy->setProperty("Count", {"x"})); // an array into a scalar
}

TEST_F(WmiInstanceTest, ObjectTextIsWellFormedXml)
{
    // The test needs an outside XML parser, so a machine without it skips the test rather than
    // failing it.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    auto sampleClass = requestor_->getInstance("Sample", 0);
    ASSERT_TRUE(sampleClass);
    // The three texts are produced here, before the fault at the end is armed, so that fault
    // affects only the last call.
    struct Case {
        const char* what;
        std::string xml;
        const char* contains;
    } cases[] = {
        {"instance, CIM", sample_->toCimXml(), "<INSTANCE CLASSNAME=\"Sample\">"},
        {"instance, WMI", sample_->toWmiXml(), "CLASSORIGIN=\"___SYSTEM\""},
        {"class, CIM", sampleClass->toCimXml(), "<CLASS NAME=\"Sample\">"},
    };
    std::string file = fixture_.root() + "/object.xml";
    for (const auto& c : cases) {
        EXPECT_NE(c.xml.find(c.contains), std::string::npos) << c.what << ": " << c.xml;
        // Searching backwards from position 0 is a test for the start of the text. Only instances
        // carry the Name value, so the escaped form of "s1 <&>" is not expected in the class text.
        if (c.xml.rfind("<INSTANCE", 0) == 0) {
            EXPECT_NE(c.xml.find("s1 &lt;&amp;&gt;"), std::string::npos) << c.what;
        }
        // The temporary stream is closed at the end of the statement, so xmllint reads the whole
        // file. Its exit code 0 means the text is well formed.
        std::ofstream(file) << c.xml;
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << c.what << ": " << c.xml;
    }
    // When the text source object cannot be created, the result is empty text and no exception.
    platform::setFault("CoCreateInstance(WbemObjectTextSrc)", 0x80040154);
    EXPECT_EQ(sample_->toCimXml(), "");
}

} // namespace
