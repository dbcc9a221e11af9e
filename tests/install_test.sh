#!/usr/bin/env bash
# install_test.sh BUILD_DIR PROJECT_VERSION: installs into a scratch DESTDIR and runs the
# installed binary; then builds the Debian package, inspects it, holds it to
# lintian and its binary to hardening-check, unpacks it with dpkg -x and runs
# the binary from there.
set -euo pipefail
build=$(cd "$1" && pwd)
project_version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$build/make_image" "$scratch/demo.img"
want=$("$build/partpeek" -v "$scratch/demo.img")

# Every file lands under the prefix, and the installed binary works.
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /usr/local >/dev/null
for f in bin/partpeek share/man/man1/partpeek.1.gz share/bash-completion/completions/partpeek \
	share/doc/partpeek/README.md share/doc/partpeek/copyright share/doc/partpeek/changelog.gz; do
	[ -f "$scratch/dest/usr/local/$f" ] || fail "cmake --install did not install $f"
done
[ "$("$scratch/dest/usr/local/bin/partpeek" -v "$scratch/demo.img")" = "$want" ] ||
	fail "the installed binary lists the demo image differently"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/pkg/partpeek_*.deb)
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/partpeek ./usr/share/man/man1/partpeek.1.gz \
	./usr/share/bash-completion/completions/partpeek ./usr/share/doc/partpeek/copyright \
	./usr/share/doc/partpeek/changelog.gz; do
	grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = partpeek ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section"
for lib in libc6 libblkid1 libmagic1 libssl3 libarchive13; do
	grep -q "$lib (>= " <<<"$(dpkg-deb -f "$deb" Depends)" || fail "no computed dependency on $lib"
done

dpkg -x "$deb" "$scratch/root"
# The packaged binary is hardened as Debian asks, whatever the build's flags:
# PIE, stack protector, fortified calls (where it is optimised: not in a
# Debug build), RELRO and BIND_NOW. (Control flow protection is the
# platform's: Debian 12's C start files lack its marks.)
command -v hardening-check >/dev/null || fail "hardening-check is needed (.ci/deps installs it)"
unoptimised=$(grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" && echo --nofortify ||
	true)
findings=$(hardening-check --nocfprotection $unoptimised "$scratch/root/usr/bin/partpeek") ||
	fail "the packaged binary lacks hardening: $findings"
[ "$("$scratch/root/usr/bin/partpeek" -v "$scratch/demo.img")" = "$want" ] ||
	fail "the packaged binary lists the demo image differently"
[ "$("$scratch/root/usr/bin/partpeek" --identify -p 0 "$scratch/demo.img" | grep holds)" = \
	"$(printf '\tholds: ASCII text')" ] || fail "the packaged binary cannot name a part"

# The package carries the banner's version text, and so does the newest
# entry of its changelog.
text=$("$scratch/root/usr/bin/partpeek" --version)
text=${text#partpeek }
[[ $text == "$project_version" || $text =~ ^$project_version\+g[0-9a-f]{7,}(\+dirty)?$ ]] ||
	fail "version text $text is neither $project_version nor $project_version+g<revision>"
[ "$(dpkg-deb -f "$deb" Version)" = "$text" ] ||
	fail "package version $(dpkg-deb -f "$deb" Version) is not the banner's $text"
first=$(zcat "$scratch/root/usr/share/doc/partpeek/changelog.gz" | sed -n 1p)
[[ $first == "partpeek ($text) "* ]] || fail "the changelog starts with $first, not $text"

command -v lintian >/dev/null || fail "lintian is needed (.ci/deps installs it)"
findings=$(lintian --fail-on error,warning "$deb" 2>&1) ||
	fail "lintian finds errors or warnings: $findings"
echo "installed and packaged partpeek $text as $(basename "$deb"), lintian-clean"
