#!/bin/bash
# SPDX-License-Identifier: MIT
# The test library itself: each case is a small script that sources it,
# run as a script of its own, with its exit status and output compared.  A
# script that stops early, checks nothing or fewer than it planned must
# fail; clean-ups run in reverse; a work folder that cannot be made stops
# the script; background groups and deadlines leave nothing running; the
# mirror is found in each of Debian's layouts.  (standins.sh tries the
# stand-ins.)
#
#   tests/selftest/run.sh
set -u
here=$(dirname "$(realpath "$0")")
. "$here/../lib/harness.bash"
deadline
make_work
lib=$(realpath "$here/../lib/harness.bash")

# script NAME BODY: a script that sources the library and runs BODY.
script() {
	printf "#!/bin/bash\nset -u\nlibrary=%q\n. \"\$library\"\n%s\n" "$lib" "$2" >"$work/$1"
	chmod +x "$work/$1"
}

# name | exit status | output pattern (extended) | body
cases=$(cat <<'CASES'
passes|0|^1\.\.2$.*^2 passed, 0 failed$|plan 2; verdict one ""; expect two true; finish
fails|1|^not ok 2 - two: not so: false$.*^1 passed, 1 failed$|plan 2; verdict one ""; expect two false; finish
stops early, exit 0|99|^Bail out! stopped early \(exit 0\) after 1 of 3 planned checks$|plan 3; verdict one ""; exit 0
stops early, exit 1|99|Bail out! stopped early \(exit 1\)|plan 1; false || exit 1; verdict one ""; finish
checks nothing|99|^Bail out! 0 checks made, 0 planned$|finish
fewer than planned|99|^Bail out! 1 checks made, 2 planned$|plan 2; verdict one ""; finish
more than planned|99|^Bail out! 2 checks made, 1 planned$|plan 1; verdict one ""; verdict two ""; finish
# A comment row: the loop below must not read it as a case.

skips|77|^1\.\.0 # SKIP not here$|plan 1; skip "not here"; verdict one ""; finish
a skip where skips fail|99|^1\.\.0 # SKIP not here$.*^Bail out! a skip, which TARVEL_NO_SKIP makes a failure: not here$|TARVEL_NO_SKIP=1; plan 1; skip "not here"; verdict one ""; finish
a skip after checks|77|^ok 1 - one$.*^# SKIP not here$.*^1\.\.1$|plan 2; verdict one ""; skip "not here"; finish
a table with comments and blank lines|0|^1\.\.2$.*^2 passed, 0 failed$|t=$'# head\na|1\n\n  # indented\nb|2'; plan "$(rows "$t")"; while IFS='|' read -r n v; do verdict "$n" "$([ -n "$v" ] || echo " no value")"; done < <(table "$t"); finish
TARVEL_ROWS runs one row, its plan following|0|^ok 1 - b$.*^1\.\.1$|TARVEL_ROWS='^b\|'; t=$'a|1\nb|2'; plan "$(rows "$t")"; while IFS='|' read -r n v; do verdict "$n" ""; done < <(table "$t"); [ "$(rows_in "$t" | grep -c '')" = 2 ] || exit 3; finish
a kernel named with a dot: kernel_row refuses it|99|^Bail out! the kernel name 'deb12\.1' is not of the form \[a-z0-9-\]\+$|. "$(dirname "$library")/../kernel/kernels.bash"; kernel_table=$work_record; printf 'deb12.1|amd64|none|boot|-|a kernel\n' >"$kernel_table"; plan 1; kernel_row deb12.1; verdict found ""; finish
# CMake wraps its message by the length of the path in it: read as one line.
a kernel named with a dot: CMake stops|0|the kernel name 'deb12\.1' is not of the form \[a-z0-9-\]\+ .*^exit 1$|bench_mode; printf 'deb12|amd64\n\n  # a comment\ndeb12.1|amd64\n' >"$work_record"; said=$(cmake -DTABLE="$work_record" -P "$(dirname "$library")/../kernel/rows.cmake" 2>&1); status=$?; tr -s ' \n' ' ' <<<"$said"; echo; echo "exit $status"; exit 0
blank and comment lines in the table of kernels: CMake reads the rows alone|0|\A-- deb12\n-- buddy\nexit 0\n?\z|bench_mode; printf 'deb12|amd64\n\n  # a comment\nbuddy|amd64\n' >"$work_record"; cmake -DTABLE="$work_record" -P "$(dirname "$library")/../kernel/rows.cmake" 2>&1; echo "exit $?"; exit 0
want says what it saw|1|^not ok 1 - one: exit '1', not '0';$|plan 1; problems=""; want exit 1 0; want same 2 2; verdict one "$problems"; finish
a problem of several lines keeps TAP whole|1|^not ok 1 - one: first\n#   second\n#   third\n1\.\.1$|plan 1; verdict one " first"$'\n'"second"$'\n'"third"$'\n'; finish
want_same shows wanted beside got|1|^ok 1 - same$.*^not ok 2 - two: out differs:\n#   wanted: b\n#   got:    c\n#   got:    d\n1\.\.2$|printf 'a\nb\n' >"$work_record.w"; printf 'a\nc\nd\n' >"$work_record.g"; cp "$work_record.w" "$work_record.s"; plan 2; problems=""; want_same out "$work_record.s" "$work_record.w"; verdict same "$problems"; want_same out "$work_record.g" "$work_record.w"; verdict two "$problems"; finish
want_same shows the bytes where a line break alone differs|1|^not ok 1 - one: out differs:\n#   wanted bytes: a \\n\n#   got bytes:    a\n1\.\.1$|printf 'a\n' >"$work_record.w"; printf 'a' >"$work_record.g"; plan 1; problems=""; want_same out "$work_record.g" "$work_record.w"; verdict one "$problems"; finish
want_text shows wanted beside got|1|^ok 1 - same$.*^not ok 2 - two: out differs:\n#   wanted: b\n#   got:    c\n#   got:    d\n1\.\.2$|plan 2; problems=""; want_text out $'a\nb' $'a\nb'; verdict same "$problems"; want_text out $'a\nc\nd' $'a\nb'; verdict two "$problems"; finish
want_text shows the bytes where a line break alone differs, no line for an empty text|1|^not ok 1 - one: out differs:\n#   wanted bytes: a\n#   got bytes:    a \\n\nnot ok 2 - two: out differs:\n#   got:    x\n1\.\.2$|plan 2; problems=""; want_text out $'a\n' a; verdict one "$problems"; problems=""; want_text out x ""; verdict two "$problems"; finish
show_lines shows the lines as they are, or that there were none|1|^not ok 1 - one: exit 1; before: nothing; it said:\n#   not ok 7 - a\n#   b\n1\.\.1$|printf 'not ok 7 - a\nb\n' >"$work_record"; : >"$work_record.empty"; plan 1; problems=" exit 1;"; show_lines before "$work_record.empty"; show_lines "it said" "$work_record"; verdict one "$problems"; finish
handed off|0|^$|handed_off; exit 0
bails out|99|^Bail out! broken$|plan 1; bail_out broken; verdict one ""; finish
a bail-out of several lines keeps TAP whole|99|^Bail out! broken:\n#   one\n#   two\n\z|plan 1; bail_out "broken:"$'\n'"one"$'\n'"two"; verdict one ""; finish
a failed step bails out|99|^Bail out! false: failed$|plan 1; must false; verdict one ""; finish
clean-ups in reverse|0|^second first$|at_exit sh -c 'echo first >>"$0"' "$work_record"; at_exit sh -c 'printf "second " >>"$0"' "$work_record"; plan 1; verdict one ""; bench_mode; run_cleanups; cat "$work_record"; exit 0
a row's clean-ups at its end, in reverse|0|^b a, x$|at_exit sh -c 'echo x >>"$0"' "$work_record"; at_row_end sh -c 'echo a >>"$0"' "$work_record"; at_row_end sh -c 'printf "b " >>"$0"' "$work_record"; end_row; printf ', ' >>"$work_record"; plan 1; verdict one ""; bench_mode; run_cleanups; tr -d '\n' <"$work_record"; echo; exit 0
a row's failed clean-up bails out|99|^Bail out! a row's clean-up failed: false $|plan 1; at_row_end false; end_row; verdict one ""; finish
a row cut short is cleaned up at exit, first|0|^row exit$|bench_mode; bash -c '. "$1"; at_exit sh -c "echo exit >>\"\$0\"" "$2"; at_row_end sh -c "printf \"row \" >>\"\$0\"" "$2"; plan 1; exit 1' - "$library" "$work_record" >/dev/null; cat "$work_record"
no work folder, no run|99|^Bail out! cannot make a work folder under /nonexistent|export TMPDIR=/nonexistent; make_work; plan 1; verdict "wrote in $work" ""; finish
work folder removed|0|^gone$|bench_mode; bash -c '. "$1"; make_work; echo "$work" >"$2"; plan 1; verdict one ""; finish' - "$library" "$work_record" >/dev/null; [ -e "$(cat "$work_record")" ] || echo gone
work folder kept on request|0|^kept$|bench_mode; TARVEL_KEEP_WORK=1 bash -c '. "$1"; make_work; echo "$work" >"$2"; plan 1; verdict one ""; finish' - "$library" "$work_record" >/dev/null; kept=$(cat "$work_record"); [ -d "$kept" ] && echo kept && rmdir "$kept"
a group stops whole|0|^stopped$|bench_mode; background 30 /dev/null bash -c 'sleep 300 & echo $! >"$1"; wait' - "$work_record"; while [ ! -s "$work_record" ]; do sleep 0.01; done; stop_group "$background_pid"; sleep 0.2; state=$(cut -d" " -f3 "/proc/$(cat "$work_record")/stat" 2>/dev/null); [ "${state:-Z}" = Z ] && echo stopped
a deadline stops the script|143|^Bail out! stopped by SIGTERM$|plan 1; deadline 1; sleep 30; verdict one ""; finish
CASES
)
plan "$(rows "$cases")"
row_number=0
while IFS='|' read -r name want_status pattern body; do
	# A record of its own for each row: rows append to it.
	work_record=$work/record.$((++row_number))
	script case "work_record=$work_record; $body"
	started=$SECONDS
	# The switch that makes skips failures is the row's to set, not the caller's.
	output=$(env -u TARVEL_NO_SKIP timeout 20 "$work/case" 2>&1)
	status=$?
	problems=""
	want "exit" "$status" "$want_status"
	# Shown by hand, not by the show_lines under test.
	grep -Pzq "(?ms)$pattern" <<<"$output" || problems+=" output:"$'\n'"${output:-nothing}"$'\n'
	[ "$name" != "a deadline stops the script" ] || [ $((SECONDS - started)) -lt 10 ] || problems+=" took $((SECONDS - started)) s;"
	verdict "$name" "$problems"
