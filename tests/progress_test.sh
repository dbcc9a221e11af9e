#!/usr/bin/env bash
# progress_test.sh BUILD_DIR: in a real terminal (tmux), saving from a slowly
# fed pipe shows a progress line during the run and leaves the screen as it
# would be without one; --no-progress, or standard error in a file, shows none.
# Hashing parts without saving them shows one too. Parts that share bytes
# are read once from a pipe, and the line counts a shared byte once.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
sock=partpeek-test-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v tmux >/dev/null || fail "tmux is needed (.ci/deps installs it)"

"$build/make_image" "$scratch/card.img" 1M 1M 1M
# 3 MiB in three parts listed out of byte order: 2 MiB, the MiB after it,
# and the second MiB of the first again.
python3 - "$scratch/shared.img" <<'END'
import struct, sys
parts = [(16, 2 << 20), (16 + 4096, 1 << 20), (16 + 2048, 1 << 20)]
block = b"PHOENIX_CARD_IMG" + struct.pack("<IHH8s", 7, len(parts), 9, bytes(8))
for start, size in parts:
    block += struct.pack("<IIII", start, size, 0, 0x00646461)
with open(sys.argv[1], "wb") as f:
    f.truncate(8192 + (3 << 20))
    f.seek(7168)
    f.write(block.ljust(1024, b"\0"))
END
# About four seconds: 64 KiB at a time, 80 ms apart. The first argument says
# where standard error goes: the terminal, or a file; the second which image.
cat >"$scratch/run.sh" <<END
cd "$scratch" && rm -rf out && mkdir out
errors=\$1 image=\$2
shift 2
for i in \$(seq 0 48); do dd if=\$image bs=64k skip=\$i count=1 status=none; sleep 0.08; done |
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

run_in_terminal shown terminal card.img -o out
run_in_terminal quiet terminal card.img --no-progress -o out
run_in_terminal redirected file card.img -o out
run_in_terminal hashed terminal card.img -q -v --sha256
run_in_terminal shared terminal shared.img -o out

grep -Eq '^saving part [0-2] \([1-3] of 3\): .* of 3\.0 MiB \([0-9]+%\), .*/s, [0-9:]+ left$' "$scratch/shown.seen" ||
	fail "no progress line during the run: $(cat "$scratch/shown.seen")"
grep -Eq '^hashing part [0-2] \([1-3] of 3\): .* of 3\.0 MiB \([0-9]+%\), .*/s, [0-9:]+ left$' \
	"$scratch/hashed.seen" || fail "no progress line while hashing: $(cat "$scratch/hashed.seen")"
grep -Eq '^saving part [0-2] \([1-3] of 3\): .* of 3\.0 MiB \([0-9]+%\)' "$scratch/shared.seen" ||
	fail "shared bytes not counted once: $(cat "$scratch/shared.seen")"
! grep -Eq '\((1[0-9][1-9]|1[1-9][0-9]|[2-9][0-9][0-9])%\)' "$scratch/shared.seen" ||
	fail "past 100%: $(cat "$scratch/shared.seen")"
[ ! -s "$scratch/quiet.seen" ] || fail "--no-progress showed: $(cat "$scratch/quiet.seen")"
[ ! -s "$scratch/redirected.seen" ] || fail "a line with standard error in a file"
[ ! -s "$scratch/errors.txt" ] || fail "standard error in a file got: $(cat "$scratch/errors.txt")"
cmp -s "$scratch/shown.screen" "$scratch/quiet.screen" ||
	fail "the screen differs from one without progress: $(diff "$scratch/shown.screen" "$scratch/quiet.screen")"
echo "progress shown during the run, gone after it, absent where it must be"
