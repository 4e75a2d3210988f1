#!/bin/bash
# SPDX-License-Identifier: MIT
# The FIFO stand-in's server (the library's serve_fifo starts it): serves
# FIFO for one run of a tool that opens it in the order given, each OPEN
# being r:TEXT (the tool reads, and gets TEXT, printf %b, less a closing
# newline) or w (the tool writes; its text is added to DIR/written).
# DIR/served counts the opens served.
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
	# The text goes without its closing newline, so that a reader is done
	# only at the end of the file, once the server has closed: the next
	# reader can then never meet this write end and read nothing.
	case $open in
	r:*)
		text=$(printf '%b' "${open#r:}")
		printf '%s' "$text" >"$fifo" || exit 1
		;;
	w) cat "$fifo" >>"$dir/written" || exit 1 ;;
	*)
		echo "no open of the kind $open"
		exit 2
		;;
	esac
	served=$((served + 1))
	echo "$served" >"$dir/served"
done
