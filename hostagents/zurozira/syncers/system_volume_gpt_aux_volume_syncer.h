#pragma once
// Copies the EFI system partition of a GPT boot disk onto the EFI partition of the staging disk. Neither has a
// drive letter: the live one gets one from mountvol (or, when mountvol cannot, from diskpart on the boot disk),
// the staging one from diskpart; the files are copied here (the boot configuration store itself is exported with
// bcdedit, since its open hive cannot be copied) and the letters are removed again.
#include "hostagents/zurozira/syncers/aux_volume_syncer.h"

#include <string>
#include <vector>

class SystemVolumeGPTAuxVolumeSyncer : public AuxVolumeSyncer {
public:
    using AuxVolumeSyncer::AuxVolumeSyncer;
    ~SystemVolumeGPTAuxVolumeSyncer() override;

    // A letter for the live EFI system partition: 0, 5993 when no letter is free, -1 when it cannot be given.
    uint32_t prepareSourceVolume() override;
    // Removes the live partition's letter: 0 or -1.
    uint32_t releaseSourceVolume() override;
    // A letter for the staging disk's EFI partition (partition 2): 0, 5993 or -1.
    uint32_t prepareTargetVolume() override;
    uint32_t releaseTargetVolume() override;
    // The files, all but the boot configuration store, then its export: 0 or -1.
    uint32_t syncFilesets() override;
    bool hasSnapshot() override { return false; }

    // Copies the folder's tree, leaving out files of the skip list's names (any case, at any depth): false
    // (logged) on the first failure.
    bool copyDirectory(const std::string& source, const std::string& target, bool failIfExists,
                       const std::vector<std::string>& skipList);

protected:
    // The pause after the copy, for the writes to settle before the letters go.
    virtual void settle();

private:
    uint32_t mountSystemVolume(std::string& letter);
    // Gives the partition of the disk the letter through a diskpart script; removeFirst takes its letter first.
    uint32_t assignLetter(const char* step, const std::string& disk, uint32_t partition, const std::string& letter,
                          bool removeFirst);
    uint32_t exportBCD();
    uint32_t unmountVolume(const std::string& letter);
};
