/*
 * Gives a test a private platform root in the temporary folder, names it in the environment,
 * installs the fixture's WMI service and initialises COM; the destructor takes all of this down
 * again. The other methods fill the repository with namespace folders and class files below that
 * root. The environment variable and the installed service are process-wide, so two fixtures must
 * not be alive at once.
 */
#include "hostagents/platform/testing/wmi_repository_fixture.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace platform::testing {

WmiRepositoryFixture::WmiRepositoryFixture(const std::string& tag)
{
    // Null when no test is running, hence the "none" name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    // Parameterised tests have slashes in their names, which would otherwise split the folder name
    // into nested folders.
    for (char& c : test)
        if (c == '/')
            c = '_';
    // The process id keeps test programs running in parallel apart: tag "jobs" in process 42 gives
    // "zur-jobs-42-Suite.Name".
    root_ = (std::filesystem::temp_directory_path() / ("zur-" + tag + "-" + std::to_string(::getpid()) + "-" + test))
                .string();
    // Process ids are reused, so a killed run may have left a folder of the same name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    setWmiService(&service_);
    coInitializeEx(COINIT_MULTITHREADED);
}

WmiRepositoryFixture::~WmiRepositoryFixture()
{
    coUninitialize();
    // service_ is a member, so its pointer has to be withdrawn before the fixture is gone.
    setWmiService(nullptr);
    std::error_code ignored;
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(root_, ignored);
    ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

void WmiRepositoryFixture::addNamespace(const std::string& nameSpace)
{
    std::string folder = wmiNamespaceFolder(fromUtf8(nameSpace));
    // An empty folder means the namespace name gave no path. The assertion marks the test failed
    // but returns only from this method.
    ASSERT_FALSE(folder.empty()) << nameSpace;
    ASSERT_EQ(makeDirectories(folder), 0) << folder;
}

void WmiRepositoryFixture::writeClass(const std::string& nameSpace, const std::string& className,
                                      const std::string& text)
{
    std::string folder = wmiNamespaceFolder(fromUtf8(nameSpace));
    ASSERT_FALSE(folder.empty()) << nameSpace;
    ASSERT_EQ(writeFileAtomically(folder + "/" + className + ".class", text), 0);
}

// jobLines is appended to the open "job-1" instance, so it should hold property lines in the same
// "Name = value" form.
void WmiRepositoryFixture::writeJobFixture(const std::string& nameSpace, const std::string& jobLines)
{
    writeClass(nameSpace, "CIM_ConcreteJob",
               "class CIM_ConcreteJob\n"
               "property InstanceID string key\n"
               "property Name string\n"
               "property JobState uint16\n"
               "property PercentComplete uint16\n"
               "property ErrorCode uint16\n"
               "property ErrorDescription string\n"
               "property ErrorSummaryDescription string\n"
               "property JobCompletionStatusCode uint32\n"
               "instance\n"
               "InstanceID = \"job-1\"\n"
               "Name = \"Turning on vm1\"\n" +
                   jobLines);
    // The canned answer 4096 is the WMI code for a job that was started. Its Job reference names
    // InstanceID "job-1", so it has to change together with the instance written above.
    writeClass(nameSpace, "Msvm_ComputerSystem",
               "class Msvm_ComputerSystem\n"
               "property Name string key\n"
               "method RequestStateChange\n"
               "in RequestedState uint16\n"
               "out ReturnValue uint32\n"
               "out Job ref:CIM_ConcreteJob\n"
               "answer ReturnValue=4096 Job=\"CIM_ConcreteJob.InstanceID=\\\"job-1\\\"\"\n"
               "instance\n"
               "Name = \"vm1\"\n");
}

} // namespace platform::testing
