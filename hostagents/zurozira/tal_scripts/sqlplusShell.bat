#!/bin/sh
# The agent's SQL*Plus wrapper: runs one SQL script or one statement as an Oracle account and writes what SQL*Plus
# prints to standard output; its exit code is SQL*Plus's (0 on success).
#   sqlplusShell.bat "<user>/@<service>[ as <role>]" @<script> ["<argument>"]
#   sqlplusShell.bat "<user>/@<service>[ as <role>]" "<statement>"
# The password is the first line of standard input, never an argument (every process of the host may read a
# command line), and it reaches SQL*Plus on its input too. An empty user and password log on through the operating
# system ("/"). A log-on that SQL*Plus refuses ends the run with its error code, a script that cannot be opened with
# 1; errors of the statements themselves are only printed, for the caller to read. A statement is taken as written
# ("&" included); a script's argument is its &1.
PATH="${ZUROZIRA_PLATFORM_ROOT:-/var/lib/zurozira/platform}/tools:$PATH"
export PATH

# A text as SQL*Plus reads it inside double quotes: each quote doubled.
quoted() { printf '%s' "$1" | sed 's/"/""/g'; }

connect=$1
shift
IFS= read -r password || true

case $connect in
*/*)
    user=${connect%%/*}
    rest=${connect#*/}
    if [ -z "$user" ] && [ -z "$password" ]; then
        login="/$rest"
    else
        login="$user/\"$(quoted "$password")\"$rest"
    fi
    ;;
*)
    login=$connect
    ;;
esac
password=

{
    printf '%s\n' 'SET DEFINE OFF' 'WHENEVER OSERROR EXIT FAILURE' 'WHENEVER SQLERROR EXIT SQL.SQLCODE'
    printf 'CONNECT %s\n' "$login"
    printf '%s\n' 'WHENEVER SQLERROR CONTINUE' 'SET HEADING OFF' 'SET FEEDBACK OFF' 'SET PAGESIZE 0' \
        'SET LINESIZE 32767' 'SET TRIMOUT ON' 'SET TRIMSPOOL ON' 'SET VERIFY OFF' 'SET ECHO OFF'
    case $1 in
    @*)
        line="@\"$(quoted "${1#@}")\""
        shift
        for argument in "$@"; do
            line="$line \"$(quoted "$argument")\""
        done
        printf '%s\n' 'SET DEFINE ON' "$line"
        ;;
    *)
        statement=$1
        case $statement in
        *\;) ;;
        *) statement="$statement;" ;;
        esac
        printf '%s\n' "$statement"
        ;;
    esac
    printf '%s\n' 'EXIT'
} | sqlplus -S -L /nolog
