#pragma once
// One of the host's own volumes that a job copies or restores. The questions below read the volume's current
// details through the disk manager.
#include "hostagents/zurozira/model/mountable_volume.h"

#include <string>

class LiveVolume : public MountableVolume {
public:
    // The volume is the external journal (log device) of another file system.
    virtual bool getDetailsFlag() = 0;
    // The volume's file system keeps its journal on another volume.
    virtual bool hasDetailsText1() = 0;
    virtual bool hasUnknownFsType() = 0;
    virtual std::string getUniqueId() = 0;
    // The unique id of the volume's journal volume.
    virtual std::string getDetailsText1() = 0;
};
