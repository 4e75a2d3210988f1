#!/bin/bash
# SPDX-License-Identifier: MIT
# The manual page renders with no warning under groff, and mandoc's lint
# finds nothing down to matters of style.  Whether the pages it refers to
# are installed (or indexed) on this machine says nothing about this one.
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
page=$(realpath -e "${1:-}") || bail_out "no manual page at '${1:-}'"
need_commands groff mandoc
plan 2
warnings=$(groff -mandoc -ww -z "$page" 2>&1)
verdict "groff -mandoc -ww -z $(basename "$page")" "${warnings:+ $warnings}"
findings=$(mandoc -Tlint -W style "$page" 2>&1 | grep -vE 'referenced manual not found|outdated mandoc.db lacks')
verdict "mandoc -Tlint -W style $(basename "$page")" "${findings:+ $findings}"
finish
