#!/usr/bin/env bash
# The package's version (cmake/PackageVersion.cmake) on a throwaway git repository: every commit
# gives a valid Debian version higher than the one before (dpkg --compare-versions), so that
# installing the newer package over the older upgrades it; a tag for a new base version starts
# above every build of the base before; a shallow clone, whose commit count is unknown, and a
# tree without git, fall back to the commit's or the sources' time: ordered among themselves,
# below every counted version of the same base, above the versions of the former 1.0 package.
#
# Usage: package_version_test.sh <PackageVersion.cmake>
set -euo pipefail

script=$(realpath "$1")

# shellcheck source=tests/lib.sh
source "$(dirname "$0")/lib.sh"
need_tool git
need_tool dpkg
scratch

# version_of <dir> [<base>]: the version that a build of the tree would get.
version_of() {
  cmake -DSOURCE_DIR="$1" -DBASE="${2:-1.0.0}" -P "$script" 2>&1
}
# commit <repo> <time>: a commit with a change, made at the given time (seconds since 1970).
commit() {
  mkdir -p "$1/src"
  echo "$2" >>"$1/src/file"
  git -C "$1" add src/file
  GIT_AUTHOR_DATE="@$2 +0000" GIT_COMMITTER_DATE="@$2 +0000" \
    git -C "$1" -c user.name=test -c user.email=test@example.org commit -q -m "at $2"
}
# ordered <lower> <higher> <what>: both valid Debian versions, the first below the second.
ordered() {
  local version
  for version in "$1" "$2"; do
    dpkg --validate-version "$version" 2>/dev/null || fail_later "$3: '$version' is no valid Debian version"
  done
  if dpkg --compare-versions "$1" lt "$2"; then
    echo "ok: $1 < $2 ($3)"
  else
    fail_later "$3: $1 is not below $2"
  fi
}

repo=$work/repo
git init -q "$repo"
commit "$repo" 1800000000
first=$(version_of "$repo")
[[ "$first" =~ ^1\.0\.0\+git1\.[0-9a-f]{8,}$ ]] || fail_later "the first commit's version: $first"
commit "$repo" 1800000100
second=$(version_of "$repo")
[[ "$second" == 1.0.0+git2.$(git -C "$repo" rev-parse --short=8 HEAD)* ]] ||
  fail_later "the second commit's version names neither its count nor its commit: $second"
# Ten commits on: the count compared as a number, not as text (10 after 9).
for time in $(seq 1800000200 100 1800001000); do commit "$repo" "$time"; done
eleventh=$(version_of "$repo")
# The same second as the commit before: the count still orders them.
commit "$repo" 1800001000
twelfth=$(version_of "$repo")

ordered 1.0 "$first" "the former package's version 1.0 before the first counted build"
ordered "$first" "$second" "two commits"
ordered "$second" "$eleventh" "the count as a number"
ordered "$eleventh" "$twelfth" "two commits in one second"

# A shallow clone (as a CI system may make it): the commit count is unknown, the commit time
# orders it; below the counted versions, above the former package.
git clone -q --depth 1 "file://$repo" "$work/shallow"
shallow=$(version_of "$work/shallow")
last_time=$(date -u -d @1800001000 +%Y%m%d.%H%M%S)
[ "$shallow" = "1.0.0~$last_time.g$(git -C "$repo" rev-parse --short=8 HEAD)" ] || fail_later "a shallow clone's version: $shallow"
ordered 1.0 "$shallow" "the former package before a shallow clone's build"
ordered "$shallow" "$first" "a shallow clone's build before the counted ones"

# A tree without git (an archive that git made: the files keep the commit's time), also when it
# lies inside another repository, whose history is not its own.
mkdir -p "$repo/exported" "$work/exported"
git -C "$repo" archive HEAD | tar -x --warning=no-timestamp -C "$work/exported"
git -C "$repo" archive HEAD~2 | tar -x --warning=no-timestamp -C "$repo/exported"
exported=$(version_of "$work/exported")
exported_inside=$(version_of "$repo/exported")
[ "$exported" = "1.0.0~$last_time" ] || fail_later "an exported tree's version: $exported"
ordered "$exported_inside" "$exported" "two exported trees, by their commits' time"
ordered "$exported" "$shallow" "an exported tree and a shallow clone of the same commit"
from_epoch=$(SOURCE_DATE_EPOCH=1900000000 version_of "$work/exported")
ordered "$exported" "$from_epoch" "SOURCE_DATE_EPOCH, when set, instead of the sources' time"

# A new base version, tagged where it begins: above every build of the base before.
commit "$repo" 1800002000
git -C "$repo" tag v1.1.0
tagged=$(version_of "$repo" 1.1.0)
[[ "$tagged" == 1.1.0+git0.* ]] || fail_later "the tagged commit's version: $tagged"
commit "$repo" 1800002100
after_tag=$(version_of "$repo" 1.1.0)
ordered "$twelfth" "$tagged" "the tag of a new base"
ordered "$tagged" "$after_tag" "a commit after the tag"

exit $status
