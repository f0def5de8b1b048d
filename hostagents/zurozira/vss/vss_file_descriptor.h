#pragma once
// One file list entry of a writer or a component (IVssWMFiledesc): the folder, the file name or pattern, whether
// the pattern reaches into sub-folders, the alternate location, and the volume that holds the files.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class VssWMFiledesc;
}

class VssFileDescriptor {
public:
    VssFileDescriptor() = default;
    virtual ~VssFileDescriptor() = default;
    VssFileDescriptor(const VssFileDescriptor&) = default;
    VssFileDescriptor& operator=(const VssFileDescriptor&) = default;

    // Reads the entry; with `correctFileName` (the SQL Server writer) a file name that the writer reports but that
    // does not exist is replaced by the one folder entry it must have meant (see the .cpp). Then finds the volume of
    // the alternate location, else of the folder: that lookup's result is the result. 0 or a failing HRESULT.
    virtual int32_t load(const std::shared_ptr<platform::VssWMFiledesc>& fileDesc, bool correctFileName);
    virtual std::string getVolume() const { return volume; }

    // Same volume, folder, file spec and recursion (the alternate location is not compared).
    bool equals(const VssFileDescriptor& other) const;

    // The volume path name (mount point) and the volume GUID path of the volume that holds `path`, which may hold
    // environment variables. 0, or E_FAIL (empty path, a share, a volume that is not a fixed disk), or the
    // HRESULT of the failed lookup; each failure but the empty path is logged.
    static int32_t findVolumeProp(const std::string& path, std::string& volumePathName, std::string& volumeGuidPath);

    std::string path;
    std::string fileSpec;
    bool isRecursive = false;
    std::string alternateLocation;
    std::string volume;

private:
    void correctFileSpec();
};
