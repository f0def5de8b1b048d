/*
 * Checks Hyper-V discovery from the option text of a request to the applications it leaves in the
 * service. A fake powershell stands in for the SCVMM script: answerWith() sets its report, then
 * discover() runs one discovery of the given instance type. "VM" yields an application for each
 * machine and "Hypervisor" one for each host, while the other types tried here yield none.
 * Failures are judged by their code and an empty list, and the captured log shows that passwords
 * stay out of it.
 */
#include "hostagents/zurozira/virtualization/hyperv_discovery_service.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/hyperv/scvmm_report.h"
#include "hostagents/zurozira/hyperv/testing/scvmm_script_fixture.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using hyperv_testing::hostEntry;
using hyperv_testing::vmEntry;

namespace fs = std::filesystem;

const char* const kBegin = "HyperVDiscoveryService::doDiscovery_Impl: Begin processing: ";
const char* const kEnd = "HyperVDiscoveryService::doDiscovery_Impl: End processing";

// The discovery service of a session named "Job_7", over the script host: an account "scvmm" ("pw") logs on, and
// the fake powershell answers what the test gives it.
class HypervDiscoveryServiceTest : public hyperv_testing::ScvmmScriptFixture {
protected:
    void SetUp() override
    {
        ScvmmScriptFixture::SetUp();
        session_.setJobName("Job_7");
    }

    static std::string options(const std::string& password, const std::string& extra = "")
    {
        return "<options username=\"scvmm\" password=\"" + password + "\"" + extra + "/>";
    }
    int discover(const std::string& type, const std::string& optionText)
    {
        ExecutionResult result;
        // The fixed 1 and "inst" are what the expected "Begin processing" line shows as
        // deepDiscovery and instanceName.
        return service_.doDiscovery_Impl(result, 1, "inst", type, "", optionText.c_str());
    }
    std::vector<std::shared_ptr<Application>> applications()
    {
        std::vector<std::shared_ptr<Application>> list;
        for (const auto& entity : service_.getApplications()) {
            // The service lists entities of a base type. The cast gives null for anything but an
            // Application, and the check reports that here, before a test uses the pointer.
            auto application = std::dynamic_pointer_cast<Application>(entity);
            EXPECT_TRUE(application);
            list.push_back(application);
        }
        return list;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    SessionContext session_;
    // Declared after session_, whose address it takes: members are built in this order and
    // destroyed in reverse, so the session outlives the service.
    HypervDiscoveryService service_{nullptr, &session_};
};

// Three hosts of 2, 1 and 0 machines; the machines' own entries carry no host address.
const std::string kThreeHosts = "<R><HyperVHosts>" + hostEntry("hv1", "10.0.0.1", 2) + hostEntry("hv2", "10.0.0.2", 1) +
                                hostEntry("hv3", "10.0.0.3", 0) + "</HyperVHosts><VMS>" + vmEntry("a", "hv1", "") +
                                vmEntry("b", "hv1", "") + vmEntry("c", "hv2", "") + "</VMS></R>";

TEST_F(HypervDiscoveryServiceTest, HostWideAndOtherTypesDiscoverNothing)
{
    // A full report is ready although none should be asked for, so an empty result cannot come
    // from a missing answer.
    answerWith(kThreeHosts);
    ExecutionResult result;
    EXPECT_EQ(service_.doDiscovery_Impl(result, 1, options("pw").c_str()), 0);
    EXPECT_TRUE(logged(std::string(kBegin) + "deepDiscovery 1 options")) << log_.text();
    EXPECT_TRUE(logged(kEnd));
    log_.clear();
    EXPECT_EQ(service_.doDiscovery_Impl(result, 0, nullptr), 0);
    EXPECT_TRUE(logged(std::string(kBegin) + "deepDiscovery 0 options N/A")) << log_.text();

    log_.clear();
    EXPECT_EQ(discover("Cluster", options("pw")), 0);
    EXPECT_TRUE(logged(std::string(kBegin) + "deepDiscovery 1 instanceName inst instanceType Cluster")) << log_.text();
    EXPECT_FALSE(logged(kEnd));
    // The type is compared with its letter case: "vm" finds nothing where "VM" lists machines.
    EXPECT_EQ(discover("vm", options("pw")), 0);
    EXPECT_TRUE(service_.getApplications().empty());
    // The fake script leaves this file when it runs, so its absence shows that the type was turned
    // down before any script was started.
    EXPECT_FALSE(fs::exists(record_)) << "the script ran";
}

TEST_F(HypervDiscoveryServiceTest, EveryMachineOfEveryHostWithItsHostsNameAndAddress)
{
    answerWith(kThreeHosts);
    ASSERT_EQ(discover("VM", options("pw")), 0);
    const auto found = applications();
    ASSERT_EQ(found.size(), 3u);
    const struct {
        const char* name;
        const char* host;
        // The addresses can only come from the host entries: machine c names hv2, and hv2's entry
        // holds 10.0.0.2.
        const char* address;
    } expected[] = {{"a", "hv1", "10.0.0.1"}, {"b", "hv1", "10.0.0.1"}, {"c", "hv2", "10.0.0.2"}};
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(found[i]->getName(), expected[i].name);
        EXPECT_EQ(found[i]->getDisplayName(), expected[i].name);
        EXPECT_EQ(found[i]->getType(), "Microsoft Hyper-V VSS Writer");
        EXPECT_EQ(found[i]->getFriendlyType(), "VirtualMachine");
        EXPECT_EQ(found[i]->getDescription(), "");
        const auto machine = found[i]->getVMDetails();
        ASSERT_TRUE(machine);
        EXPECT_EQ(machine->name, expected[i].name);
        EXPECT_EQ(machine->hostName, expected[i].host);
        EXPECT_EQ(machine->hostAddress, expected[i].address);
    }
    // Each application holds a copy of its own.
    EXPECT_NE(found[0]->getVMDetails(), found[1]->getVMDetails());
    EXPECT_TRUE(logged(kEnd));
    // The script's files are named after the session's job.
    const auto args = recordedArguments();
    // Stops the test before args[6] would be read past the end.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(args[6], "-XMLFilename:C:\\Program Files\\Talvoro\\tmpdata\\Job_7_VMInfo.xml");
}

