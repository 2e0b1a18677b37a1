#!/usr/bin/env bash
# Two build folders side by side, as a packager makes them beside the test build:
#   1. `make configure` of a new folder, then again with other CMAKE_FLAGS: the folder holds the second ones
#      (a setting given the first time and not the second keeps its value, as in CMake's cache); the same flags
#      once more do not configure it again, and no flags leave it as it is;
#   2. the page of that folder (a release-like build: another API address) is built into that folder, and the
#      page of the build under test (the one its executable embeds and its end-to-end tests compare against) is
#      left byte for byte as it was.
#   tests/packaging/build_folders.sh SOURCE_DIR BUILD_DIR (the build under test)
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-build-folders.XXXXXX")
trap 'rm -rf "$work"' EXIT
other="$work/build-release"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$other/CMakeCache.txt"; }
# The make of this test alone: no setting of an outer make (MAKEFLAGS) or of the environment reaches it.
configure() { env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u CMAKE_FLAGS -u QB_WERROR make --no-print-directory -C "$src" configure BUILD_DIR="$other" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "make configure $*"; }; }

# 1. CMAKE_FLAGS applied to a folder already configured.
configure CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DQB_API_URL=https://first.example.org/api -DQB_SERVICE_DOMAIN=first.example.org"
[ "$(cached QB_API_URL)" = https://first.example.org/api ] || fail "first configuration: QB_API_URL=$(cached QB_API_URL)"
configure CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DQB_API_URL=https://second.example.org/api -DQB_TEST_BUILD=OFF"
grep -q 'CMAKE_FLAGS changed' "$work/out" || { cat "$work/out" >&2; fail "new CMAKE_FLAGS did not configure the folder again"; }
for setting in QB_API_URL=https://second.example.org/api QB_TEST_BUILD=OFF CMAKE_BUILD_TYPE=Release \
  QB_SERVICE_DOMAIN=first.example.org; do
  [ "$(cached "${setting%%=*}")" = "${setting#*=}" ] || fail "after the second CMAKE_FLAGS: ${setting%%=*}=$(cached "${setting%%=*}"), not ${setting#*=}"
done
grep -q 'https://second.example.org/api' "$other/generated/build_settings.hpp" || fail "the generated settings kept the first API address"
configure CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DQB_API_URL=https://second.example.org/api -DQB_TEST_BUILD=OFF"
[ ! -s "$work/out" ] || { cat "$work/out" >&2; fail "the same CMAKE_FLAGS configured the folder again"; }
configure
[ ! -s "$work/out" ] || { cat "$work/out" >&2; fail "no CMAKE_FLAGS configured the folder again"; }
echo "CMAKE_FLAGS: the second ones applied; the same ones or none leave the folder as it is"

# 2. Each folder its own page.
page="$build/web/dist"
[ -f "$page/index.html" ] || fail "the build under test has no page in $page"
digest() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(digest "$page")
cmake --build "$other" --target web_build >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "the second folder's page did not build"; }
[ -f "$other/web/dist/index.html" ] || fail "the second folder's page is not in that folder"
grep -rqF 'second.example.org' "$other/web/dist" || fail "the second folder's page does not carry its own API address"
if grep -rqF 'second.example.org' "$page"; then fail "the second folder's settings reached the page under test"; fi
[ "$(digest "$page")" = "$before" ] || fail "building the second folder's page changed the page under test"
echo "page: built in its own folder; the page under test unchanged ($(wc -l <<<"$before") files)"
