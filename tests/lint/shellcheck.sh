#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs shellcheck over every shell script in the tree, found by name (.sh,
# .bash) or by its #! line, the bash completion among them: no finding at
# the default severity.  A directive that silences one carries its reason.
#
#   tests/lint/shellcheck.sh [SOURCE]
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
top=$(realpath -e "${1:-$(dirname "$(realpath "$0")")/../..}") || bail_out "no tree at '${1:-}'"
need_commands shellcheck git
cd "$top" || bail_out "cannot enter $top"

scripts=()
while IFS= read -r -d '' file; do
	case $file in
	*.sh | *.bash | cli/tarvel.bash-completion) scripts+=("$file") ;;
	*) head -n 1 "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba|da|busybox )?sh' && scripts+=("$file") ;;
	esac
done < <(git ls-files -z --cached --others --exclude-standard)
[ "${#scripts[@]}" -gt 0 ] || bail_out "no shell scripts found in $top"

plan "${#scripts[@]}"
for file in "${scripts[@]}"; do
	shell=()
	[ "$file" = cli/tarvel.bash-completion ] && shell=(--shell=bash)
	findings=$(shellcheck -x "${shell[@]}" -f gcc "$file" 2>&1)
	verdict "shellcheck $file" "${findings:+ $findings}"
done
finish
