#pragma once
// The disks of the failover cluster, through its WMI provider (root\mscluster): finding a disk among the cluster's
// available disks and adding it as a Physical Disk resource, finding a disk's resource, re-creating what depended
// on a disk, removing a disk's resource; and the read-only questions of what the cluster knows of a disk's resource,
// which partitions its disks carry and which volumes a resource's disks hold. A disk is named as the disk manager
// names it; its identity in the cluster is its MBR signature as an unsigned decimal number or its GPT id, compared
// without case; a RAW disk has none and is never the cluster's. The provider is not trusted to report its outcome:
// after 0x80041001 an operation checks the effect itself, so calls may block for minutes. Each operation without a
// requestor argument connects its own; the calling thread has COM initialised.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class WmiInstance;
class WmiRequestor;

// What the cluster knows of a disk's resource, kept while the disk is out of the cluster so it can be put back.
struct DiskResourceDetails {
    std::string relPath;
    std::string name;
    std::string type;
    std::string ownerGroup;
    // The possible owners, in the cluster's order.
    std::vector<std::string> owner;
    // The resources related to it through dependencies (those that depend on it among them).
    std::vector<std::string> dependentResources;
};

// The disk's MSCluster_AvailableDisk; with a SQL Server resource, only when every possible owner of that resource
// is among the disk's connected nodes (else the not-mapped text is appended to errorText).
std::shared_ptr<WmiInstance> getClusterAvaiableDisk(WmiRequestor& requestor, const std::string& diskName,
                                                    std::shared_ptr<WmiInstance> sqlResource, std::string& errorText);
// Adds the available disk to the cluster and brings its new resource online (unless the SQL Server resource could
// not run where the available-storage group is); the resource, or empty with the reasons appended to errorText.
std::shared_ptr<WmiInstance> addDiskToCluster(const std::string& diskName, std::shared_ptr<WmiInstance> sqlResource,
                                              std::string& errorText);
// Puts each disk back with the resources that depended on it and its possible owners; a disk the cluster still
// holds is left as it is. 0; -1, or the failing call's result, on failure.
int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, std::string& errorText);
std::shared_ptr<WmiInstance> getClusterDisk(WmiRequestor& requestor, const std::string& diskName);
// The disk's Physical Disk resource; with bringOnline, one found through its private properties is brought online
// (41 attempts 3 s apart) and returned whether it came online or not.
std::shared_ptr<WmiInstance> getClusterDiskResource(WmiRequestor& requestor, const std::string& diskName,
                                                    bool bringOnline);
bool isClusterDisk(const std::string& diskName);
// Removes the disk's resource: its dependencies, a move to the available-storage group, offline, deleted. 0 also
// when the disk was skipped because another disk of the host carries its identity; -1 on failure.
int removeDiskFromCluster(const std::string& diskName);
// Every Physical Disk resource's state by name; false on success, true when the cluster cannot be reached.
bool getClusterDisksState(std::map<std::string, uint32_t>& states);
const char* clusterResourceStateName(uint32_t state);

// Fills the details of the disk's resource; 0, also when the disk has none (the record untouched); -1 when the
// cluster cannot be reached.
int getDiskResourceDetails(const std::string& diskName, DiskResourceDetails& details);
// Appends the Path of every cluster disk partition; the list stays as it was when the cluster cannot be reached.
void enumerateClusterDiskPartitions(std::vector<std::string>& paths);
// The volumes of the Physical Disk resources related to the resource, each with its mount points. Always 0.
int getDependentPartitions(std::shared_ptr<WmiInstance> resource,
                           std::map<std::string, std::vector<std::string>>& volumes);
