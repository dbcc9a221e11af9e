#!/bin/sh
# debian_changelog.sh VERSION_H CHANGELOG_MD MAINTAINER OUT: the releases of
# CHANGELOG.md ("## VERSION (DATE)", DATE as date -d reads it, or anything
# else for a release not made yet) in Debian changelog form, compressed with
# gzip -9n. The newest release carries the version text of this build, as
# the package does.
set -eu
version=$(sed -n 's/^#define PARTPEEK_VERSION "\(.*\)"$/\1/p' "$1")
awk -v version="$version" -v maint="$3" '
function close_entry() {
	if (open)
		printf "\n -- %s  %s\n", maint, date
	open = 0
}
/^## / {
	close_entry()
	when = $0
	sub(/^[^(]*\(/, "", when)
	sub(/\).*/, "", when)
	# An entry not released yet is dated by the build (SOURCE_DATE_EPOCH
	# where it is set).
	cmd = "date -u -R -d \"" when "\" 2>/dev/null"
	if ((cmd | getline date) <= 0) {
		close(cmd)
		cmd = "date -u -R" (ENVIRON["SOURCE_DATE_EPOCH"] == "" ? "" : \
			" -d @" ENVIRON["SOURCE_DATE_EPOCH"])
		cmd | getline date
	}
	close(cmd)
	if (entries++)
		print ""
	printf "partpeek (%s) unstable; urgency=medium\n\n", entries == 1 ? version : $2
	open = 1
	next
}
!open || /^$/ { next }
/^- / { sub(/^- /, "  * "); print; next }
/^  / { print "  " $0; next }
{ print "  * " $0 }
END { close_entry() }
' "$2" | gzip -9n >"$4"
