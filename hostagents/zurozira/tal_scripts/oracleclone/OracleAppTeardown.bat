#!/bin/sh
# Stand-in of the teardown of an app-aware mount's clone: stops and removes the clone that OracleAppMount made.
#   OracleAppTeardown.bat <SID> "<Oracle home>"
# Its whole work is the platform's stand-in program, zur-oracle-clone (hostagents/platform/README.md).
exec "${ZUROZIRA_PLATFORM_ROOT:-/var/lib/zurozira/platform}/tools/zur-oracle-clone" teardown "$0" "$@"
