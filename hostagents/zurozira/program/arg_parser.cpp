/*
 * Turns the command line into the flags of ArgParser in two passes: ACE_Get_Opt takes the options
 * and moves the plain words behind them, then what remains is looked up in a word table. A refused
 * line goes through reject, which prints the usage text to stderr and ends the process through the
 * virtual exitProcess.
 */
#include "hostagents/zurozira/program/arg_parser.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdlib.h>

#include <cstdio>
#include <cstring>

namespace {

struct WordFlag {
    const char* word;
    int ArgParser::*flag;
};

constexpr WordFlag kWords[] = {
    {"install", &ArgParser::install}, {"remove", &ArgParser::remove},   {"start", &ArgParser::start},
    {"stop", &ArgParser::stop},       {"version", &ArgParser::version}, {"help", &ArgParser::help},
};

} // namespace

void ArgParser::exitProcess(int exitCode)
{
    std::fflush(stdout);
    ACE_OS::exit(exitCode);
}

void ArgParser::reject(int exitCode)
{
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    exitProcess(exitCode);
}

int ArgParser::parse(int argc, char** argv)
{
    // The arguments skip the program name, keep ACE's own error messages quiet, let options follow
    // words, and accept long names after a single dash.
    ACE_Get_Opt options(argc, argv, ACE_TEXT("fhv"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS, 1);
    static const struct {
        const char* name;
        int letter;
    } kLongOptions[] = {{"foreground", 'f'}, {"help", 'h'}, {"version", 'v'}};
    for (const auto& option : kLongOptions) {
        if (options.long_option(option.name, option.letter, ACE_Get_Opt::NO_ARG) != 0) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("agent\\src\\ArgParser: Unable to add long option \"%C\"\n"), option.name));
            install = remove = foreground = start = stop = version = help = 0;
            return -1;
        }
    }

    for (int c; (c = options()) != EOF;) {
        switch (c) {
        case 'f': foreground = 1; break;
        case 'h': help = 1; break;
        case 'v': version = 1; break;
        default:
            LOG_WARN("Found an unknown option (%s) we couldn't handle", options.last_option());
            reject(1);
            // Reached only when an override of exitProcess comes back; the parse must still stop
            // here.
            return 0;
        }
    }

    const char* previous = nullptr;
    for (int i = options.opt_ind(); i < argc; ++i) {
        const char* word = argv[i];
        // One word at most is accepted, so a second is refused before any lookup, even a repeat
        // such as "install install".
        if (previous) {
            LOG_INFO("Please specify either \"%s\" or \"%s\". \n", previous, word);
            reject(1);
            return 0;
        }
        const WordFlag* match = nullptr;
        for (const auto& candidate : kWords)
            if (std::strcmp(candidate.word, word) == 0)
                match = &candidate;
        if (!match) {
            LOG_INFO("Found an unknown non-option argument(%s) we couldn't handle.\n", word);
            reject(1);
            return 0;
        }
        this->*(match->flag) = 1;
        previous = word;
    }

    // Options and words set the same flags, so "-h version" is caught here just like "-h -v".
    if (help && version) {
        LOG_INFO("No other argument is allowed along with \"%s\" argument.", "version");
        reject(1);
        return 0;
    }
    return 0;
}
