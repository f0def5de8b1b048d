#pragma once
// The copy engine's command-line interface: the option table in its two groups and the usage text. The agent's
// syncers build exactly these names and forms, so they change only together with them.
#include <string>

namespace boost::program_options {
class options_description;
}

// Fills the "User options" group (the one --help prints) and the "Debug options" group.
void describeVelmorOptions(boost::program_options::options_description& userOptions,
                           boost::program_options::options_description& debugOptions);
// The nine lines printed before the user options with --help, and alone after an argument error.
const std::string& velmorUsageText();
