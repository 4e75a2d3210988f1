# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Part of the tests' library (harness.bash sources it): what the tests keep
# between runs (downloaded and built kernels, an unpacked userland), in a
# cache folder that tests running side by side share.

# cached CACHE NAME BUILDER [ARG...]: makes CACHE/NAME once.  Where it is
# missing, this run takes its lock (CACHE/NAME.lock), looks again (another
# run may have made it meanwhile), and only then runs BUILDER ARG... TMP,
# which makes it in TMP, a new folder beside it; TMP is then renamed to
# CACHE/NAME.  So a reader never sees half of an artefact, and no two runs
# make the same one.  Each build is a line of CACHE/built.log.
cached() {
	local cache=$1 name=$2 path=$1/$2 cached_fd tmp
	shift 2
	[ -d "$path" ] && return 0
	mkdir -p "${path%/*}" || bail_out "cannot make the cache folder ${path%/*}"
	exec {cached_fd}>"$path.lock" || bail_out "cannot open the lock $path.lock"
	flock "$cached_fd" || bail_out "cannot take the lock $path.lock"
	if [ ! -d "$path" ]; then
		tmp=$(mktemp -d "$path.part.XXXXXX") || bail_out "cannot make a folder beside $path"
		at_exit rm -rf -- "$tmp"
		"$@" "$tmp" || bail_out "could not make $name in the cache"
		mv -T -- "$tmp" "$path" || bail_out "could not rename $tmp to $path"
		echo "$name" >>"$cache/built.log"
	fi
	exec {cached_fd}>&-
}
