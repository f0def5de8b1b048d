/*
 * Plays the VSS requestor without touching any writer, so a test can check which restore steps
 * ran, in what order and with what arguments. The calls go as lines of text into a vector owned by
 * the test, which therefore has to outlive the requestor. Restore steps look up their result by
 * method name, with 0 for a step that has no code set.
 */
#pragma once
// A requestor for the vssrestore tests: discovery answers what the test set, and the restore road records each call
// with its arguments and answers the code set for its name.
#include "hostagents/zurozira/vss/backup_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sqlserver_testing {

class ScriptedRequestor : public VssRequestor {
public:
    ScriptedRequestor(std::vector<std::string>& calls, const std::map<std::string, int32_t>& codes)
        : calls_(calls), codes_(codes)
    {}
    // Leaves a line of its own, so a test can see that the requestor was let go, and after which
    // call.
    ~ScriptedRequestor() override { calls_.push_back("released"); }

    // Discovery answers the applications set for it, or fails when none are set.
    int discoverApplications(ApplicationList& applications, int, bool, bool) override
    {
        calls_.push_back("discoverApplications");
        // An unset list fails, while a list that was set but is empty succeeds with no
        // applications.
        if (!discovered_)
            return -1;
        applications = *discovered_;
        return 0;
    }
    void setDiscovered(const ApplicationList& applications) { discovered_ = applications; }
    // Fails without leaving a line, as the restore path has no use for it.
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    void setBackupConfigXmlDoc(const std::string& document) override
    {
        calls_.push_back("setBackupConfigXmlDoc " + document);
    }
    int32_t initializeRestore(std::vector<BackupApplication>& applications, bool legacy) override
    {
        return record("initializeRestore", names(applications) + " legacy=" + (legacy ? "1" : "0"));
    }
    int32_t prepareRestore(bool recover, const std::vector<BackupApplication>& applications,
                           const std::map<std::string, std::string>& nameMapping,
                           const std::map<std::string, std::string>& pathMapping, bool fileLevel) override
    {
        return record("prepareRestore", std::string("recover=") + (recover ? "1 " : "0 ") + names(applications) +
                                            " names{" + join(nameMapping) + "} paths{" + join(pathMapping) +
                                            "} fileLevel=" + (fileLevel ? "1" : "0"));
    }
    int32_t completeRestore(bool succeeded) override { return record("completeRestore", succeeded ? "1" : "0"); }

private:
    // Notes the call before looking up its code, so steps told to fail are listed too. The lookup
    // uses the bare method name, not the arguments.
    int32_t record(const std::string& call, const std::string& arguments)
    {
        calls_.push_back(call + " " + arguments);
        auto code = codes_.find(call);
        return code == codes_.end() ? 0 : code->second;
    }
    static std::string names(const std::vector<BackupApplication>& applications)
    {
        std::string text;
        for (const BackupApplication& application : applications)
            text += (text.empty() ? "" : ",") + application.name + "@" + application.path;
        return text;
    }
    // Follows the map's key order, so the text is the same however the mapping was filled: A=B and
    // C=D give "A=B;C=D".
    static std::string join(const std::map<std::string, std::string>& mapping)
    {
        std::string text;
        for (const auto& [from, to] : mapping)
            text += (text.empty() ? "" : ";") + from + "=" + to;
        return text;
    }

    std::vector<std::string>& calls_;
    // A copy, so codes the test changes after construction have no effect here.
    std::map<std::string, int32_t> codes_;
    std::optional<ApplicationList> discovered_;
};

} // namespace sqlserver_testing
