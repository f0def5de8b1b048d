#!/usr/bin/env bash
# Starts the agent in the foreground on a local platform root, seeding the root on first use.
set -euo pipefail
binary=$(realpath "$1")
root=$2
mkdir -p "$root"
export ZUROZIRA_PLATFORM_ROOT=$root
if [ -x "$(dirname "$binary")/zur-seed-platform" ]; then
  "$(dirname "$binary")/zur-seed-platform" "$root"
fi
echo "Platform root: $root"
echo "The agent logs to the log folder of its installation under drives/C (ZurOzira.log). SIGTERM stops it gracefully; Ctrl-C ends it."
exec "$binary" -f
