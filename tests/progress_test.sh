#!/usr/bin/env bash
# progress_test.sh BUILD_DIR: in a real terminal (tmux), saving from a slowly
# fed pipe shows a progress line during the run and leaves the screen as it
# would be without one; --no-progress, or standard error in a file, shows none.
# Hashing parts without saving them shows one too.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
sock=partpeek-test-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v tmux >/dev/null || fail "tmux is needed (.ci/deps installs it)"

"$build/make_image" "$scratch/card.img" 1M 1M 1M
# About four seconds: 64 KiB at a time, 80 ms apart. The first argument says
# where standard error goes: the terminal, or a file.
cat >"$scratch/run.sh" <<END
cd "$scratch" && rm -rf out && mkdir out
errors=\$1
shift
for i in \$(seq 0 48); do dd if=card.img bs=64k skip=\$i count=1 status=none; sleep 0.08; done |
	if [ "\$errors" = file ]; then "$build/partpeek" "\$@" 2>errors.txt
	else "$build/partpeek" "\$@"; fi
echo "status \$?"
END

# run_in_terminal NAME ARGS...: runs run.sh ARGS in a fresh terminal; NAME.seen
# gets every line with a percent sign seen during the run, NAME.screen the
# screen after it.
run_in_terminal() {
	local name=$1 i
	shift
	: >"$scratch/$name.seen"
	tmux -L "$sock" new-session -d -s "$name" -x 100 -y 40 "bash $scratch/run.sh $*; read"
	for ((i = 0; i < 300; i++)); do
		tmux -L "$sock" capture-pane -p -t "$name" >"$scratch/$name.now"
		grep -q '^status ' "$scratch/$name.now" && break
		grep '%' "$scratch/$name.now" >>"$scratch/$name.seen" || true
		sleep 0.1
	done
	mv "$scratch/$name.now" "$scratch/$name.screen"
	tmux -L "$sock" kill-session -t "$name"
	grep -q '^status 0$' "$scratch/$name.screen" || fail "$name: the run did not end well"
}

run_in_terminal shown terminal -o out
run_in_terminal quiet terminal --no-progress -o out
run_in_terminal redirected file -o out
run_in_terminal hashed terminal -q -v --sha256

grep -Eq '^saving part [0-2] \([1-3] of 3\): .* of 3\.0 MiB \([0-9]+%\), .*/s, [0-9:]+ left$' "$scratch/shown.seen" ||
	fail "no progress line during the run: $(cat "$scratch/shown.seen")"
grep -Eq '^hashing part [0-2] \([1-3] of 3\): .* of 3\.0 MiB \([0-9]+%\), .*/s, [0-9:]+ left$' \
	"$scratch/hashed.seen" || fail "no progress line while hashing: $(cat "$scratch/hashed.seen")"
[ ! -s "$scratch/quiet.seen" ] || fail "--no-progress showed: $(cat "$scratch/quiet.seen")"
[ ! -s "$scratch/redirected.seen" ] || fail "a line with standard error in a file"
[ ! -s "$scratch/errors.txt" ] || fail "standard error in a file got: $(cat "$scratch/errors.txt")"
cmp -s "$scratch/shown.screen" "$scratch/quiet.screen" ||
	fail "the screen differs from one without progress: $(diff "$scratch/shown.screen" "$scratch/quiet.screen")"
echo "progress shown during the run, gone after it, absent where it must be"
