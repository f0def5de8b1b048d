#include "hostagents/zurozira/flr/testing/zip_readers.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace flr_testing {

namespace {

struct ZipReader {
    std::string name;
    std::string program; // looked for on the path first
    std::string command; // the archive's quoted path follows
};

// Each reader tests every member's data against its CRC, not only the listing: unzip and 7-Zip by their test
// commands, bsdtar by listing (which reads the local headers against the central ones) and then extracting to
// nowhere, Python by testzip, whose command-line form exits 0 even for a member that fails.
const std::vector<ZipReader>& readers()
{
    static const std::vector<ZipReader> all{
        {"unzip", "unzip", "unzip -tq"},
        {"7z", "7z", "7z t -bd"},
        {"bsdtar", "bsdtar", "f() { bsdtar -tf \"$1\" >/dev/null && bsdtar -xOf \"$1\" >/dev/null; }; f"},
        {"python", "python3",
         "python3 -c \"import sys, zipfile; bad = zipfile.ZipFile(sys.argv[1]).testzip(); "
         "sys.exit(bad and 'bad member: ' + bad)\""},
    };
    return all;
}

std::pair<int, std::string> run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return {-1, "cannot run: " + command};
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

const std::vector<std::string>& zipReaderNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const ZipReader& reader : readers())
            out.push_back(reader.name);
        return out;
    }();
    return names;
}

std::vector<std::string> zipReaderComplaints(const std::string& path, const std::set<std::string>& skipped)
{
    std::vector<std::string> complaints;
    for (const ZipReader& reader : readers()) {
        if (skipped.count(reader.name) != 0)
            continue;
        if (run("command -v " + reader.program).first != 0) {
            complaints.push_back(reader.name + ": " + reader.program +
                                 " is not installed (scripts/install-deps.sh installs it)");
            continue;
        }
        const auto [status, output] = run(reader.command + " " + quoted(path));
        if (status != 0)
            complaints.push_back(reader.name + " (exit " + std::to_string(status) + "): " + output.substr(0, 2000));
    }
    return complaints;
}

} // namespace flr_testing
