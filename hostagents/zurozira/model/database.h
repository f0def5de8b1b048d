#pragma once
// The base of database applications managed without VSS (an Oracle instance, say): version, credentials and log
// mode, with version and log mode in the "application" element. Each concrete database says whether it can be
// protected and whether it archives its logs.
#include "hostagents/zurozira/model/application.h"

#include <string>

struct LogSeq;

class Database : public Application {
public:
    bool isProtectable() const override = 0;
    // The application's element with "version" and "logmode" added; 0, or 1 with `out` untouched when the
    // application's text cannot be read.
    int saveAsXml(std::string& out) override;

    virtual int getCredentials(std::string& user, std::string& password) const;
    virtual int getVersion(std::string& out) const;
    virtual int setCredentials(const std::string& user, const std::string& password);
    virtual int setVersion(const std::string& value);
    virtual bool isArchivelogMode() = 0;
    virtual int setLogMode(const std::string& value);
    virtual int getLogMode(std::string& out) const;

    // One "LogSequence" element as a document: "Thread", "beginLSN" and "endLSN" only for a sequence with a
    // thread, the two times always. 0.
    static int logSequenceToXml(const LogSeq& sequence, std::string& out);

private:
    std::string version_;
    std::string user_;
    // Kept in the form it was given; never written into the element.
    std::string password_;
    std::string logMode_;
};
