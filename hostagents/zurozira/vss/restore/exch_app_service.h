#pragma once
// The application service of Exchange databases, under either of Exchange's writers. Before an in-place restore it
// dismounts the databases and deletes their files, after it mounts them again; it lists their files for backups and
// reports the installed Exchange as the applications' version. Databases are mounted and dismounted through the
// Exchange management shell; on Windows Server 2003 hosts, where Exchange works with storage groups, through the
// agent's StoreDB.VBS script.
#include "hostagents/zurozira/vss/restore/app_service.h"

class ExchAppService : public AppService {
public:
    using AppService::AppService;

    // A database, server, application or storage-group name that would change the command it goes into.
    static constexpr int kUnsafeName = 1;
    // The longest a management-shell or script process may run before it is ended and the step fails.
    static constexpr int kCommandTimeLimitSeconds = 600;
    // The longest path the deletion takes (the shell's buffer: 261 characters with two terminators).
    static constexpr size_t kLongestCleanedPath = 259;

    bool supportsWriter(const std::string& writerName) override;
    // By name or display name and by type or friendly type; the path is not compared.
    std::shared_ptr<Application> findApplication(ApplicationList applications, const BackupItem& item) override;
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
    // Dismounts each Exchange application's databases and deletes its file sets; 0 or the first failure's code
    // (nothing is deleted after a failed dismount).
    int prepareApplicationsForRestore(const ApplicationList& applications) override;
    // Mounts them again; 0, or 1 on the first failure.
    int processApplicationsPostRestore(const ApplicationList& applications, const std::string& powerOnVm,
                                       const std::string& restoreOptions, const OpenFiles& configFiles) override;
    // The installed Exchange's product and file version, read once per process.
    std::shared_ptr<Details> getApplicationDetails(const std::shared_ptr<Application>& application,
                                                   const std::string& userName, const std::string& password) override;
};

// The product an Exchange file version names, by the first row of the version table whose prefix it begins with
// (without regard to case); "Unknown" without one.
std::string getExchangeProductName(const std::string& version);
// The version text of the Exchange whose Information Store service runs the image path (surrounding double quotes
// dropped): "<product> (<file version>)"; "Unknown ()" for an empty path.
std::string exchangeVersionText(const std::string& imagePath);
// The application's child components (its storage groups) without the "Logs" entries, in their order.
std::vector<std::string> getStorageGroups(Application& application);
// Deletes what the path names (a folder's entries matching its last element, folders with their contents) without
// leaving that folder or following links. 0, or the Win32 code: a root, a ".." element or a path longer than
// kLongestCleanedPath is refused before anything is deleted. Nothing to delete is no failure.
int cleanDirectory(const std::string& path);
