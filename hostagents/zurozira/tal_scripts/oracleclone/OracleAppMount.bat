#!/bin/sh
# Stand-in of the clone script of an app-aware mount without a recovery point: makes the clone <SID> of the
# datafile copies and starts it.
#   OracleAppMount.bat <SID> <source SID> "<Oracle home>" "<mount point>\datafile" "<mount point>" <user>
# The user's password is the first line of its standard input.
# Its whole work is the platform's stand-in program, zur-oracle-clone (hostagents/platform/README.md).
exec "${ZUROZIRA_PLATFORM_ROOT:-/var/lib/zurozira/platform}/tools/zur-oracle-clone" mount "$0" "$@"