done < <(table "$cases")

# ---- The Debian mirror, in each of Debian's layouts ------------------------
# release | layout | the file | its text (printf %b); beside it, another
# release's source and sources that are not Debian's, which must be passed by
layouts=$(cat <<'LAYOUTS'
bookworm|installer|sources.list.d/debian.sources|Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n\nTypes: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\nComponents: main\n
bookworm|mmdebstrap|sources.list.d/0000debian.sources|Types: deb\nSuites: bookworm\nURIs: http://mirror.example/debian\nComponents: main\n
bookworm|one line|sources.list|# comment\ndeb-src http://src.example/debian bookworm main\ndeb [arch=amd64] http://mirror.example/debian bookworm main\n
trixie|installer|sources.list.d/debian.sources|Types: deb\nURIs: http://security.example/debian-security\nSuites: trixie-security\nComponents: main\n\nTypes: deb deb-src\n# a comment line\nURIs: http://mirror.example/debian\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n
trixie|disabled stanza|sources.list.d/debian.sources|Types: deb\nURIs: http://old.example/debian\nSuites: trixie\nComponents: main\nEnabled: no\n\nTypes: deb\nURIs: http://mirror.example/debian\nSuites: trixie\nComponents: main\n
trixie|one line, as mmdebstrap writes it|sources.list|deb http://mirror.example/debian trixie main\n
trixie|one line with options|sources.list|deb http://security.example/debian-security trixie-security main\ndeb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example/debian trixie main\n
LAYOUTS
)
plan "$(rows "$layouts")"
while IFS='|' read -r release layout file text; do
	root=$work/root-$release-${layout//[ ,]/-}
	mkdir -p "$root/etc/apt/sources.list.d"
	printf 'PRETTY_NAME="Debian"\nVERSION_CODENAME=%s\nID=debian\n' "$release" >"$root/etc/os-release"
	printf 'deb http://other.example/debian forky main\n' >"$root/etc/apt/sources.list.d/forky.list"
	printf 'Types: deb\nURIs: https://vendor.example/apt\nSuites: nodistro\nComponents: main\n' >"$root/etc/apt/sources.list.d/vendor.sources"
	[ "$file" = sources.list ] || printf 'deb https://vendor.example/apt cloud-%s main\n' "$release" >"$root/etc/apt/sources.list"
	printf '%b' "$text" >"$root/etc/apt/$file"
	found=$(debian_sources "$root") mirror=$(debian_mirror "$root")
	problems=""
	want "found" "$found" "$root/etc/apt/$file"
	[ "$mirror" = http://mirror.example/debian ] || problems+=" mirror '$mirror';"
	verdict "mirror: $release, $layout layout ($file)" "$problems"
done < <(table "$layouts")

# ---- The cache, made by runs side by side -----------------------------------
# Four runs at once ask for one artefact whose builder is slow: it must be
# built once, and every run must find it whole once cached returns.
plan 3
cache=$work/cache
script cached-reader "$(cat <<'READER'
slow_build() { echo built >>"$1"; sleep 0.5; echo whole >"$2/part"; }
cached "$1" artefact slow_build "$1.builds"
cat "$1/artefact/part"
bench_mode; exit 0
READER
)"
readers=()
for i in 1 2 3 4; do
	"$work/cached-reader" "$cache" >"$work/reader.$i" 2>&1 &
	readers+=("$!")
done
wait "${readers[@]}"
builds=$(grep -c built "$cache.builds")
verdict "cache: four runs at once build the artefact once" \
	"$([ "$builds" = 1 ] && [ "$(cat "$cache/built.log")" = artefact ] || echo " $builds builds")"
seen=$(cat "$work"/reader.*)
problems=""
want_text "what they saw" "$seen" $'whole\nwhole\nwhole\nwhole'
verdict "cache: every run finds it whole" "$problems"
leftovers=$(find "$cache" -name '*.part.*')
verdict "cache: nothing half-built is left beside it" "$([ -z "$leftovers" ] || echo " $leftovers")"

finish
