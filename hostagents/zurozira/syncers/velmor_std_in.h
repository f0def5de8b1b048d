#pragma once
// The copy engine child's standard input: line pairs, a key line and its value line, ended by an empty line. The
// lists belong to the syncer and stay alive while the runner runs.
//
// A value that holds a line break or NUL would end its pair early and turn the rest into pairs of its own; the
// syncer asks findUnsafeValue first and starts no child when one is found. The password travels here (never on
// the command line, which is logged and visible to every process of the host) and is wiped with this object.
#include "hostagents/zurozira/common/child_process_io_receiver.h"

#include <string>
#include <vector>

class VelmorStdIn : public ChildProcessIOReceiver {
public:
    VelmorStdIn(const std::vector<std::string>* files, const std::vector<std::string>* openFiles,
                const std::vector<std::string>* includePatterns, const std::vector<std::string>* excludePatterns,
                const std::vector<std::string>* prunePaths, const std::vector<std::string>* startPaths);
    ~VelmorStdIn() override;
    VelmorStdIn(const VelmorStdIn&) = delete;
    VelmorStdIn& operator=(const VelmorStdIn&) = delete;

    // The protected (encrypted) password, written first as the pair "--password" and the value; the engine takes
    // pairs of keys it has no list for as options of its command line. Empty: none.
    void setProtectedPassword(const std::string& value);

    // Whether any list is not empty or a password is set.
    bool hasInput() const;
    // The first value that holds CR, LF or NUL, with its key ("--file" ...); false when every value is safe.
    bool findUnsafeValue(std::string& key, std::string& value) const;

    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void write(const std::string&) override {}
    // The pairs in the order password, files, open files, include, exclude, prune, start, then one empty line.
    std::string getText() override;

private:
    const std::vector<std::string>* files_;
    const std::vector<std::string>* openFiles_;
    const std::vector<std::string>* includePatterns_;
    const std::vector<std::string>* excludePatterns_;
    const std::vector<std::string>* prunePaths_;
    const std::vector<std::string>* startPaths_;
    std::string protectedPassword_;
};
