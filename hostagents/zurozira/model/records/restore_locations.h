#pragma once
// Where restored volumes and files go: either their source locations, or a map from source path to target path
// read from the "volume" and "file" children of "restore-locations".
#include <map>
#include <string>

class XmlCommand;

class RestoreLocations {
public:
    RestoreLocations() = default;
    // Nothing is read unless the element is "restore-locations"; with "usesourcelocation" set the children are
    // ignored. A "file" whose name could lead out of its target folder is skipped with a warning.
    explicit RestoreLocations(const XmlCommand* element);
    virtual ~RestoreLocations() = default;
    RestoreLocations(const RestoreLocations&) = default;
    RestoreLocations& operator=(const RestoreLocations&) = default;

    // Nothing for an empty source; a source already present keeps its target.
    virtual void addLocation(const std::string& source, const std::string& target);
    virtual void removeLocation(const std::string& source);
    // The target of the first source (in key order) equal to the path ignoring case; empty when none is.
    virtual std::string getTarget(const std::string& path) const;
    virtual size_t getCount() const { return locations_.size(); }
    virtual std::map<std::string, std::string> getLocations() const { return locations_; }
    virtual void setLocations(const std::map<std::string, std::string>& locations) { locations_ = locations; }
    virtual void setExplicitLocations();

    bool getUseSourceLocation() const { return useSourceLocation_; }
    // Whether a restore goes to these locations: there is at least one, or the sources are used.
    bool isSet() const { return !locations_.empty() || useSourceLocation_; }
    bool getHasFiles() const { return hasFiles_; }
    bool getHasVolumes() const { return hasVolumes_; }

private:
    void readVolume(const XmlCommand& child);
    void readFile(const XmlCommand& child);

    bool useSourceLocation_ = false;
    bool hasFiles_ = false;
    bool hasVolumes_ = false;
    std::map<std::string, std::string> locations_;
};
