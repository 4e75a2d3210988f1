#!/bin/bash
# The manual page renders with no warning at all.
warnings=$(groff -mandoc -ww -z "$1" 2>&1) || exit 1
[ -z "$warnings" ] || { printf '%s\n' "$warnings"; exit 1; }
echo "1 passed, 0 failed"
