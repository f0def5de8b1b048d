#pragma once
// One volume of a NAS export request ("exportvolume") and the records nested in it: the rules with their
// protocol and share name, the clients, users and groups each rule names, their access modes and the clients'
// export and mount properties. Every value stays the text the request gave; the export steps give it meaning.
//
// Readers take the element's attributes (a missing one reads as empty text) and its children in document order;
// writers make a new element the caller owns, which leaves out attributes whose text is empty and, since the
// element model puts each added child in front of the earlier ones, lists the children in the reverse of the
// record's order.
#include "hostagents/zurozira/jobs/backup/records/nas_mount_prop.h"

#include <string>
#include <vector>

class XmlCommand;

// "exportprop": one property of a client's export.
class ExportProp {
public:
    virtual ~ExportProp() = default;

    void readXml(const XmlCommand* element);
    // None for a property named exactly "mountpoint", which is kept when read but never written back.
    XmlCommand* writeXml() const;

    std::string name;
    std::string value;
};

// "access": one access mode of a user or group.
class ExportAccess {
public:
    virtual ~ExportAccess() = default;

    void readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;

    std::string mode;
};

// "user": a user given access, with its modes.
class ExportUser {
public:
    virtual ~ExportUser() = default;

    void readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;

    std::string name;
    std::string uuid;
    std::vector<ExportAccess> accesses;
};

// "group": a group given access, with its modes.
class ExportGroup {
public:
    virtual ~ExportGroup() = default;

    void readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;

    std::string name;
    std::vector<ExportAccess> accesses;
};

// "client": a host the export is offered to (or refused, by negate), with its export and mount properties.
class ExportClient {
public:
    virtual ~ExportClient() = default;

    // Only "exportprop" children with a name and "nas-mount-prop" children with a propName are kept.
    void readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;

    std::string name;
    std::string negate;
    std::string id;
    std::string mountPoint;
    std::string mountPrefix;
    std::vector<ExportProp> properties;
    std::vector<NasMountProp> mountProperties;
};

// "exportrule": one way the volume is exported (protocol and share name) and to whom.
class ExportRule {
public:
    virtual ~ExportRule() = default;

    // Children other than "client", "user" and "group" are passed over.
    void readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;

    std::string protocol;
    std::string exportedName;
    std::vector<ExportClient> clients;
    std::vector<ExportUser> users;
    std::vector<ExportGroup> groups;
};

// "exportvolume": which volume is exported, under which path, and its rules.
class ExportVolume {
public:
    virtual ~ExportVolume() = default;

    // 1 for an element of another name (the record left as it was), else 0. A missing "allvolumes" reads as
    // "false". Every child becomes a rule, whatever its name: one that is no "exportrule" gives an empty rule.
    int readXml(const XmlCommand* element);
    XmlCommand* writeXml() const;
    // The mount point, followed by "/" and the sub-folder when there is one.
    std::string getExportPath() const;
    // Whether the export path stays below the mount point: the sub-folder has no ".." among its components.
    bool isSubdirBelowMountPoint() const;

    std::string allVolumes;
    std::string objectId;
    std::string objectIdType;
    std::string mountPoint;
    std::string subdirPath;
    std::vector<ExportRule> rules;
};
