#pragma once
// Marker files, folders, output tags, shell commands and operating-system names of the Oracle and ASM support,
// and the two kinds of credential file.

namespace OracleScriptNames {

inline constexpr const char* kAsmIndicationFile = "/tal/touch/.asmindication";
inline constexpr const char* kScriptsFolder = "/tal/tal_scripts/";
// In the output of an ASM query the result is the text after this tag.
inline constexpr const char* kSeparatorTag = "TAL_SEPARATOR_TAG=";
inline constexpr const char* kEndSeparatorTag = "TAL_ENDSEPARATOR_TAG";

// Commands that print the host's IP address on each platform; quotes, bars, backquotes and the two blanks before
// "-f2" are part of the text.
inline constexpr const char* kIpCommandLinux = "/sbin/ifconfig eth0 | grep \"inet addr\" | awk -F: '{print $2}' | "
                                               "awk '{print $1}'";
inline constexpr const char* kIpCommandAix = "/usr/sbin/ifconfig en0 | grep -w inet | tr -s \" \" | cut -d\" \"  -f2";
inline constexpr const char* kIpCommandHpUx = "/usr/sbin/ifconfig lan0 | grep -w inet | tr -s \" \" | cut -d\" \"  -f2";
inline constexpr const char* kIpCommandSunOs = "/usr/sbin/host `hostname` | awk '{print $NF}'";
inline constexpr const char* kIpCommandWindows = "cmd /c ipconfig | findstr IPv4";

inline constexpr const char* kOsAix = "AIX";
inline constexpr const char* kOsLinux = "Linux";
inline constexpr const char* kOsWindows = "Windows";
inline constexpr const char* kOsHpUx = "HP-UX";
inline constexpr const char* kOsSunOs = "SunOS";

// Records the Oracle grid user's name.
inline constexpr const char* kGridKeeperFile = "/tal/touch/grid.keeper";
// Credential-file kinds: the database's and the catalog's.
inline constexpr const char* kDatabaseCredentials = "dp";
inline constexpr const char* kCatalogCredentials = "cp";
inline constexpr const char* kAsmPmonCommand = "ps -ef | grep asm_pmon | grep -v grep";

} // namespace OracleScriptNames

inline constexpr const char* kTailBat = "tail.bat";
