/*
 * Puts scripted browse handlers and a countable recovery in place of the real service's, and
 * records what ran. A handler made for a command notes its name and request in the service's list,
 * asks the service's browse function for an answer, and parses the reply text for takeResponse()
 * to hand over. The list and the count share one mutex, since one thread can write them while
 * another reads.
 */
#include "hostagents/zurozira/flr/testing/test_flr_service.h"

#include "hostagents/zurozira/common/xml_command.h"

namespace flr_testing {

class ScriptedBrowseHandler : public RestoreFileBrowseCommandHandler {
public:
    ScriptedBrowseHandler(TestFLRService& service, std::string name) : service_(service), name_(std::move(name)) {}

    std::string getName() const override { return name_; }
    int execute(XmlCommand* request) override
    {
        // Recorded before the answer is asked for, so a browse function that throws still leaves
        // its command in the list.
        service_.record(name_ + " " + (request != nullptr ? request->toXml(true) : std::string("(none)")));
        const BrowseAnswer answer =
            service_.browse ? service_.browse(name_)
                            : BrowseAnswer{0, "<restore-file op=\"" + name_ + "\" value=\"OK\"/>"};
        // With an empty reply text reply_ stays null, and takeResponse() then returns null.
        if (!answer.reply.empty()) {
            reply_ = std::make_unique<XmlCommand>();
            reply_->parse(answer.reply);
        }
        return answer.code;
    }
    std::unique_ptr<XmlCommand> takeResponse() override { return std::move(reply_); }

private:
    TestFLRService& service_;
    std::string name_;
    std::unique_ptr<XmlCommand> reply_;
};

std::vector<std::string> TestFLRService::handled() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return handled_;
}

int TestFLRService::recoveries() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return recoveries_;
}

void TestFLRService::record(const std::string& line)
{
    std::lock_guard<std::mutex> guard(lock_);
    handled_.push_back(line);
}

int TestFLRService::doRecovery()
{
    {
        // The lock is released before the recovery runs, so a scripted recovery can call
        // recoveries() or handled() without a deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        ++recoveries_;
    }
    return recovery ? recovery(*this) : FLRService::doRecovery();
}

std::unique_ptr<RestoreFileBrowseCommandHandler> TestFLRService::makeBrowseHandler(BrowseCommand command)
{
    const char* name = command == BrowseCommand::GetDirInfo   ? "getdirinfo"
                       : command == BrowseCommand::GetSummary ? "getsummary"
                                                              : "sendfilelist";
    return std::make_unique<ScriptedBrowseHandler>(*this, name);
}

} // namespace flr_testing
