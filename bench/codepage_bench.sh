#!/bin/sh
# Code-page detection of legacy ZIP names: for Chinese (simplified and
# traditional), Japanese, Korean and Western European file lists (photo,
# document and music folders of 20 or so names, and a short archive of one or
# two), each stored in its language's code page without the UTF-8 flag, lists
# every archive through the service and checks that its names come back as
# written; beside it uchardet is given the same names. Prints the table. Makes
# its archives under bench/work/codepages/ and a Release binary in build-release/.
#
#   bench/codepage_bench.sh
set -eu

REPO=$(cd "$(dirname "$0")/.." && pwd)
. "$REPO/bench/lib.sh"
WORK=$REPO/bench/work/codepages

run_in_private_network "$0" "$@"
build_release
rm -rf "$WORK"
mkdir -p "$WORK/content/bench"
/usr/bin/python3 "$REPO/bench/codepage_names.py" make "$WORK/content/bench"
start_service "$WORK"
/usr/bin/python3 "$REPO/bench/codepage_names.py" check "$WORK/content/bench"
