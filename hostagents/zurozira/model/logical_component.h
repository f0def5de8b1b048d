#pragma once
// An application-level unit of backup data (one component of a VSS writer, say), with the physical components
// that say on which volumes its data lies, and sub-components. Held by shared pointer.
#include "hostagents/zurozira/model/component.h"

#include <memory>
#include <vector>

class PhysicalComponent;

class LogicalComponent : public Component {
public:
    LogicalComponent() = default;
    LogicalComponent(const std::string& name, const std::string& displayName, const std::string& type,
                     const std::string& description, uint64_t totalSize, uint64_t freeSpace)
        : Component(name, displayName, type, description, totalSize, freeSpace)
    {}

    // A logical component is always protected as a whole.
    bool isProtectable() const override { return true; }
    virtual int addLogicalComponent(const std::shared_ptr<LogicalComponent>& component);
    virtual int removeLogicalComponent(const std::shared_ptr<LogicalComponent>& component);
    virtual int addPhysicalComponent(const std::shared_ptr<PhysicalComponent>& component);
    virtual int removePhysicalComponent(const std::shared_ptr<PhysicalComponent>& component);
    virtual std::vector<std::shared_ptr<LogicalComponent>>& getLogicalComponents() { return logicalComponents_; }
    virtual std::vector<std::shared_ptr<PhysicalComponent>>& getPhysicalComponents() { return physicalComponents_; }
    // The "LogicalComponent" element as a document: "PhysicalComponents" first, then "LogicalComponents", each
    // holding its components in the reverse order of the lists. 0.
    int toXml(std::string& out) override;
    // Reads the element's attributes and its physical components (sub-components are not read back). 0, -1 when
    // the element has component lists but no physical component could be read, -22 for a missing element or
    // attribute (what was read before stays).
    int fromXml(const std::string& text) override;

private:
    std::vector<std::shared_ptr<LogicalComponent>> logicalComponents_;
    std::vector<std::shared_ptr<PhysicalComponent>> physicalComponents_;
};
