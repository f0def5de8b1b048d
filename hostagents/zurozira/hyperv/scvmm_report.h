#pragma once
// The hosts and machines of the virtual-machine manager's discovery report, and the codes of its scripts.
#include <memory>
#include <string>
#include <vector>

class Hypervisor;

constexpr int kScriptTimedOut = 181;     // the script ran past VMMInfoTimeout and was ended
constexpr int kScriptLogonFailed = 5510; // the manager's account could not log on
constexpr int kScriptStartFailed = 5511; // the script could not be started (or its line was refused)
constexpr int kScriptNoHostName = 5512;  // this host has no DNS name
constexpr int kScriptWaitFailed = 5513;  // the wait for the script failed, or the removal script failed
constexpr int kHypervNotFound = 5514;   // the manager knows no Hyper-V host
constexpr int kScvmmServiceDown = 5515;  // the report holds ERROR

// Appends the report's hosts (one per name, the first kept) and its machines, each under its host (a host the
// host list does not name is appended with a count of 0). Machines "Missing", "Creation Failed" or of another
// platform than "HyperV" are dropped, and with a filter, those whose host is neither named so (any case) nor at
// that address. An empty report, or one that does not parse, appends nothing and gives 0; an ERROR element gives
// kScvmmServiceDown at once, keeping what was appended before it.
int readScvmmReport(const std::string& report, const std::string& hostFilter,
                    std::vector<std::shared_ptr<Hypervisor>>& hosts);
