#pragma once
// The replies of the restore exchange share one form: an element named after the request it answers, with value
// "OK", or "failed" with the error table's text for the code ("message"), the code ("errorcode") and the job's
// error texts ("errormessage"); always the job's warning texts ("warningmessage"), and its events as an "events"
// child when it has any.
#include <string>

class RestoreController;
class XmlCommand;

// Fills the reply's attributes and events for the code (0: "OK").
void fillRestoreReply(XmlCommand& reply, RestoreController& controller, int code);
// Only the attributes of a failure with the code (not 0): value "failed", message, errorcode, errormessage and
// warningmessage.
void setRestoreFailure(XmlCommand& reply, RestoreController& controller, int code);
// Adds the mounted map (getMountedMap's text) to an OK reply as its "applications" child; nothing for no text.
void addMountedMap(XmlCommand& reply, const std::string& map);
// Builds the reply to the request named `root`, logs it with its secrets masked ("<who>: Sending <what> to MEV
// engine: %s ") and sends it on the session's messenger, taking the link offline when the send fails. 0, or
// BaseAgentState::kErrorConnectionLost when it did not go (or the session has no messenger): a reply that cannot
// reach the appliance is a lost link, whatever the job's state.
int sendRestoreReply(RestoreController& controller, const std::string& root, int code, const std::string& who,
                     const std::string& what = "XML response");
// The logging and sending of sendRestoreReply for a reply already built. A job answers its failure once: a failure
// reply after one went is logged and not sent (0).
int sendRestoreElement(RestoreController& controller, const XmlCommand& reply, const std::string& who,
                       const std::string& what = "XML response");
