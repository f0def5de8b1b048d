/*
 * Runs the LUN operations against a recording disk manager and compares four things per case: the
 * returned code, the calls made, the messages logged and the list of stale LUNs afterwards.
 * lunOperationCases supplies the table and a single test walks through it. A case describes the
 * host as data: which disk belongs to a LUN id, which further names a disk has, and which calls
 * fail. A failing call is named by the same text the journal records for it, so the flags in that
 * text are part of the match.
 */
#include "hostagents/zurozira/storage/lun_operations.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/lun_lists.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using disk_testing::lunIdsOf;
using disk_testing::lunWithId;
using disk_testing::sanPortNamed;
using lun_operations::LunList;
using lun_operations::SanPortList;
using Lines = std::vector<std::string>;

// The logged messages as "<level> <text>", the text as written (trailing blanks kept).
Lines messagesOf(const std::string& log)
{
    // Reduces captured log text to level and message, so that the cases do not depend on time
    // stamps or on the tags in front of the level. Lines lacking the hyphen or the closing bracket
    // are skipped.
    Lines messages;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Starting at index 24 keeps hyphens inside the time stamp from being mistaken for the one
        // in front of the level.
        const size_t dash = line.find('-', 24); // after the time stamp, between channel tag and level
        const size_t text = line.find("] ");
        if (dash == std::string::npos || text == std::string::npos)
            continue;
        // The level is taken as a field of six characters and its padding is cut off, so "INFO"
        // followed by two blanks becomes "INFO". For a field of blanks find_last_not_of gives
        // npos, npos + 1 wraps to 0, and the level ends up empty.
        std::string level = line.substr(dash + 1, 6);
        level.erase(level.find_last_not_of(' ') + 1);
        messages.push_back(level + " " + line.substr(text + 2));
    }
    return messages;
}

const char* const kPrepare = "StorageMgmtService::prepareVolumes_Impl";

// Prepare's messages carry the method name in front, whereas those of a plain scan do not. The
// scanning and found texts passed in end in a blank, which belongs to the logged message.
std::string prepareLine(const std::string& text) { return std::string("INFO ") + kPrepare + ": " + text; }

// One row of the table, filled by position, so the order of the members matters. A row that leaves
// out the last member gets its default and thereby expects the stale list to be untouched. Most
// rows ignore the list that run receives.
struct LunOperationCase {
    const char* name;
    std::function<int(LunList& staleLuns)> run;
    // What the disk manager finds: the disk of each LUN id, the further names of a disk, calls that fail.
    std::map<std::string, std::string> disks;
    // Keyed by the device a scan found. When a device has no entry here, the expected map names
    // the device itself, as in the row where both LUNs sit on PhysicalDrive3.
    std::map<std::string, std::vector<std::string>> devicePaths;
    // Keyed by the complete journal line of the call, flags included. A key that differs in one
    // flag matches no call, and the row then runs as if nothing failed.
    std::map<std::string, int> failures;
    // The operation's own answer, which need not be the injected code: a scan failing with 87
    // during a prepare is answered with 5062.
    int code;
    Lines calls;
    Lines messages;
    // The stale list afterwards; it holds "earlier" before the operation runs.
    std::vector<std::string> staleAfter = {"earlier"};
};

const LunList kTwoLuns = {lunWithId("L1"), lunWithId("L2")};
const SanPortList kPorts = {sanPortNamed("P1")};

