#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE: the completion offers the options, and
# file names for -o and for the image operand.
set -euo pipefail
source "$1"
cd "$(mktemp -d)"
trap 'rm -rf "$PWD"' EXIT
touch card.img cake.txt
mkdir out

complete_line() { # words...; completes the last word
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_partpeek
	if [ ${#COMPREPLY[@]} -gt 0 ]; then
		printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
	fi
}
check() { # expected, words...
	local want=$1 got
	shift
	got=$(complete_line "$@")
	[ "$got" = "$want" ] || { echo "FAIL: '$*' gave '$got', want '$want'" >&2; exit 1; }
}
check "-? -o -p -q -s -v " partpeek -
check "-o " partpeek -v -o
check "cake.txt card.img " partpeek -q ca
check "out " partpeek -o ou
check "" partpeek -p ""
check "" partpeek card.img -
echo "completion offers options and file names"
