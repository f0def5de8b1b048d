#pragma once
// The syncer that keeps a database's incrementally updated image copy on the staging area: each job it makes (or
// catalogs) a level 0 copy when one is needed, merges a level 1 backup into it, backs up the archived logs of the
// run, saves the control file, its trace, the parameter file and the wallet beside the copies, and tidies RMAN's view
// of the staging area. The database writes every copy itself; this class only decides which RMAN and SQL*Plus runs
// the proxy makes and what their results mean.
//
// Control-file autobackup is switched off while the copies are made and always switched back on (when it was on)
// before the run ends, whichever way it ends.
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"

#include <cstdint>
#include <memory>
#include <string>

class OracleDbVolumeSyncer : public OracleVolumeSyncer {
public:
    using OracleVolumeSyncer::OracleVolumeSyncer;

    int32_t sync() override { return syncFilesets(); }
    // RMAN knows the copies by their paths: without a mount point of the appliance's, the staging volume goes to
    // "<mount root>\Staging_<application>" every job, not to a folder named after the job, so that the next job
    // finds the copies where RMAN's repository has them and merges into them.
    int32_t mountStagingVolume() override;
    // 0, or the code of the first step that failed (5994, 5543, 5544, 5545, 5546, 5547, 5548, 5549, 5550, 5551,
    // 5552, 5751), or 5140 when the session was cancelled.
    virtual int32_t syncFilesets();

    // Regular files directly in the folder (0 when it is none); with ASM staging the entries of the ASM folder (a
    // path without its leading "+" is given one).
    virtual int32_t getFileCount(const std::string& folder);
    // Some blank-separated word of the text contains the path, both taken in lower case.
    virtual bool outputMentionsPath(const std::string& path, const std::string& text);

protected:
    struct Run;
    // The staging folders of the two kinds of staging area; 0 or the run's code.
    int32_t prepareAsmStaging(Run& run);
    int32_t prepareMountedStaging(Run& run);
    void decideLevel0(Run& run);
    void clearStaging(Run& run);
    // Takes stock of the staging area and, on a standby, of its applied logs; 0 or 5547.
    int32_t takeStock(Run& run, RMANProxy& proxy);
    int32_t catalogStaging(Run& run, RMANProxy& proxy);
    // From the level 0 step to the wallet: every step run while autobackup may be off.
    int32_t syncWithoutAutobackup(Run& run, RMANProxy& proxy);
    int32_t makeLevel0(Run& run, RMANProxy& proxy);
    int32_t mergeLevel1(Run& run, RMANProxy& proxy);
    int32_t switchLog(Run& run, RMANProxy& proxy);
    int32_t backupArchivelogs(Run& run, RMANProxy& proxy);
    int32_t backupParameterFile(Run& run, RMANProxy& proxy);
    int32_t backupControlfile(Run& run, RMANProxy& proxy);
    void copyWallet(Run& run);
    // From the deletion of incremental backup sets to the final check; 0 or 5751.
    int32_t cleanUp(Run& run, RMANProxy& proxy);
    void marker(const Run& run, const std::string& text);
    virtual bool cancelled(const Run& run, const char* where);
    // The folder "touch\<application>" (with "configfiles" when asked) under the working directory, made when missing.
    std::string asmWorkFolder(const Run& run, bool configFiles);
};