// Each operation replaces a failure by a code of its own: 5062 for a scan, also inside a prepare,
// 5163 for the preparation, 5060 for both removals and 5095 for the stale clean-up. In the removal
// rows the last argument appears as extra: true gives extra=1, false gives extra=0. Mapped removal
// goes on to offlineLun and unmapped removal to a rescan, but a failed removeLun ends either one.
std::vector<LunOperationCase> lunOperationCases()
{
    // A plain scan passes mapped=0 and refresh=0, a prepare passes 1 for both. The remaining flags
    // are the same, so these two tell the calls apart.
    const std::string scanL1 = "scanLun L1 type=0 local= mapped=0 online=1 refresh=0 retries=50";
    const std::string scanL2 = "scanLun L2 type=0 local= mapped=0 online=1 refresh=0 retries=50";
    const std::string prepScanL1 = "scanLun L1 type=0 local= mapped=1 online=1 refresh=1 retries=50";
    const std::string prepScanL2 = "scanLun L2 type=0 local= mapped=1 online=1 refresh=1 retries=50";
    // The batch call with its flags comes first; the disk manager's batch then scans each LUN in turn.
    const std::string scanBatch = " mapped=0 online=1 refresh=0 retries=50";
    // The suffix begins with a blank to follow a list of ids. The rows without a LUN prepend
    // "scanLuns " and so expect two blanks, with the empty list between them.
    const std::string prepBatch = " mapped=1 online=1 refresh=1 retries=50";
    // A scan first removes stale devices between lockLuns and unlockLuns. A failed removal still
    // unlocks and carries on; a failed lock skips the removal and the unlock, since no lock is
    // held. The found devices are logged and the disks rescanned only once the whole scan
    // succeeded, so with L2 missing even L1 goes unreported. A prepare builds a map from device
    // name to LUN: with L1 and L2 on one device the first entry stays, and names given as /dev/b,
    // /dev/a come out sorted.
    return {
        {"scan of no LUN still clears, scans and rescans",
         [](LunList&) { return lun_operations::scanLuns({}, {}); },
         {},
         {},
         {},
         0,
         {"lockLuns", "removeLun  stale=1 mapped=1 extra=0", "unlockLuns", "scanLuns " + scanBatch,
          "rescanDisks vds=1 disks=0 volumes=1"},
         {}},
        {"scan finds each LUN's disk in order",
         [](LunList&) { return lun_operations::scanLuns(kTwoLuns, kPorts); },
         {{"L1", "\\\\.\\PhysicalDrive3"}, {"L2", "\\\\.\\PhysicalDrive4"}},
         {},
         {},
         0,
         {"lockLuns", "removeLun L1,L2 stale=1 mapped=1 extra=0", "unlockLuns", "scanLuns L1,L2" + scanBatch, scanL1, scanL2,
          "rescanDisks vds=1 disks=0 volumes=1"},
         {"INFO Scanning for device with lunid L1", "INFO Scanning for device with lunid L2",
          "INFO Found device \\\\.\\PhysicalDrive3 with lunid L1",
          "INFO Found device \\\\.\\PhysicalDrive4 with lunid L2"}},
        {"scan of a LUN not found: 5062, no device reported, no rescan",
         [](LunList&) { return lun_operations::scanLuns(kTwoLuns, kPorts); },
         {{"L1", "\\\\.\\PhysicalDrive3"}},
         {},
         {},
         5062,
         {"lockLuns", "removeLun L1,L2 stale=1 mapped=1 extra=0", "unlockLuns", "scanLuns L1,L2" + scanBatch, scanL1, scanL2},
         {"INFO Scanning for device with lunid L1", "INFO Scanning for device with lunid L2"}},
        {"scan after a failed stale-device removal only logs it",
         [](LunList&) { return lun_operations::scanLuns({lunWithId("L1")}, kPorts); },
         {{"L1", "\\\\.\\PhysicalDrive3"}},
         {},
         {{"removeLun L1 stale=1 mapped=1 extra=0", 1168}},
         0,
         {"lockLuns", "removeLun L1 stale=1 mapped=1 extra=0", "unlockLuns", "scanLuns L1" + scanBatch, scanL1,
          "rescanDisks vds=1 disks=0 volumes=1"},
         {"INFO Failed to remove stale device for luns", "INFO Scanning for device with lunid L1",
          "INFO Found device \\\\.\\PhysicalDrive3 with lunid L1"}},
        {"scan without the LUN lock removes nothing first",
         [](LunList&) { return lun_operations::scanLuns({lunWithId("L1")}, kPorts); },
         {{"L1", "\\\\.\\PhysicalDrive3"}},
         {},
         {{"lockLuns", 5}},
         0,
         {"lockLuns", "scanLuns L1" + scanBatch, scanL1, "rescanDisks vds=1 disks=0 volumes=1"},
         {"INFO Failed to remove stale device for luns", "INFO Scanning for device with lunid L1",
          "INFO Found device \\\\.\\PhysicalDrive3 with lunid L1"}},
        {"prepare of no LUN hands an empty map on",
         [](LunList&) { return lun_operations::prepareVolumes({}, false, false, ""); },
         {},
         {},
         {},
         0,
         {"scanLuns " + prepBatch, "prepareVolumes  mount=0 renamedg=0 dgname="},
         {}},
        {"prepare of two LUNs on one device keeps the first",
         [](LunList&) { return lun_operations::prepareVolumes(kTwoLuns, true, true, "dg1"); },
         {{"L1", "\\\\.\\PhysicalDrive3"}, {"L2", "\\\\.\\PhysicalDrive3"}},
         {},
         {},
         0,
         {"scanLuns L1,L2" + prepBatch, prepScanL1, prepScanL2, "getDevicePaths \\\\.\\PhysicalDrive3",
          "getDevicePaths \\\\.\\PhysicalDrive3",
          "prepareVolumes \\\\.\\PhysicalDrive3=L1 mount=1 renamedg=1 dgname=dg1"},
         {prepareLine("Scanning for device with lunid L1 "), prepareLine("Scanning for device with lunid L2 "),
          prepareLine("Found device \\\\.\\PhysicalDrive3 with lunid L1 "),
          prepareLine("Found device \\\\.\\PhysicalDrive3 with lunid L2 ")}},
        {"prepare hands on every further name of a device, or the device when asking fails",
         [](LunList&) { return lun_operations::prepareVolumes(kTwoLuns, true, false, ""); },
         {{"L1", "\\\\.\\PhysicalDrive3"}, {"L2", "\\\\.\\PhysicalDrive4"}},
         {{"\\\\.\\PhysicalDrive3", {"/dev/b", "/dev/a"}}, {"\\\\.\\PhysicalDrive4", {"/dev/c"}}},
         {{"getDevicePaths \\\\.\\PhysicalDrive4", 2}},
         0,
         {"scanLuns L1,L2" + prepBatch, prepScanL1, prepScanL2, "getDevicePaths \\\\.\\PhysicalDrive3",
          "getDevicePaths \\\\.\\PhysicalDrive4",
          "prepareVolumes /dev/a=L1,/dev/b=L1,\\\\.\\PhysicalDrive4=L2 mount=1 renamedg=0 dgname="},
         {prepareLine("Scanning for device with lunid L1 "), prepareLine("Scanning for device with lunid L2 "),
          prepareLine("Found device \\\\.\\PhysicalDrive3 with lunid L1 "),
          prepareLine("Found device \\\\.\\PhysicalDrive4 with lunid L2 ")}},
        {"prepare whose scan fails logs the scan's code and answers 5062",
         [](LunList&) { return lun_operations::prepareVolumes(kTwoLuns, true, false, ""); },
         {{"L1", "\\\\.\\PhysicalDrive3"}, {"L2", "\\\\.\\PhysicalDrive4"}},
         {},
         {{prepScanL2, 87}},
         5062,
         {"scanLuns L1,L2" + prepBatch, prepScanL1, prepScanL2},
         {prepareLine("Scanning for device with lunid L1 "), prepareLine("Scanning for device with lunid L2 "),
          std::string("WARN ") + kPrepare + ": Failed to scan luns, err 87"}},
        {"prepare whose disk-manager preparation fails answers 5163",
         [](LunList&) { return lun_operations::prepareVolumes({lunWithId("L1")}, false, true, "dg1"); },
         {{"L1", "\\\\.\\PhysicalDrive3"}},
         {},
         {{"prepareVolumes \\\\.\\PhysicalDrive3=L1 mount=0 renamedg=1 dgname=dg1", 1}},
         5163,
         {"scanLuns L1" + prepBatch, prepScanL1, "getDevicePaths \\\\.\\PhysicalDrive3",
          "prepareVolumes \\\\.\\PhysicalDrive3=L1 mount=0 renamedg=1 dgname=dg1"},
         {prepareLine("Scanning for device with lunid L1 "),
          prepareLine("Found device \\\\.\\PhysicalDrive3 with lunid L1 "), "WARN Failed to prepare volumes"}},
        {"mapped removal unmounts, then takes the LUNs offline",
         [](LunList&) { return lun_operations::removeMappedLuns(kTwoLuns, kPorts, true); },
         {},
         {},
         {},
         0,
         {"removeLun L1,L2 stale=0 mapped=1 extra=1", "offlineLun L1,L2"},
         {}},
        {"a failed mapped removal takes nothing offline",
         [](LunList&) { return lun_operations::removeMappedLuns(kTwoLuns, kPorts, false); },
         {},
         {},
         {{"removeLun L1,L2 stale=0 mapped=1 extra=0", -1}},
         5060,
         {"removeLun L1,L2 stale=0 mapped=1 extra=0"},
         {"WARN Failed to remove mapped luns"}},
        {"unmapped removal clears the LUNs' traces and rescans",
         [](LunList&) { return lun_operations::removeUnmappedLuns(kTwoLuns, kPorts, false); },
         {},
         {},
         {},
         0,
         {"removeLun L1,L2 stale=1 mapped=1 extra=0", "rescanDisks vds=1 disks=1 volumes=1"},
         {}},
        {"a failed unmapped removal does not rescan",
         [](LunList&) { return lun_operations::removeUnmappedLuns(kTwoLuns, kPorts, true); },
         {},
         {},
         {{"removeLun L1,L2 stale=1 mapped=1 extra=1", 5}},
         5060,
         {"removeLun L1,L2 stale=1 mapped=1 extra=1"},
         {"WARN Failed to remove unmapped luns"}},
        {"stale clean-up keeps only what the disk manager found this time",
         [](LunList& stale) {
             // The list handed in holds "earlier" and comes back as S1 and S2, so the clean-up
             // replaces the content and does not append to it. In the failing row below, the old
             // entry is gone as well.
             return lun_operations::cleanupStaleDevices({lunWithId("V1"), lunWithId("V2")}, stale, kPorts);
         },
         {},
         {},
         {},
         0,
         {"cleanupStaleDevices V1,V2 ports=P1"},
         {},
         {"S1", "S2"}},
        {"a failed stale clean-up answers 5095 with an empty list",
         [](LunList& stale) { return lun_operations::cleanupStaleDevices({lunWithId("V1")}, stale, {}); },
         {},
         {},
         {{"cleanupStaleDevices V1 ports=", 1}},
         5095,
         {"cleanupStaleDevices V1 ports="},
         {"WARN Failed to cleanup stale devices"},
         {}},
    };
}

