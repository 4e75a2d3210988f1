#!/bin/bash
# SPDX-License-Identifier: MIT
# The bash completion, driven as bash's programmable completion drives it:
# COMP_WORDS and COMP_CWORD set, the function registered for tarvel called,
# COMPREPLY compared; with the shell's IFS and with a user's own (a comma).
set -u
. "$(dirname "$(realpath "$0")")/../lib/harness.bash"
[ -r "${1:-}" ] || bail_out "no completion at '${1:-}'"
# shellcheck source=cli/tarvel.bash-completion
. "$1"
function=$(complete -p tarvel 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || bail_out "$1 registers no function for tarvel"

# The words typed so far (the last one being completed) | the offers.
cases=$(cat <<'CASES'
tarvel ''|-nmi
tarvel -|-nmi
tarvel -n|-nmi
tarvel -x|
tarvel -nmi ''|0 1 2
tarvel -NMI ''|0 1 2
tarvel -nmi 1|1
tarvel -Nmi ''|
tarvel -nmi 0 ''|-nmi
tarvel -NMI 2 -|-nmi
tarvel -nmi 0 -nmi ''|0 1 2
tarvel -nmi 0 -NMI ''|0 1 2
tarvel -nmi 0 -nmi 1 ''|
tarvel -nmi 0 -nmi 1 -|
CASES
)
plan $((2 * $(rows "$cases")))
for user_ifs in $' \t\n' ','; do
	while IFS='|' read -r typed want; do
		eval "COMP_WORDS=($typed)"
		COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
		COMPREPLY=()
		IFS=$user_ifs
		"$function" tarvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
		IFS=$' \t\n'
		# Word by word: "0 1 2" as one word is no offer of three.
		got=$(printf '[%s]' "${COMPREPLY[@]}")
		read -ra wanted <<<"$want"
		want=$(printf '[%s]' "${wanted[@]}")
		verdict "after '$typed' offers $want (IFS '$(printf %q "$user_ifs")')" "$([ "$got" = "$want" ] || echo " offers $got")"
	done < <(table "$cases")
done
finish
