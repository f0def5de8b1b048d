#pragma once
// The clean-up of stale device nodes that vanished LUNs leave in the host's device tree (disk drives, volumes and
// volume snapshots), run by the stale-device thread on the schedule of connector.conf's StaleCheckInterval, in the
// mode its StaleCheckType names.

// The mode that StaleCheckType names (letter case ignored): 0 "summary" (count), 1 "detail" (count and log),
// 2 "clean" (remove, but keep foreign disk drives), 3 "cleanIfJov" (as 2, only once an appliance disk is stale),
// 4 "cleanAll" (remove). Any other text is logged as invalid, every time, and counts only (0).
int StaleDeviceCleanup();

// One walk over the device classes in the mode; reports by log lines. Modes outside 0..4 do nothing.
void CleanStaleStorageKeys(int mode);

// Whether a device instance id is one of the appliance's disks: "SCSI\DISK&VEN_SCST_BIO&PROD_I-..." in any case.
bool isApplianceDiskId(const std::wstring& instanceId);

// Installs the two as the stale-device thread's work.
void installStaleDeviceCleanup();
