#pragma once
// The ASM side of the SQL*Plus stand-in and the asmcmd stand-in (zur-oracle), over the instance of oracle/+ASM.xml
// (oracle_asm.h). They answer the statements and commands that the agent's ASM scripts and generated files hold,
// each as a small fixed form; anything else is an error, so nothing they do not understand ever counts as done.
#include <optional>
#include <string>
#include <vector>

namespace asm_stand_in {

struct Refusal {
    int code = 0;
    std::string text;
};

// Whether the Linux user may log on "/ AS SYSASM": the instance's owner only.
std::optional<Refusal> logOn(const std::string& osUser);

// Runs one statement (without its ";"): the rows to print, or the error.
std::optional<Refusal> runStatement(const std::string& statement, std::vector<std::string>& rows);

// asmcmd [--nocp] mkdir|rm -rf|ls <path>; the exit code.
int runAsmcmd(const std::vector<std::string>& args, const std::string& osUser);

} // namespace asm_stand_in
