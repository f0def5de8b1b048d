#pragma once
// The configuration files of the backup that a restore-init request announces ("sending" children of its root):
// the appliance sends each as one message right behind the request, in the order of their indices 1, 2, ...; each
// is checked against its announced length and checksum and kept, open, in the job's folder under tmpdata, which the
// job claims (JobFolder) before the first file goes in. After a reboot nothing is sent again: the copies that an
// earlier run left there are opened as they are.
#include "hostagents/zurozira/services/restore_service.h"

#include <memory>
#include <string>

class JobFolder;
class Messenger;
class XmlCommand;

// 0, or the code of the first failure, at which the step stops (the files handled before stay open in `files`):
// 5033 an index missing from the sequence, a receive error or an empty message, or an announced index (32 bits,
// signed) or length (63 bits) that is no number in range, a file with contents but no name, or a second file of
// one index, refused before anything is received; 5034 a length mismatch; 5035 a checksum mismatch; 5036 a short
// write; 5191 a file that cannot be created, or a job or file name that is not one plain name (refused before
// anything is received or written).
int loadRestoreConfigFiles(const XmlCommand& request, Messenger* messenger, const std::string& jobName,
                           bool afterReboot, RestoreService::OpenFiles& files, std::unique_ptr<JobFolder>& jobFolder);
