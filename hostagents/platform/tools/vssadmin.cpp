// The stand-in of vssadmin that zur-seed-platform installs as C:\Windows\System32\vssadmin.exe: the listings the
// agent puts into its log when VSS fails, from the VSS stand-in's own records (the writer files of vss/writers/,
// the registered providers beside the system's own, the diff areas of vss/diffareas.conf).
//   vssadmin list writers | list providers | list shadowstorage
// The output is UTF-8, or UTF-16 (little-endian, as a console redirected in Unicode mode gives it) when
// vss/vssadmin.conf under the platform root holds the line "output=utf-16".
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_snapshot_mgmt.h"
#include "hostagents/platform/vss_writer_fixture.h"
#include "hostagents/platform/wide_text.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Indexed by the writer's numeric state, so the order and the sixteen entries matter: 5 gives
// "Waiting for backup complete" and 9 gives "Failed at freeze". A new entry also needs the bound
// of 16 in writers() raised.
const char* const kStateNames[] = {"Unknown",
                                   "Stable",
                                   "Waiting for freeze",
                                   "Waiting for thaw",
                                   "Waiting for post snapshot",
                                   "Waiting for backup complete",
                                   "Failed at identify",
                                   "Failed at prepare backup",
                                   "Failed at prepare snapshot",
                                   "Failed at freeze",
                                   "Failed at thaw",
                                   "Failed at post snapshot",
                                   "Failed at backup complete",
                                   "Failed at pre restore",
                                   "Failed at post restore",
                                   "Failed at backup shutdown"};

// Sets exitCode only when the fixtures cannot be read and leaves it alone otherwise, so the caller
// must start it at 0.
std::string writers(int& exitCode)
{
    std::vector<platform::VssFixtureWriter> list;
    std::string error;
    if (!platform::readVssWriterFixtures(list, error)) {
        exitCode = 2;
        // The error text is returned as the body, so main prints it to stdout under the usual
        // header; only the exit code 2 tells a script that the listing failed.
        return "Error: A Volume Shadow Copy Service component encountered an unexpected error.\n" + error + "\n";
    }
    std::string text;
    for (const platform::VssFixtureWriter& writer : list) {
        platform::VssFixtureStatus status = writer.statusIn("identify");
        // A state outside 0 to 15 is named "Unknown", while the number in brackets is still
        // printed as recorded: 42 gives "[42] Unknown".
        const char* state = status.state >= 0 && status.state < 16 ? kStateNames[status.state] : "Unknown";
        char failure[32];
        // The cast makes a negative result print as its 32-bit pattern, so -1 becomes 0xffffffff.
        // The text is used only when the failure is not 0.
        std::snprintf(failure, sizeof failure, "0x%08x", static_cast<unsigned>(status.failure));
        text += "Writer name: '" + platform::toUtf8(writer.name) +
                "'\n   Writer Id: " + platform::guidText(writer.writerId) +
                "\n   Writer Instance Id: " + platform::guidText(writer.instanceId) + "\n   State: [" +
                std::to_string(status.state) + "] " + state +
                "\n   Last error: " + (status.failure == 0 ? std::string("No error") : std::string(failure)) + "\n\n";
    }
    return text;
}

std::string providers()
{
    // The system's own provider is written from fixed text ahead of the registered ones, so this
    // listing is never empty.
    std::string text = "Provider name: 'Microsoft Software Shadow Copy provider 1.0'\n   Provider type: System\n"
                       "   Provider Id: " +
                       platform::guidText(platform::VSS_SWPRV_ProviderId) + "\n   Version: 1.0.0.7\n\n";
    for (const platform::VssProviderRegistration& provider : platform::registeredVssProviders()) {
        // A type that is neither hardware nor software is shown as "System".
        const char* type = provider.providerType == platform::VSS_PROV_HARDWARE   ? "Hardware"
                           : provider.providerType == platform::VSS_PROV_SOFTWARE ? "Software"
                                                                                  : "System";
        text += "Provider name: '" + platform::toUtf8(provider.name) + "'\n   Provider type: " + type +
                "\n   Provider Id: " + platform::guidText(provider.providerId) +
                "\n   Version: " + platform::toUtf8(provider.version) + "\n\n";
    }
    return text;
}

