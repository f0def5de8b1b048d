#pragma once
// The program's entry point and service shell: the command line, installation and removal through the service
// control manager, the start of the minifilter driver's service, the service protocol (dispatcher, control
// handler, status reports), and the order in which the service's pieces start and stop.
#include <cstdint>
#include <string>

namespace ebr {

constexpr const char* kServiceName = "EBRService";
constexpr const char* kServiceDisplayName = "Talvoro Activity Monitoring Service";
constexpr const char* kDriverServiceName = "TalvoroActivityMonitor";
constexpr const char* kServiceDependency = "RPCSS";
// Milliseconds promised with each report of a pending start.
constexpr uint32_t kStartPendingWaitHint = 3000;
extern const wchar_t* const kDriverServiceKey;
extern const wchar_t* const kObsoleteTrackedFilesKey;
extern const wchar_t* const kObsoleteFileReliabilityKey;

// The program: exit code 0 in every case.
int EbrServiceMain(int argc, char** argv);

// The service's main function, as the dispatcher runs it.
void TalvoroServiceMain(int argc, char** argv);
// The start sequence: 0 once the RPC server has stopped listening or a stop was requested before it served (the
// stop then tears down what the start made), or the code that ended the start.
uint32_t EbrServiceStart(int argc, char** argv);
// Stops the RPC server (waiting for its calls), the driver port, the bitmap store and the tracked-file list, in
// that order; during a start, once the start has given up. Any thread; several at once are allowed.
void StopService();
// Blocks until no stop sequence runs.
void WaitForStopComplete();
// Reports to the service control manager (nothing in debug mode); false when the report failed.
bool ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);

uint32_t TalvoroStartDriver();
uint32_t TalvoroUpdateDriverinstallation();
// Registers the service with the program at programPath (a path of this machine) and sets the driver's start value.
void InstallService(const std::string& programPath);
void RemoveService();
void DeleteDriverService();

// Debug mode as "-debug" sets it, and the status checkpoint counter, as at program start; for tests.
void SetDebugMode(bool debug);
void ResetServiceShellForTesting();

} // namespace ebr
