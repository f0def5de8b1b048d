#pragma once
// Checks a volume-set document ("volumeSet", a group, a staging volume or "logicalVolumes") against the RELAX NG
// schema kept in the model's tests/data/volume_set/volume_set.rng, with xmllint.
#include "hostagents/platform/testing/test_data.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The schema of the model's tests; a test program of another folder names its own copy of the path.
inline std::string volumeSetSchemaPath() { return testDataDir() + "/volume_set/volume_set.rng"; }

// Empty when the document validates, else xmllint's complaint (or why it could not be run).
inline std::string volumeSetSchemaErrors(const std::string& document, const std::string& schema = volumeSetSchemaPath())
{
    char path[] = "/tmp/volume_set_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0)
        return "cannot make a temporary file";
    bool written = ::write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
    ::close(fd);
    std::string errors;
    if (!written) {
        errors = "cannot write the temporary file";
    } else {
        std::string command = "xmllint --noout --relaxng '" + schema + "' '" + path + "' 2>&1";
        FILE* lint = ::popen(command.c_str(), "r");
        if (!lint) {
            errors = "cannot run xmllint";
        } else {
            char buffer[512];
            std::string output;
            while (size_t read = std::fread(buffer, 1, sizeof buffer, lint))
                output.append(buffer, read);
            if (::pclose(lint) != 0)
                errors = output.empty() ? "xmllint failed" : output;
        }
    }
    ::unlink(path);
    return errors;
}
