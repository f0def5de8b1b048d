#pragma once
// One unit of copy work. Producers create items, wire their dependencies and queue them; the I/O workers run them.
// An item's id is in flight from its construction to its destruction, so its dependants become ready only once it
// has been run and released by everyone who held it.
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class VelmorOptions;
class WorkItemData;
struct VelmorStatistics;

// Ascending, each id once. Most items wait for a few: those are kept in place, where a list on the heap cost nearly
// every item an allocation or two.
using DependencyIds = boost::container::small_vector<uint64_t, 4>;

class WorkItem {
public:
    WorkItem();
    explicit WorkItem(std::shared_ptr<WorkItemData> data);
    // Lets go of the data first (closing the file's pooled handles when this was the last holder), then takes the
    // id out of flight.
    virtual ~WorkItem();
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    virtual uint64_t getId() const { return id_; }
    // No dependency is in flight any more. Dependencies must not change once the item is queued.
    virtual bool isReady() const;
    virtual void addDependencies(const std::vector<uint64_t>& ids);
    virtual void addDependency(uint64_t id);
    virtual void addDependency(const std::shared_ptr<WorkItem>& item);
    virtual void execute() = 0;
    // Called right after execute returned normally.
    virtual void finish() {}
    virtual std::shared_ptr<WorkItemData> getData() const { return data; }
    virtual void setData(std::shared_ptr<WorkItemData> newData) { data = std::move(newData); }

    const DependencyIds& dependencies() const { return dependencies_; }
    bool dependsOn(uint64_t id) const;
    // The run-time class for messages: "class CopyBlocksWorkItem".
    std::string kindName() const;
    // toDisplayPath of the data's source path ("" without data).
    std::string displayPath() const;

protected:
    std::shared_ptr<WorkItemData> data;
    VelmorOptions* options;
    VelmorStatistics* statistics;

private:
    uint64_t id_;
    // Most items wait for none to a few, and every item is asked whether it is ready: a sorted vector, not a tree.
    DependencyIds dependencies_;
};

using WorkItemList = std::vector<std::shared_ptr<WorkItem>>;

// Appends the item and makes it depend on the item before it, so that the list runs as a chain.
void appendChained(WorkItemList& list, std::shared_ptr<WorkItem> item);
// True once no item exists; false as soon as stop is non-zero. The caller must hold no item it has not queued.
bool waitForWorkItemsToComplete(const std::atomic<int32_t>& stop);
// Keeps only the ids still in flight.
void pruneFinishedIds(std::vector<uint64_t>& ids);
// The path as the file set names it, narrow, without one leading separator (two leading separators stay).
std::string toDisplayPath(const std::wstring& path);
// "{offset, length}".
std::string formatExtent(const std::pair<uint64_t, uint64_t>& extent);
