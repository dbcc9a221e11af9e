#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE: the completion offers the options, short
# and long, any file name for -o (--output), a directory for --mount, and for
# the image operand the names of images, compressed and archived ones too,
# and directories; the words after an option are read as the tool reads them
# (grouped letters, shortened long options, --color's value only after =).
set -euo pipefail
source "$1"
cd "$(mktemp -d)"
trap 'rm -rf "$PWD"' EXIT
touch card.img card.img.xz card.zip cake.txt
mkdir out cards

complete_line() { # words...; completes the last word
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_partpeek
	if [ ${#COMPREPLY[@]} -gt 0 ]; then
		printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
	fi
}
check() { # expected, words...
	local want=$1 got
	shift
	got=$(complete_line "$@")
	[ "$got" = "$want" ] || { echo "FAIL: '$*' gave '$got', want '$want'" >&2; exit 1; }
}
check "--cache= --check --color= --digest= --foreground --help --identify --jobs= --json --map --mount= --no-progress \
--no-sandbox --output= --part= --quiet --sandbox= --save --sha256 --verbose --version -? -J -o -p -q -s -v " partpeek -
check "cards " partpeek --mount = ca # directories only
check "cards out " partpeek --mount ""
check "card.img card.img.xz card.zip cards " partpeek --mount = out --foreground ca
check "" partpeek --cache = ""
check "card.img card.img.xz card.zip cards " partpeek --cache = 8M ca
check "always auto " partpeek --color = a
check "never no none " partpeek --col = n
check "card.img card.img.xz card.zip cards " partpeek --color = never ca
check "" partpeek --color card.img ca
# --color's value is optional: the next word is the image.
check "card.img card.img.xz card.zip cards " partpeek --map --color ca
check "" partpeek --color never ca
# Grouped letters, the last of them taking the next word.
check "card.img card.img.xz card.zip cards " partpeek -qo out ca
check "cake.txt card.img card.img.xz card.zip cards " partpeek -qo ca
check "" partpeek -qp ""
check "card.img card.img.xz card.zip cards " partpeek -vp 1 ca
check "card.img card.img.xz card.zip cards " partpeek -oout ca
# Long options shortened, as getopt_long takes them.
check "out " partpeek --out ou
check "card.img card.img.xz card.zip cards " partpeek --out x ca
check "card.img card.img.xz card.zip cards " partpeek --dig md5 ca
check "sha1 sha224 sha256 sha3-256 sha3-512 sha384 sha512 " partpeek --digest = sh
check "md5,sha512 " partpeek --digest = md5,sha5
check "card.img card.img.xz card.zip cards " partpeek --jobs = 2 --digest = md5 ca
check "--verbose --version " partpeek --ver
check "--output= " partpeek --ou
check "-o " partpeek -v -o
check "card.img card.img.xz card.zip cards " partpeek -q ca
check "out " partpeek -o ou
check "cake.txt card.img card.img.xz card.zip cards " partpeek -o ca
check "out " partpeek --output ou
check "out " partpeek --output = ou # as bash splits --output=ou
check "cake.txt card.img card.img.xz card.zip cards out " partpeek --output =
check "" partpeek -p ""
check "" partpeek --part = ""
check "card.img card.img.xz card.zip cards " partpeek --part = 2 ca
check "" partpeek card.img -
check "auto off require " partpeek --sandbox =
check "require " partpeek --sandbox = r
check "card.img card.img.xz card.zip cards " partpeek --sandbox = off ca
echo "completion offers options and file names"
