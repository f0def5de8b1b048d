#pragma once
// What the auxiliary jobs answer in the same words: the "agentError" notice for a request that init refused, the
// reply element that tells a job's outcome by its code, and the end of a job that closes its link.
#include <string>

class BaseAgentController;

// Logs "<controllerName>::init: <text> <code>", sends an "agentError" with the code and the text when the controller
// has a session with a messenger, and returns the code.
int refuseRequest(BaseAgentController& controller, const char* controllerName, int code, const char* text);

// Takes the session's link offline, the job's one reply having gone, then ends the job with the code (the common
// end of every agent job, not a controller's own notifyQuit, so that a controller's notifyQuit may call it).
void closeLinkAndQuit(BaseAgentController& controller, int code);

// The element `name` on one line with its XML declaration: value "OK" for 0, else "failed" with "errorcode" and the
// error table's "message" for the code.
std::string outcomeReply(const std::string& name, int code);
