#!/usr/bin/env bash
# What each make target sets up on a fresh machine, with the package tools replaced by recorders: a copy of the
# Makefile and scripts/ where nothing is installed yet (dpkg-query knows no package, no npm package is there),
# apt-get, npm, sudo, cmake, cpack and ctest that only write down what they are asked, and the steps after the
# set-up (run-app, test-env, package-test-root) replaced by recorders too.
#   - `make run`, `make build`, `make install` and `make package` ask for the compiler and the libraries and
#     never for a test tool (Chromium, weston, lintian, debootstrap, the WebKit driver, Xvfb, ImageMagick, gtest,
#     Google Benchmark, ...), and never make the package test's Debian root;
#   - `make test` asks for the test tools too, configures the build folder with the tests, and as root makes
#     the Debian root.
#   tests/packaging/bootstrap_sets.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-bootstrap-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

tree="$work/tree"
mkdir -p "$tree/web" "$work/bin"
cp "$src/Makefile" "$tree/"
cp -r "$src/scripts" "$tree/"
cp "$src/web/package.json" "$src/web/package-lock.json" "$tree/web/"
log="$work/log"
: >"$log"
recorder() { # recorder PATH NAME [EXTRA SHELL]: a program that writes "NAME args" to the log
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n%s\nexit 0\n' "$2" "$log" "${3:-}" >"$1"
  chmod +x "$1"
}
# The make of this test alone: no setting of an outer make (MAKEFLAGS) or of the environment reaches it.
unset MAKEFLAGS MAKELEVEL MFLAGS CMAKE_FLAGS QB_WERROR
for tool in apt-get cmake cpack ctest; do recorder "$work/bin/$tool" "$tool"; done
# npm ci makes the folder's node_modules (the set-up stamps it).
recorder "$work/bin/npm" npm 'echo "  in $(basename "$PWD")" >>"'"$log"'"; mkdir -p node_modules'
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/dpkg-query" "$work/bin/sudo"
for step in run-app test-env package-test-root; do recorder "$tree/scripts/$step" "$step"; done

# The test tools: none of them is needed to build, run, install or package.
test_tools=(chromium weston lintian debootstrap webkit2gtk-driver xvfb xauth imagemagick libgtest-dev libgmock-dev
  libbenchmark-dev xdotool pulseaudio pipewire sox clang desktop-file-utils appstream)
# What the build cannot do without.
build_tools=(build-essential cmake ninja-build libgtk-3-dev libwebkit2gtk-4.1-dev libpulse-dev librsvg2-bin dpkg-dev)

asked() { grep '^apt-get install' "$log" | tr ' ' '\n' | grep -vx -e apt-get -e install -e '-y' -e '--no-install-recommends' || true; }
has() { grep -qx -- "$1" <<<"$2"; }

for target in run build install package; do
  : >"$log"
  rm -rf "$tree/build" "$tree/web/node_modules"
  mkdir "$tree/build"
  (cd "$tree" && PATH="$work/bin:$PATH" make --no-print-directory "$target" BUILD_DIR=build JOBS=1 >"$work/out" 2>&1) \
    || { cat "$work/out" "$log" >&2; fail "make $target failed"; }
  packages=$(asked)
  for p in "${build_tools[@]}"; do has "$p" "$packages" || fail "make $target did not ask for $p"; done
  for p in "${test_tools[@]}"; do
    if has "$p" "$packages"; then fail "make $target asked for the test tool $p"; fi
  done
  if grep -q '^package-test-root' "$log"; then fail "make $target made the package test's Debian root"; fi
  if grep -q -- '-DQB_BUILD_TESTS=ON' "$log"; then fail "make $target configured the tests"; fi
  grep -qx '  in web' "$log" || fail "make $target did not install the page's npm packages"
  if [ "$target" = run ]; then grep -q '^run-app build' "$log" || fail "make run did not start the application"; fi
  echo "make $target: $(wc -w <<<"$packages") packages asked for, no test tool, no Debian root"
done

: >"$log"
rm -rf "$tree/build" "$tree/web/node_modules"
mkdir "$tree/build"
(cd "$tree" && PATH="$work/bin:$PATH" make --no-print-directory test BUILD_DIR=build JOBS=1 >"$work/out" 2>&1) \
  || { cat "$work/out" "$log" >&2; fail "make test failed"; }
packages=$(asked)
for p in "${build_tools[@]}" "${test_tools[@]}"; do has "$p" "$packages" || fail "make test did not ask for $p"; done
grep -q -- '-DQB_BUILD_TESTS=ON' "$log" || fail "make test did not configure the tests"
grep -q '^test-env ctest' "$log" || fail "make test did not run the tests"
if [ "$(id -u)" = 0 ]; then
  grep -q '^package-test-root' "$log" || fail "make test (as root) did not make the package test's Debian root"
fi
echo "make test: $(wc -w <<<"$packages") packages asked for, the test tools among them"
