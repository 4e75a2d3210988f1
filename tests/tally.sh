# Sourced by the test scripts: a line for each check, then the closing count.
passed=0 failed=0

# verdict NAME PROBLEMS: the check passed where PROBLEMS is empty.
verdict() {
	if [ -z "$2" ]; then
		passed=$((passed + 1))
		echo "ok   $1"
	else
		failed=$((failed + 1))
		echo "FAIL $1:$2"
	fi
}

# expect NAME COMMAND...: the check passed where COMMAND succeeds.
expect() {
	local name=$1
	shift
	if "$@"; then
		verdict "$name" ""
	else
		verdict "$name" " not so"
	fi
}

# Prints the count; its status is whether every check passed.
finish() {
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
}
