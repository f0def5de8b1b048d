#!/bin/sh
# The agent's RMAN wrapper: runs one RMAN command file and writes what RMAN prints to standard output (and appends
# it to the log file, when one is named); its exit code is RMAN's (0 on success).
#   rmanShell.bat "TARGET <user>/@<service>[ as <role>] NOCATALOG" "<command file>" "<log file>"
#   rmanShell.bat "TARGET <user>/@<service>[ as <role>] CATALOG <user>/@<database>" "<command file>" "<log file>"
# The target's password is the first line of standard input and the catalog's the second, never arguments (every
# process of the host may read a command line); they reach RMAN on its input too. An empty log file names none.
PATH="${ZUROZIRA_PLATFORM_ROOT:-/var/lib/zurozira/platform}/tools:$PATH"
export PATH

# A text as RMAN reads it inside double quotes: each quote doubled.
quoted() { printf '%s' "$1" | sed 's/"/""/g'; }

# "<user>/@<service>..." with its password in place; "/" alone for the operating system's log-on.
logon()
{
    case $1 in
    */*)
        if [ -z "${1%%/*}" ] && [ -z "$2" ]; then
            printf '/%s' "${1#*/}"
        else
            printf '%s/"%s"%s' "${1%%/*}" "$(quoted "$2")" "${1#*/}"
        fi
        ;;
    *) printf '%s' "$1" ;;
    esac
}

connect=$1
commands=$2
log=$3
IFS= read -r targetPassword || true
IFS= read -r catalogPassword || true

case $connect in
*" NOCATALOG")
    target=${connect% NOCATALOG}
    catalog=
    ;;
*" CATALOG "*)
    target=${connect% CATALOG *}
    catalog=${connect##* CATALOG }
    ;;
*)
    target=$connect
    catalog=
    ;;
esac
target=${target#TARGET }

set --
if [ -n "$log" ]; then
    set -- log "$log" append
fi

{
    printf 'CONNECT TARGET %s;\n' "$(logon "$target" "$targetPassword")"
    if [ -n "$catalog" ]; then
        printf 'CONNECT CATALOG %s;\n' "$(logon "$catalog" "$catalogPassword")"
    fi
    printf '@"%s"\n' "$(quoted "$commands")"
    printf '%s\n' 'EXIT;'
} | rman "$@"
