// A stand-in for the agent program in "velmor" mode, for the syncers' tests: it takes its arguments and standard
// input as the copy engine does, records them, prints the engine's progress and statistics lines and exits with the
// code it is told. Driven by the environment, which the child inherits from the test:
//   FAKE_VELMOR_RECORD   file to write "arg:<argument>" lines, then "stdin:<line>" lines and how the input ended
//                        ("stdin-end:empty line" or "stdin-end:end of input") into
//   FAKE_VELMOR_OUTPUT   file whose text is printed instead of the default progress and statistics lines
//   FAKE_VELMOR_EXIT     the exit code (default 0)
//   FAKE_VELMOR_STARTED  file created once the input is read
//   FAKE_VELMOR_SILENT   when set, prints nothing and waits until it is ended
//   FAKE_VELMOR_SCRIPTS  a folder that tells each run apart by its --target value, every character but a letter or
//                        digit made "_" (the key): "<key>.record" gets what FAKE_VELMOR_RECORD would and
//                        "<key>.started" is made once the input is read; "<key>.out" is printed in place of the
//                        other output, then the run waits while "<key>.hold" exists and exits with the code in
//                        "<key>.exit" (default 0)
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// What the run whose target gives the key does when a scripts folder is given: its exit code.
int runScript(const std::string& folder, const std::string& target, const std::vector<std::string>& records)
{
    std::string key = target;
    for (char& c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const std::string base = folder + "/" + key;
    {
        std::ofstream record(base + ".record");
        for (const std::string& entry : records)
            record << entry << "\n";
    }
    std::ofstream(base + ".started") << "started\n";
    if (std::ifstream output{base + ".out"})
        std::cout << output.rdbuf();
    std::cout.flush();
    while (std::filesystem::exists(base + ".hold"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int code = 0;
    std::ifstream(base + ".exit") >> code;
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> records;
    bool readStdin = false;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        records.push_back(std::string("arg:") + argv[i]);
        if (std::string(argv[i]) == "--read-stdin")
            readStdin = true;
        if (std::string(argv[i]) == "--target" && i + 1 < argc)
            target = argv[i + 1];
    }
    if (readStdin) {
        // Line pairs up to the empty line that ends them, as the engine reads them.
        std::string line;
        bool ended = false;
        while (!ended && std::getline(std::cin, line)) {
            ended = line.empty();
            if (!ended)
                records.push_back("stdin:" + line);
        }
        records.push_back(ended ? "stdin-end:empty line" : "stdin-end:end of input");
    }
    if (const char* path = variable("FAKE_VELMOR_RECORD")) {
        std::ofstream record(path);
        for (const std::string& entry : records)
            record << entry << "\n";
    }
    if (const char* path = variable("FAKE_VELMOR_STARTED"))
        std::ofstream(path) << "started\n";
    if (const char* folder = variable("FAKE_VELMOR_SCRIPTS"))
        return runScript(folder, target, records);
    if (variable("FAKE_VELMOR_SILENT")) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    if (const char* path = variable("FAKE_VELMOR_OUTPUT")) {
        std::ifstream output(path);
        std::cout << output.rdbuf();
    } else {
        // The engine's own form: every line with its logger's prefix.
        std::cout
            << "2026-12-14 07:00:00.000 VEL-INFO  [17] Starting copy\n"
            << "2026-12-14 07:00:01.000 GEN-INFO  [18] [1] 12.50% (files: 1; stats: 4096 bytes; duration: 1 secs)\n"
            << "2026-12-14 07:00:02.000 GEN-INFO  [18] [2] 62.50% (files: 5; stats: 20480 bytes; duration: 2 secs)\n"
            << "2026-12-14 07:00:03.000 GEN-INFO  [18] [3] 100.00% (files: 8; stats: 32768 bytes; duration: 3 "
               "secs)\n"
            << "2026-12-14 07:00:03.000 GEN-INFO  [17] Copied 8 files (32768 bytes)\n";
    }
    std::cout.flush();
    const char* code = variable("FAKE_VELMOR_EXIT");
    return code ? std::atoi(code) : 0;
}