// "(E:)\\?\Volume{...}\" when the volume has a mount path, else its GUID path alone.
std::string volumeText(const std::wstring& volume)
{
    wchar_t buffer[1040] = {};
    uint32_t length = 0;
    // The call fills the buffer with a list of strings, each ended by a NUL. An empty first string
    // means the volume has no mount path, and the GUID path is then used alone.
    if (platform::getVolumePathNamesForVolumeNameW(volume, buffer, 1040, &length) && buffer[0] != L'\0') {
        // Copying from the buffer stops at the first NUL, so only the first mount path is kept.
        std::wstring first = buffer;
        // "E:\" loses its backslash and shows as "(E:)"; a path of one character is left whole.
        if (first.size() > 1 && first.back() == L'\\')
            first.pop_back();
        return "(" + platform::toUtf8(first) + ")" + platform::toUtf8(volume);
    }
    return platform::toUtf8(volume);
}

std::string shadowStorage()
{
    std::vector<platform::VssDiffArea> areas = platform::readVssDiffAreas();
    // No diff areas is an ordinary answer, so the exit code stays 0.
    if (areas.empty())
        return "No items found that satisfy the query.\n";
    std::string text;
    for (const platform::VssDiffArea& area : areas)
        text +=
            "Shadow Copy Storage association\n   For volume: " + volumeText(area.volumeName) +
            "\n   Shadow Copy Storage volume: " + volumeText(area.diffAreaVolumeName) +
            "\n   Used Shadow Copy Storage space: 0 bytes\n   Allocated Shadow Copy Storage space: 0 bytes\n"
            "   Maximum Shadow Copy Storage space: " +
            (area.maximumDiffSpace < 0 ? std::string("UNBOUNDED") : std::to_string(area.maximumDiffSpace) + " bytes") +
            "\n\n";
    return text;
}

// Read anew for each run's output. A missing or unreadable settings file means UTF-8.
bool utf16Wanted()
{
    std::string settings;
    if (!platform::readWholeFile(platform::platformPath("vss/vssadmin.conf"), settings))
        return false;
    return settings.find("output=utf-16") != std::string::npos;
}

void emit(const std::string& text, FILE* stream)
{
    if (!utf16Wanted()) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    // Line ends become "\r\n" in the UTF-16 form only; the UTF-8 form keeps the bare "\n". The
    // carriage returns go in before the conversion, while each line end is still a single byte.
    std::string windows;
    for (char c : text) {
        if (c == '\n')
            windows += '\r';
        windows += c;
    }
    std::vector<uint8_t> bytes = platform::toUtf16Le(platform::fromUtf8(windows));
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

} // namespace

int main(int argc, char** argv)
{
    std::string header = "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\n\n";
    // Exactly two arguments make a command. With any other number it stays empty, matches no
    // listing and ends in the invalid-command branch.
    std::string command = argc == 3 ? std::string(argv[1]) + " " + argv[2] : std::string();
    // Lower-casing lets "List Writers" match "list writers". The inner cast is needed because
    // tolower is undefined for negative char values other than EOF.
    for (char& c : command)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int exitCode = 0;
    std::string body;
    if (command == "list writers")
        body = writers(exitCode);
    else if (command == "list providers")
        body = providers();
    else if (command == "list shadowstorage")
        body = shadowStorage();
    else {
        // A wrong command is the one case written to stderr, with exit code 1.
        emit(header + "Error: Invalid command.\n", stderr);
        return 1;
    }
    emit(header + body, stdout);
    return exitCode;
}