TEST_F(HypervDiscoveryServiceTest, EveryHostEvenOneWithoutMachines)
{
    answerWith(kThreeHosts);
    ASSERT_EQ(discover("Hypervisor", options("pw")), 0);
    const auto found = applications();
    ASSERT_EQ(found.size(), 3u);
    const char* names[] = {"hv1", "hv2", "hv3"};
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(found[i]->getName(), names[i]);
        EXPECT_EQ(found[i]->getDisplayName(), names[i]);
        EXPECT_EQ(found[i]->getType(), "Hypervisor");
        EXPECT_EQ(found[i]->getFriendlyType(), "HyperV Server");
        ASSERT_TRUE(found[i]->getHypervisor());
        EXPECT_EQ(found[i]->getHypervisor()->name, names[i]);
    }
    // Each host brings its own machines along: hv1 has two, and hv3 is listed with its address
    // although it has none.
    EXPECT_EQ(found[0]->getHypervisor()->virtualMachines.size(), 2u);
    EXPECT_EQ(found[2]->getHypervisor()->ipAddress, "10.0.0.3");
}

TEST_F(HypervDiscoveryServiceTest, FailuresAddNothing)
{
    // The second report names a host and still fails, because its ERROR element counts for more.
    // The third is complete, but the log-on fails first. One service runs all three cases, so an
    // entry left by an earlier one would show up in the next.
    const struct {
        const char* title;
        std::string report;
        std::string password;
        int code;
    } cases[] = {
        {"no host", "<R><HyperVHosts/></R>", "pw", kHypervNotFound},
        {"the manager is down", "<R><HyperVHosts>" + hostEntry("hv1", "10.0.0.1", 0) + "</HyperVHosts><ERROR/></R>",
         "pw", kScvmmServiceDown},
        {"wrong password", kThreeHosts, "nope", kScriptLogonFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        answerWith(c.report);
        EXPECT_EQ(discover("Hypervisor", options(c.password)), c.code);
        EXPECT_TRUE(service_.getApplications().empty());
    }
    EXPECT_TRUE(logged("getHypervisorsFromSCVMM:HyperV/VM are not found"));
}

// A password the engine sent is protected: it is decrypted before the log-on, and no form of it reaches the log.
TEST_F(HypervDiscoveryServiceTest, EnginePasswordIsDecryptedAndNeverLogged)
{
    platform::AccountRecord account;
    account.name = "vmmadmin";
    // The account has to exist with the plain password, so that the log-on works only if the
    // service really decrypts what it was sent.
    ASSERT_EQ(platform::createAccount(account, "s3cret word", 1001), 0u);
    const std::string protectedPassword = encryptString("s3cret word");
    // An empty text would be found in any log, and the checks on the log below would then say
    // nothing about the password.
    ASSERT_FALSE(protectedPassword.empty());
    answerWith(kThreeHosts);
    // The filter is written HV2 and the report says hv2, so the match ignores letter case and
    // leaves machine c alone.
    const std::string engine = "<options username=\"vmmadmin\" password=\"" + protectedPassword +
                               "\" requestfrom=\"engine\" uniqueid=\"req-9\" hypervisor=\"HV2\"/>";
    ASSERT_EQ(discover("VM", engine), 0);
    const auto found = applications();
    ASSERT_EQ(found.size(), 1u) << "the filter keeps hv2's machine";
    EXPECT_EQ(found[0]->getName(), "c");
    const auto args = recordedArguments();
    // The request's id and origin come as two more arguments, at positions 9 and 10, after the
    // nine before them.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 9, args.end()),
              (std::vector<std::string>{"-ID:req-9", "-Reqfrom:engine"}));
    EXPECT_FALSE(logged(protectedPassword)) << log_.text();
    EXPECT_FALSE(logged("s3cret")) << log_.text();

    // Without "engine" the protected text is the password as sent, and the log-on fails.
    const std::string plain =
        "<options username=\"vmmadmin\" password=\"" + protectedPassword + "\" uniqueid=\"req-9\"/>";
    // The text is the same and only requestfrom is missing, so that attribute alone decides
    // whether the password is decrypted.
    EXPECT_EQ(discover("VM", plain), kScriptLogonFailed);
    EXPECT_FALSE(logged(protectedPassword));
}

TEST(HypervDiscoveryOptionsForLog, EveryPasswordIsHiddenWhole)
{
    // A mask has one star for each character, so "a b c" becomes five. A quoted value runs to its
    // closing quote and a # value to the next bar, blanks included, while an unquoted = value ends
    // at the first blank. The key is matched in any letter case and also as the end of a longer
    // word such as dbpassword.
    const struct {
        const char* options;
        const char* logged;
    } cases[] = {
        {nullptr, "N/A"},
        {"", "N/A"},
        {"<o username=\"u\" password=\"a b c\"/>", "<o username=\"u\" password=\"*****\"/>"},
        {"<o Password='x y'/>", "<o Password='***'/>"},
        {"username#u|password#p w|x#y", "username#u|password#***|x#y"},
        {"username=u password=abc def", "username=u password=*** def"},
        {"PASSWORD=abc", "PASSWORD=***"},
        {"dbpassword=q1 password=\"z\"", "dbpassword=** password=\"*\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "null");
        EXPECT_EQ(hypervDiscoveryOptionsForLog(c.options), c.logged);
    }
}

} // namespace
