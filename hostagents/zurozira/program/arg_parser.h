#pragma once
// The agent's command line: the options -f/--foreground, -h/--help, -v/--version (one or two dashes, or an
// unambiguous beginning of the long name) and one of the words install, remove, start, stop, version, help.
// A command line it cannot accept ends the process after the usage text.

class ArgParser {
public:
    static constexpr const char* kUsage = "\nUsage: zurozira [version]\n";

    ArgParser() = default;
    virtual ~ArgParser() = default;

    // Fills the flags; 0, or -1 when the option parser cannot be set up. argv may be reordered (options first).
    int parse(int argc, char** argv);

    int install = 0;
    int remove = 0;
    int foreground = 0;
    int start = 0;
    int stop = 0;
    int version = 0;
    int help = 0;

protected:
    // Ends the process through the reactor framework (its exit hook runs). Tests replace it.
    virtual void exitProcess(int exitCode);

private:
    void reject(int exitCode);
};
