// Shadow storage and the texts the agent reports when VSS fails, over a root seeded as the agent's installation is.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_snapshot_mgmt.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/vss/unavailable_vss_requestor.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Diff areas are stored and logged under these GUID names, so the expected texts are built from
// the UTF-8 form.
const std::string kVolumeC = platform::toUtf8(platform::testing::kVolumeC);
const std::string kVolumeE = platform::toUtf8(platform::testing::kVolumeE);
// Ends the error messages, both after a text found in the library and after the default text.
const std::string kHint = "Please check Windows application event logs for more details.";

// Each test starts with a system folder holding both files the diagnostics use and with one writer
// in a failed state. Tests that need other conditions remove or overwrite these files before
// calling the requestor.
class VssDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // What zur-seed-platform installs in the system folder (SeedingInstallsTheSystemFiles runs it whole).
        std::string program;
        // The built program is read as bytes and written into the simulated system folder, because
        // the requestor runs vssadmin.exe from there.
        ASSERT_TRUE(platform::readWholeFile(built("zur-vssadmin").string(), program));
        // The execute bits matter here; the helper's default of 0644 would leave a program that
        // cannot be started.
        writeFile(system32() / "vssadmin.exe", program, 0755);
        writeFile(system32() / "vsstrace.dll", "VSS trace library stand-in\n");
        ASSERT_TRUE(platform::testing::writeVssWriterFile(
            root_.path(), "10-sql",
            "name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
            "instance={00000000-0000-0000-0000-0000000000a1}\nstatus=8 0x800423f3\n"));
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    }
    void TearDown() override
    {
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
    }

    // Helper programs are looked for beside the test executable, so they have to be built into the
    // same folder.
    static fs::path built(const char* program) { return fs::path(platform::moduleFileName()).parent_path() / program; }
    fs::path system32() const { return root_.path() / "drives" / "C" / "Windows" / "System32"; }
    // The result of the read is ignored on purpose: with no file the text stays empty, so "" means
    // that no diff area has been configured.
    std::string diffAreas() const
    {
        std::string text;
        platform::readWholeFile((root_.path() / "vss" / "diffareas.conf").string(), text);
        return text;
    }
    // Creates missing parent folders first, so tests can name files in folders that do not exist
    // yet, such as vss or tools.
    void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644)
    {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(platform::writeFileAtomically(path.string(), text, mode), 0);
    }

    core_testing::TempPlatformRoot root_{"vss-diagnostics"};
    core_testing::LogCapture log_;
};

TEST_F(VssDiagnosticsTest, AVolumeWithoutShadowStorageGetsItselfUnlimitedOnce)
{
    UnavailableVssRequestor requestor;
    EXPECT_EQ(requestor.clearVssShadowStorageSize(kVolumeE), 0);
    // A record is the volume, the volume that stores its shadow copies, and the limit in bytes,
    // where -1 means unlimited. Here the volume stores its own.
    EXPECT_EQ(diffAreas(), kVolumeE + " " + kVolumeE + " -1\n");
    EXPECT_NE(log_.text().find("clearVssShadowStorageSize: Volume " + kVolumeE +
                               " has no associated diff areas, adding itself as a diff area"),
              std::string::npos);

    // The second time the diff area is there: it is logged and nothing is added.
    EXPECT_EQ(requestor.clearVssShadowStorageSize(kVolumeE), 0);
    EXPECT_EQ(diffAreas(), kVolumeE + " " + kVolumeE + " -1\n");
    EXPECT_NE(log_.text().find("clearVssShadowStorageSize: Volume " + kVolumeE +
                               " has an associated diff area: E:\\ (unlimited)"),
              std::string::npos)
        << log_.text();

    // vssadmin lists what the requestor made.
    std::string listing;
    // A second reader of the same configuration: the -1 written above must come out as UNBOUNDED
    // in the program's listing.
    ASSERT_TRUE(platform::runSystemTool({(system32() / "vssadmin.exe").string(), "list", "shadowstorage"}, &listing));
    EXPECT_NE(listing.find("For volume: (E:)" + kVolumeE), std::string::npos) << listing;
    EXPECT_NE(listing.find("Maximum Shadow Copy Storage space: UNBOUNDED"), std::string::npos) << listing;
}

