#!/bin/bash
# SPDX-License-Identifier: MIT
# The FIFO stand-in's server (the library's serve_fifo starts it): serves
# FIFO for one run of a tool that opens it in the order given, each OPEN
# being r:TEXT (the tool reads, and gets TEXT, printf %b, less a closing
# newline) or w (the tool writes; its text is added to DIR/written).
# DIR/served counts the opens served, each count written whole (aside,
# then renamed).  DIR/opening is there from just before the server opens
# the FIFO until it holds it: there and the FIFO held by nobody, the server
# waits in the open for a tool that is yet to come, or has gone.
#
#   tests/lib/fifo-server.sh FIFO DIR OPEN...
set -u
# For fifo_held.
# shellcheck source=tests/lib/standin.bash
. "$(dirname "$(realpath "$0")")/standin.bash"
fifo=$1 dir=$2 served=0
shift 2

for open in "$@"; do
	# Each open waits until nobody holds the FIFO: a reader still there
	# from the last one would take its text away.
	while fifo_held "$fifo"; do sleep 0.01; done
	: >"$dir/opening"
	# The text goes without its closing newline, so that a reader is done
	# only at the end of the file, once the server has closed: the next
	# reader can then never meet this write end and read nothing.
	case $open in
	r:*)
		text=$(printf '%b' "${open#r:}")
		exec 3>"$fifo" || exit 1
		rm -f "$dir/opening"
		printf '%s' "$text" >&3
		;;
	w)
		exec 3<"$fifo" || exit 1
		rm -f "$dir/opening"
		cat <&3 >>"$dir/written" || exit 1
		;;
	*)
		echo "no open of the kind $open"
		exit 2
		;;
	esac
	exec 3>&-
	served=$((served + 1))
	echo "$served" >"$dir/served.new" && mv -f "$dir/served.new" "$dir/served" || exit 1
done
