#!/usr/bin/env bash
# install_test.sh BUILD_DIR PROJECT_VERSION: installs into a scratch DESTDIR and runs the
# installed binary; then builds the Debian package, inspects it, unpacks it
# with dpkg -x and runs the binary from there.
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
for f in bin/partpeek share/man/man1/partpeek.1 share/bash-completion/completions/partpeek \
	share/doc/partpeek/README.md share/doc/partpeek/LICENSE; do
	[ -f "$scratch/dest/usr/local/$f" ] || fail "cmake --install did not install $f"
done
[ "$("$scratch/dest/usr/local/bin/partpeek" -v "$scratch/demo.img")" = "$want" ] ||
	fail "the installed binary lists the demo image differently"

# The Debian package.
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/pkg/partpeek_*.deb)
contents=$(dpkg-deb --contents "$deb")
for f in ./usr/bin/partpeek ./usr/share/man/man1/partpeek.1 \
	./usr/share/bash-completion/completions/partpeek; do
	grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = partpeek ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section"
grep -q 'libc6 (>= ' <<<"$(dpkg-deb -f "$deb" Depends)" || fail "no computed dependency on libc6"

dpkg -x "$deb" "$scratch/root"
[ "$("$scratch/root/usr/bin/partpeek" -v "$scratch/demo.img")" = "$want" ] ||
	fail "the packaged binary lists the demo image differently"

# The package version is the banner's version text, in Debian's spelling.
banner=$("$scratch/root/usr/bin/partpeek" -? | head -n 1) || true
text=${banner#partpeek }
version=$(dpkg-deb -f "$deb" Version)
# A tag gives the version (v1.2.0-3-gabc -> 1.2.0+3+gabc); a bare revision
# hangs off the project's version (abc1234-dirty -> 1.0.0+gabc1234+dirty).
want=${text#v}
[[ $want =~ ^[0-9]+\.[0-9] ]] || want="$project_version+g$want"
want=${want//-/+}
[ "$version" = "$want" ] ||
	fail "package version $version does not match banner version $text (want $want)"
echo "installed and packaged partpeek $text as $(basename "$deb")"
