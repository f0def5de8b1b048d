#pragma once
// A host that mounts SQL Server databases from a backup image: the restore service as the SQL Server service sees
// it (the request's restore locations, read from its XML, and the list of target files), the image's volumes as
// a volume set reports them (backed-up and mounted details), the writer metadata as the backup saved it, and the
// failover cluster the test sets.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <sstream>

namespace sqlserver_testing {

class ImageOwner : public AppServiceOwner {
public:
    RestoreLocations ownerRestoreLocations() const override { return locations; }
    void storeOwnerRestoreLocations(const RestoreLocations& value) override { locations = value; }
    std::vector<std::string> ownerTargetFiles() const override { return targetFiles; }
    void storeOwnerTargetFiles(const std::vector<std::string>& files) override { targetFiles = files; }

    RestoreLocations locations;
    std::vector<std::string> targetFiles;
};

// One volume of the image: the name and mount point it was backed up with, and where it is mounted now.
struct ImageVolume {
    std::string backedUpName;
    std::string backedUpMountPoint;
    std::string mountPoint;
    std::string mountPoints = ""; // comma-separated
};

class SqlImageHost : public SqlInventoryHost {
protected:
    void TearDown() override
    {
        Cluster::setInstance(nullptr);
        SqlInventoryHost::TearDown();
    }

    // The restore-locations element of the request.
    static RestoreLocations locationsOf(const std::string& xml)
    {
        if (xml.empty())
            return RestoreLocations();
        XmlCommand element;
        element.parse(xml);
        return RestoreLocations(&element);
    }
    static AppService::VolumeSetList imageOf(const std::vector<ImageVolume>& volumes)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "image");
        for (const ImageVolume& volume : volumes) {
            VolumeDetails backedUp;
            backedUp.setVolUuid(volume.backedUpName);
            backedUp.setMountPoint(volume.backedUpMountPoint);
            VolumeDetails mounted;
            mounted.setMountPoint(volume.mountPoint);
            mounted.setMountPoints(volume.mountPoints);
            RestoreVolumeMetadataMap map;
            map.setVolumeDetails(backedUp);
            map.setCurrentVolumeDetails(mounted);
            set->metadataMaps.push_back(map);
        }
        return {set};
    }
    static NameValueCollection optionsOf(const std::vector<std::pair<std::string, std::string>>& options)
    {
        NameValueCollection collection;
        for (const auto& [name, value] : options)
            collection.add(name, value);
        return collection;
    }
    static std::shared_ptr<VssApplication> backedUp(const std::string& name,
                                                    const std::string& writer = "SqlServerWriter")
    {
        return std::make_shared<VssApplication>(name, name, writer, "SQLServer", "SRV", "\\SRV\\" + name);
    }
    // The writer metadata with one DATABASE element per (name, files as folder + "\" + file specification).
    static AppService::OpenFiles metadataOf(const std::vector<std::pair<std::string, std::vector<std::string>>>& dbs)
    {
        std::string text = "<WRITER_METADATA><BACKUP_LOCATIONS>";
        for (const auto& [name, files] : dbs) {
            text += "<DATABASE componentName=\"" + name + "\" logicalPath=\"SRV\">";
            for (const std::string& file : files) {
                const size_t slash = file.rfind('\\');
                text +=
                    "<FILE_GROUP path=\"" + file.substr(0, slash) + "\" filespec=\"" + file.substr(slash + 1) + "\"/>";
            }
            text += "</DATABASE>";
        }
        text += "</BACKUP_LOCATIONS></WRITER_METADATA>";
        return {{"SQLServer", std::make_shared<std::stringstream>(text)}};
    }
    // A failover cluster whose SQL Server instance SQLVS\INST has the network name SQLVS.
    static void clusterWithInstance()
    {
        auto cluster = std::make_shared<cluster_testing::FixedCluster>("CLU", "CLU", "10.0.0.9", Cluster::NodeList{});
        Cluster::HostedApplication hosted;
        hosted.type = "SQLServer";
        hosted.name = "SQLVS\\INST";
        hosted.networkName = "SQLVS";
        cluster->addHostedApplication(hosted);
        Cluster::setInstance(cluster);
    }

    ImageOwner owner_;
};

} // namespace sqlserver_testing
