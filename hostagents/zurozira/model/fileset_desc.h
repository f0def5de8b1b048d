#pragma once
// What a physical component backs up: a path (a volume or a folder), a file specification, an optional mount
// specification, and whether sub-folders and the whole partition are taken. Held by shared pointer.
#include <string>

class FilesetDesc {
public:
    FilesetDesc() = default;
    FilesetDesc(const std::string& fullPath, const char* spec, bool recursive, bool wholePartition)
        : fullPath_(fullPath), spec_(spec ? spec : ""), recursive_(recursive), wholePartition_(wholePartition)
    {}
    virtual ~FilesetDesc() = default;

    virtual void set(const std::string& fullPath, const std::string& spec, bool recursive, bool wholePartition);
    virtual void get(std::string& fullPath, std::string& spec) const;
    virtual std::string getFullPath() const { return fullPath_; }
    virtual std::string getSpec() const { return spec_; }
    virtual std::string getMntSpec() const { return mntSpec_; }
    virtual void setFullPath(const std::string& value) { fullPath_ = value; }
    virtual void setSpec(const std::string& value) { spec_ = value; }
    virtual void setMntSpec(const std::string& value) { mntSpec_ = value; }
    virtual bool isRecursive() const { return recursive_; }
    virtual bool isWholePartition() const { return wholePartition_; }
    // Reads "fullpath" and "spec" (required) and "mntspec"; the two flags are not read back and keep their
    // values. 0, or -22 at the first missing piece (what was read before stays).
    virtual int fromXml(const std::string& text);

    // The "FilesetDesc" element as a document; 0.
    int toXml(std::string& out) const;

private:
    std::string fullPath_;
    std::string spec_ = "*";
    std::string mntSpec_;
    bool recursive_ = true;
    bool wholePartition_ = true;
};
