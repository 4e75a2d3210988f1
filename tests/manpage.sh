#!/bin/bash
# The manual page renders with no warning at all.
. "$(dirname "$0")/functions.sh"
warnings=$(groff -mandoc -ww -z "$1" 2>&1)
verdict "groff -mandoc -ww -z $(basename "$1")" "${warnings:+ $warnings}"
finish
