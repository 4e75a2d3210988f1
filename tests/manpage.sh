#!/bin/bash
# SPDX-License-Identifier: MIT
# The manual page renders with no warning under groff, and mandoc's lint
# finds nothing down to matters of style.  Whether the pages it refers to
# are installed (or indexed) on this machine says nothing about this one.
set -u
. "$(dirname "$(realpath "$0")")/functions.sh"
need_commands groff mandoc
warnings=$(groff -mandoc -ww -z "$1" 2>&1)
verdict "groff -mandoc -ww -z $(basename "$1")" "${warnings:+ $warnings}"
findings=$(mandoc -Tlint -W style "$1" 2>&1 | grep -vE 'referenced manual not found|outdated mandoc.db lacks')
verdict "mandoc -Tlint -W style $(basename "$1")" "${findings:+ $findings}"
finish
