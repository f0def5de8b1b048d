#!/bin/sh
# The agent's discovery script: prints the name of every Oracle database service registered with the service
# control manager ("OracleService<SID>"), one a line, as registered; takes no arguments and exits with code 0.
root="${ZUROZIRA_PLATFORM_ROOT:-/var/lib/zurozira/platform}"
for registration in "$root"/services/*.conf; do
    [ -f "$registration" ] || continue
    sed -n 's/^name=//p' "$registration" | grep -i '^OracleService' || true
done
exit 0
