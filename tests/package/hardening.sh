#!/bin/bash
# SPDX-License-Identifier: MIT
# A release binary (tarvel, tarvel-counters) carries the hardening that distributions give system
# tools, read from the binary itself: PIE, full RELRO with immediate
# binding, a non-executable stack, the compiler's recorded switches (stack
# protector, optimisation), and fortified libc calls: at least one __*_chk
# import, and no import of a function that the C library also offers in a
# fortified form.  The build's compile commands must show fortification for
# every one of the tool's sources as well.  Every failed check says what it
# found.  (Debian's hardening-check reports the stack protector missing:
# it looks for an import of __stack_chk_fail, which the tool lacks, since
# none of its functions needs a canary; so the recorded switch is read
# here instead.)
#
#   tests/package/hardening.sh BINARY BUILD [LIBC]
#     LIBC: the C library the binary links with (default: the compiler's)
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
binary=$(realpath -e "${1:-}") || bail_out "no binary at '${1:-}'"
commands=${2:-}/compile_commands.json
[ -r "$commands" ] || bail_out "no compile commands at $commands"
libc=${3:-$(gcc -print-file-name=libc.so.6)}
[ -r "$libc" ] || bail_out "no C library at $libc"
need_commands readelf

header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
switches=$(readelf -p .GCC.command.line "$binary" 2>/dev/null)
imports=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" && $8 { sub(/@.*/, "", $8); print $8 }' | sort -u)
# The functions that have a fortified form, by the names libc exports.
fortifiable=$(readelf --dyn-syms -W "$libc" | awk '{ sub(/@.*/, "", $8) } $8 ~ /^__.+_chk$/ { print substr($8, 3, length($8) - 6) }' | sort -u)
[ -n "$fortifiable" ] || bail_out "$libc exports no fortified function"

# check NAME TEXT PATTERN [lacks]: TEXT matches PATTERN (or, with lacks,
# does not); a failure shows the lines of TEXT that were looked at.
check() {
	local found
	if [ "${4:-}" = lacks ]; then
		found=$(grep -E -- "$3" <<<"$2" | head -n 3 | tr -s ' ')
		verdict "$1" "${found:+ found: $found}"
	elif has "$2" "$3"; then
		verdict "$1" ""
	else
		found=$(head -n 4 <<<"$2" | tr -s ' ' | sed 's/^ //')
		verdict "$1" " found: ${found:-nothing}"
	fi
}

tool_commands=$(grep -E '"command": .* -c [^"]*/(cli|procfs|counters)/[a-z_]+\.cpp"' "$commands")
# Calls whose bounds the compiler proved, which fortification leaves plain:
# tarvel-counters reads a perf event's three numbers into an array of
# three, and a sysfs file into a buffer of the size it passes.
proven=""
[ "$(basename "$binary")" != tarvel-counters ] || proven="read"
unfortified=$(comm -12 <(printf '%s\n' "$imports") <(printf '%s\n' "$fortifiable") | grep -vxF "${proven:-.}")
plan 14
check "position-independent executable" "$(grep 'Type:' <<<"$header")" 'Type: +DYN'
check "PIE flag in the dynamic section" "$(grep FLAGS <<<"$dynamic")" 'FLAGS_1.*PIE'
check "RELRO segment" "$(grep -E '^ +[A-Z_]+ ' <<<"$segments")" 'GNU_RELRO'
check "immediate binding" "$(grep FLAGS <<<"$dynamic")" '\(BIND_NOW\)|FLAGS.* NOW'
check "stack segment present" "$(grep -E '^ +[A-Z_]+ ' <<<"$segments")" 'GNU_STACK'
check "stack not executable" "$segments" 'GNU_STACK.* RWE ' lacks
check "switches recorded" "${switches:-no .GCC.command.line section}" '-f'
check "stack protector" "$switches" '-fstack-protector-strong'
check "optimised (fortification needs it)" "$switches" '-O[123s]'
check "fortified libc calls imported" "$(xargs <<<"$imports")" '(^| )__[a-z0-9_]+_chk( |$)'
verdict "no unfortified import that has a fortified form" "${unfortified:+ imports: $unfortified}"
check "dynamically linked against libc" "$(grep NEEDED <<<"$dynamic")" 'libc\.so\.6'
check "tool sources in the compile commands" "${tool_commands:-none}" '/(cli|counters)/main\.cpp"'
unfortified_sources=$(grep -v -- '-D_FORTIFY_SOURCE=[23] ' <<<"$tool_commands" | grep -oE '[a-z_]+/[a-z_]+\.cpp"')
verdict "fortified libc calls in every tool source" "${unfortified_sources:+ not in: $unfortified_sources}"
finish