TEST_F(VssDiagnosticsTest, ExistingDiffAreasAreLoggedAndLeftAlone)
{
    // An administrator's limit of 10 GiB on C:, and 64 more diff areas on volumes without a mount path.
    std::string conf = kVolumeE + " " + kVolumeC + " 10737418240\n";
    // With the record for C: this makes 65, one more than a single read of 64 returns. The number
    // is padded to the 12 digits of the last GUID group, and a name takes 49 characters, which
    // fits the buffer with its terminator.
    for (int i = 0; i < 64; ++i) {
        char guid[64];
        std::snprintf(guid, sizeof guid, "\\\\?\\Volume{dddddddd-0000-0000-0000-%012d}\\", i);
        conf += kVolumeE + " " + guid + " -1\n";
    }
    writeFile(root_.path() / "vss" / "diffareas.conf", conf);

    UnavailableVssRequestor requestor;
    EXPECT_EQ(requestor.clearVssShadowStorageSize(kVolumeE), 0);
    // The limit on C: stays as it was: an existing diff area is not widened to unlimited, and E:
    // is not added.
    EXPECT_EQ(diffAreas(), conf);
    const std::string text = log_.text();
    // C: has a mount path and is logged by it, while the others fall back to their volume names.
    // 10 GiB is 10 * 1024 * 1024 * 1024 = 10737418240 bytes.
    EXPECT_NE(text.find("has an associated diff area: C:\\ (10737418240 bytes)"), std::string::npos) << text;
    // Only the first 64 records are read: the last one is not logged.
    EXPECT_NE(text.find("has an associated diff area: \\\\?\\Volume{dddddddd-0000-0000-0000-000000000062}\\ "
                        "(unlimited)"),
              std::string::npos);
    // C: is record 1 and number 0 is record 2, so number 62 is the 64th and number 63 the 65th,
    // which is not read.
    EXPECT_EQ(text.find("Volume{dddddddd-0000-0000-0000-000000000063}"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("has an associated diff area"); at != std::string::npos;
         at = text.find("has an associated diff area", at + 1))
        ++lines;
    EXPECT_EQ(lines, 64u);
}

TEST_F(VssDiagnosticsTest, ShadowStorageFailuresAndClusterSharedVolumes)
{
    // A cluster-shared volume is the cluster's business: nothing is asked or changed.
    std::string xml;
    ASSERT_TRUE(platform::readWholeFile((root_.path() / "volumes.xml").string(), xml));
    xml.insert(xml.find("</volumes>"), "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" letter=\"K\" "
                                       "folder=\"drives/csv1\" csv=\"true\"/>\n");
    fs::create_directories(root_.path() / "drives" / "csv1");
    // The volume list is replaced before the requestor is created, so the new volume is known when
    // it is looked up.
    writeFile(root_.path() / "volumes.xml", xml);
    UnavailableVssRequestor requestor;
    EXPECT_EQ(requestor.clearVssShadowStorageSize("\\\\?\\Volume{c5c5c5c5-0000-0000-0000-0000000000c5}\\"), 0);
    // Success alone would not show that the volume was skipped; the empty configuration does.
    EXPECT_EQ(diffAreas(), "");

    // Pairs the call that is made to fail with the beginning of its text in the log, so a failure
    // can be traced to the exact call.
    struct Case {
        const char* fault;
        const char* callText;
    };
    const Case cases[] = {
        {"CoCreateInstance", "::CoCreateInstance(CLSID_VssSnapshotMgmt, NULL, CLSCTX_ALL, IID_IVssSnapshotMgmt"},
        {"GetProviderMgmtInterface", "pMgmt->GetProviderMgmtInterface(VSS_SWPRV_ProviderId"},
        {"QueryDiffAreasForVolume", "pDiffMgmt->QueryDiffAreasForVolume(volume, &pEnum)"},
        {"Next", "pEnum->Next(64, pObjProp, &diffAreaCount)"},
        {"AddDiffArea", "pDiffMgmt->AddDiffArea(volume, volume, -1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A capture of its own for each case, so a line logged by an earlier case cannot satisfy
        // the checks.
        core_testing::LogCapture log;
        platform::setFault(c.fault, 0x80042302);
        // The code of the failing call is returned unchanged, whichever of the five steps it came
        // from.
        EXPECT_EQ(requestor.clearVssShadowStorageSize(kVolumeE), static_cast<int32_t>(0x80042302u));
        platform::clearFaults();
        EXPECT_NE(log.text().find(std::string("ERROR: COM function ") + c.callText), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("failed: VSS_E_UNEXPECTED"), std::string::npos);
        // E: had no diff area, so a run without the fault would have added one; after a failure at
        // any of these steps nothing is left behind.
        EXPECT_EQ(diffAreas(), "");
    }
}

TEST_F(VssDiagnosticsTest, ErrorMessageComesAfterTheDiagnostics)
{
    UnavailableVssRequestor requestor;
    // The text belongs to the code passed in and ends in a line break of its own, so the hint
    // follows on a new line.
    std::string message = requestor.getVssErrorMessage(static_cast<int32_t>(0x800423F3u));
    EXPECT_EQ(message, "The writer failed due to an error that would likely not occur if the entire operation were "
                       "retried.\r\n" +
                           kHint);
    const std::string text = log_.text();
    // The later searches start from this position, so the writer, the provider and the empty
    // listing must come after the banner of the first report.
    size_t writers = text.find("VSS Diagnostics: vssadmin 1.1");
    ASSERT_NE(writers, std::string::npos) << text;
    EXPECT_NE(text.find("Writer name: 'SqlServerWriter'", writers), std::string::npos);
    EXPECT_NE(text.find("Provider name: 'Microsoft Software Shadow Copy provider 1.0'", writers), std::string::npos);
    EXPECT_NE(text.find("No items found that satisfy the query.", writers), std::string::npos);
    // The program's line ends are converted for the log, while the returned message above keeps
    // its carriage return.
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // A code the library does not know: the default text, after the diagnostics again.
    core_testing::LogCapture second;
    message = requestor.getVssErrorMessage(static_cast<int32_t>(0x80042399u));
    // A result of 0 from rfind with position 0 means that the message begins with this text.
    EXPECT_EQ(message.rfind("VSS Error ", 0), 0u) << message;
    EXPECT_NE(message.find(". " + kHint), std::string::npos);
    const std::string again = second.text();
    size_t diagnostics = again.find("VSS Diagnostics:");
    // 0x13d is 317, the Windows code for a message number that is not in the module's table. The
    // library was loaded, but it has no text for this error.
    size_t failure = again.find("FormatMessageA for error 0x80042399 from vsstrace.dll failed 0x13d");
    ASSERT_NE(diagnostics, std::string::npos) << again;
    ASSERT_NE(failure, std::string::npos) << again;
    // The diagnostics are logged before the text is looked up, so a failed lookup does not cost
    // the report.
    EXPECT_LT(diagnostics, failure);
}

TEST_F(VssDiagnosticsTest, Utf16OutputIsLoggedAsText)
{
    // Makes vssadmin write UTF-16, so the requestor has to recognise the encoding before it can
    // split the output into lines.
    writeFile(root_.path() / "vss" / "vssadmin.conf", "output=utf-16\n");
    UnavailableVssRequestor requestor;
    requestor.logVssDiagnostics();
    const std::string text = log_.text();
    EXPECT_NE(
        text.find("VSS Diagnostics: vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\n"),
        std::string::npos)
        << text;
    // The bracket closes the log's own prefix, so this shows that a line of output became a log
    // line of its own.
    EXPECT_NE(text.find("] Writer name: 'SqlServerWriter'\n"), std::string::npos);
    EXPECT_NE(text.find("] No items found that satisfy the query.\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // UTF-16 passed on byte by byte would leave a zero after each ASCII letter, so a single one
    // here means the conversion was missed.
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(VssDiagnosticsTest, OnlyTheSystemsProgramAndLibraryAreUsed)
{
    // A vssadmin first on the tool path and a vsstrace.dll elsewhere are not the system's: without the system's
    // own, nothing is listed and the default text is given.
    writeFile(root_.path() / "tools" / "vssadmin", "#!/bin/sh\necho impostor\n", 0755);
    // Both spellings are planted, so a search by the bare name or by the full file name would find
    // one of them and log "impostor".
    writeFile(root_.path() / "tools" / "vssadmin.exe", "#!/bin/sh\necho impostor\n", 0755);
    fs::remove(system32() / "vssadmin.exe");
    fs::remove(system32() / "vsstrace.dll");
    // One folder above System32, where a looser search for the library could pick it up.
    writeFile(root_.path() / "drives" / "C" / "Windows" / "vsstrace.dll", "elsewhere\n");

    UnavailableVssRequestor requestor;
    std::string message = requestor.getVssErrorMessage(static_cast<int32_t>(0x800423F3u));
    // Without the library the message falls back to the symbolic name of the code, followed by the
    // same hint.
    EXPECT_EQ(message, "VSS Error VSS_E_WRITERERROR_RETRYABLE. " + kHint);
    const std::string text = log_.text();
    EXPECT_EQ(text.find("VSS Diagnostics"), std::string::npos) << text;
    EXPECT_EQ(text.find("impostor"), std::string::npos);
    // The missing library is logged, while the missing program leaves no diagnostics heading at
    // all.
    EXPECT_NE(text.find("LoadLibrary for vsstrace.dll failed: "), std::string::npos) << text;
}

TEST_F(VssDiagnosticsTest, StaleProfileKeysJoinTheErrorMessage)
{
    platform::Registry& registry = platform::registry();
    const std::wstring list = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    // Keys ending in .bak count as stale, in either case. S-1-5-21-9 exists both with and without
    // the ending, and just the copy with it may be reported.
    for (const wchar_t* key : {L"S-1-5-18", L"S-1-5-21-7.bak", L"S-1-5-21-9", L"S-1-5-21-9.BAK"})
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, list + L"\\" + key), 0u);

    UnavailableVssRequestor requestor;
    // The returned message is not looked at here: the sentence about the keys is read from
    // getErrorMsg, where this call leaves it.
    requestor.getVssErrorMessage(static_cast<int32_t>(0x800423F3u));
    // The names keep their own spelling, are joined with a comma and are followed by the full path
    // of the key.
    const std::string sentence = "Found stale registry entry(s) S-1-5-21-7.bak, S-1-5-21-9.BAK at location "
                                 "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList.";
    EXPECT_EQ(requestor.getErrorMsg(), sentence);
    EXPECT_NE(log_.text().find(sentence), std::string::npos);
}

TEST_F(VssDiagnosticsTest, SeedingInstallsTheSystemFiles)
{
    // Takes away what SetUp installed, so the checks below can succeed only with files that the
    // seeding program put there.
    fs::remove(system32() / "vssadmin.exe");
    fs::remove(system32() / "vsstrace.dll");
    std::string output;
    // Both output streams go into one string, so a failed run shows its whole output in the test's
    // message.
    ASSERT_TRUE(platform::runSystemTool({built("zur-seed-platform").string(), root_.path().string()}, &output, &output))
        << output;
    UnavailableVssRequestor requestor;
    // The specific text proves that the installed library was used; without it the default text
    // beginning "VSS Error" would come back.
    EXPECT_EQ(requestor.getVssErrorMessage(static_cast<int32_t>(0x80042316u)),
              "Another shadow copy creation is already in progress.\r\n" + kHint);
    // Shows that the installed vssadmin.exe runs too, and that seeding kept the writer file SetUp
    // had written.
    EXPECT_NE(log_.text().find("] Writer name: 'SqlServerWriter'"), std::string::npos);
}

} // namespace