// Journal, disk manager, log capture and stale list are created anew in each round, so no call,
// failure or message of one row can reach the next.
TEST(LunOperationsTest, EachOperationCallsTheDiskManagerInOrderAndMapsItsFailures)
{
    for (const LunOperationCase& c : lunOperationCases()) {
        SCOPED_TRACE(c.name);
        core_testing::CallJournal journal;
        // Nothing passes this object to the operation, so it has to exist before run is called and
        // stay alive until the call is over.
        disk_testing::RecordingVdsManager disks(journal);
        disks.scannedDisks = c.disks;
        disks.devicePaths = c.devicePaths;
        // Set for every row, the failing clean-up included, so the empty list expected there does
        // not come from a host without stale LUNs.
        disks.staleLunsFound = {lunWithId("S1"), lunWithId("S2")};
        // Has to happen before run, because the operation meets the failure while it makes the
        // call.
        for (const auto& [call, code] : c.failures)
            journal.failWith(call, code);
        // A known entry shows whether an operation touched the list: the scan, prepare and removal
        // rows expect to find it unchanged.
        LunList stale = {lunWithId("earlier")};
        core_testing::LogCapture log;

        // Must come first, since the three comparisons after it look at what this call left
        // behind. They are not fatal, so one run reports every difference of a row.
        EXPECT_EQ(c.run(stale), c.code);
        EXPECT_EQ(journal.calls(), c.calls);
        EXPECT_EQ(messagesOf(log.text()), c.messages);
        EXPECT_EQ(lunIdsOf(stale), c.staleAfter);
    }
}

} // namespace
