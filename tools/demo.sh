#!/usr/bin/env bash
# Starts what exists of the system locally. Programs are added here as they are built.
set -euo pipefail
build=${1:?build folder}
echo "Built programs in $build/bin:"
ls -1 "$build/bin" 2>/dev/null || echo "  (none yet)"
echo "No program of the system serves yet; see README.md for what works."
