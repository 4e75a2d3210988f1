#!/bin/bash
# SPDX-License-Identifier: MIT
# The release binary carries the hardening that distributions give system
# tools: PIE, full RELRO with immediate binding, a non-executable stack, and
# stack protector and fortified libc calls with optimisation.  The compiler
# records its switches in the binary, but not macros: fortification is read
# from the build's own compile commands for each of the tool's sources.
set -u
binary=$1
commands=$2/compile_commands.json
. "$(dirname "$0")/functions.sh"

header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
switches=$(readelf -p .GCC.command.line "$binary" 2>/dev/null)

expect "position-independent executable" has "$header" 'Type: +DYN'
expect "PIE flag in the dynamic section" has "$dynamic" 'FLAGS_1.*PIE'
expect "RELRO segment" has "$segments" 'GNU_RELRO'
expect "immediate binding" has "$dynamic" '\(BIND_NOW\)|FLAGS.* NOW'
expect "stack segment present" has "$segments" 'GNU_STACK'
expect "stack not executable" lacks "$segments" 'GNU_STACK.* RWE '
expect "switches recorded" has "$switches" '-f'
expect "stack protector" has "$switches" '-fstack-protector-strong'
tool_commands=$(grep -E '"command": .* -c [^"]*/(cli|procfs)/[a-z_]+\.cpp"' "$commands")
expect "tool sources in the compile commands" has "$tool_commands" '/cli/main\.cpp"'
expect "fortified libc calls in every tool source" \
	test "$(grep -c -- '-D_FORTIFY_SOURCE=[23] ' <<<"$tool_commands")" = "$(wc -l <<<"$tool_commands")"
expect "optimised (fortification needs it)" has "$switches" '-O[123s]'

finish
