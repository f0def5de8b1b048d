#pragma once
// One run of a collection script of the installation (the system-state capture's and the conversion check's): the
// script path is the program, quoted because the child process reads its first element as a command line and the
// installation folder holds blanks, and the output folder is its one argument, passed as it stands.
#include "hostagents/zurozira/common/script_run.h"

#include <string>

class CollectScriptRun : public ScriptRun {
public:
    // The collection script of the installation: <install>\tal_scripts\p2v\collect.bat.
    static std::string installedScript();

    // Starts the script and logs INFO "Launched collect script <quoted script> with arguments [0]=<quoted script>
    // [1]=<quoted folder> pid <pid>". Failures to start show in wait ("<method> - collect script <quoted script>
    // failed to start").
    CollectScriptRun(const std::string& script, const std::string& outputFolder);

    const std::string& quotedScript() const { return shown(); }
    const std::string& launchLine() const { return launchLine_; }

private:
    std::string launchLine_;
};
