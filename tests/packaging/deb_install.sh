#!/usr/bin/env bash
# `make install` and `make package` as a member's machine sees them:
#   1. the install rules under a staging folder (DESTDIR and a prefix): executable, desktop entry, metainfo,
#      the scalable icon and every size drawn from it, the manual page, the copyright file and the changelog;
#   2. the Debian package: lintian finds no error and no warning but those README.md justifies; the executable
#      is hardened (PIE, RELRO with immediate binding, stack protector, fortified functions, on x86 the shadow
#      stack mark of the control-flow protection); its desktop entry
#      and metainfo pass desktop-file-validate and `appstreamcli validate --pedantic`;
#   3. the package installed with `apt install ./<package>.deb` into a throw-away Debian 12 root (made once by
#      scripts/package-test-root, which also keeps the dependencies' archives: no network here); the installed
#      program answers --help and --version without a display, then is started there on this display until its
#      window shows and its first start has written the autostart entry (TryExec naming the installed
#      executable); then `apt remove` (and `apt purge` when configuration files stay) leaving none of the
#      package's files, and the autostart entry's TryExec naming a file that is gone (the session skips it).
# Runs in a mount namespace of its own, so the root's mounts go with it whatever happens.
#   tests/packaging/deb_install.sh BUILD_DIR IDENTIFIER
set -euo pipefail
build=$(cd "$1" && pwd)
id="$2"
root_tarball="${QB_PACKAGE_ROOT:-/var/cache/quillbarrow-test/bookworm-root.tar.gz}"
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root (chroot)"; exit 77; fi
if [ -z "${QB_IN_MOUNT_NS:-}" ]; then
  exec unshare -m --propagation private env QB_IN_MOUNT_NS=1 "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /var/tmp/qb-package-test.XXXXXX)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  for m in tmp/.X11-unix sys dev proc; do umount -R -l "$work/root/$m" 2>/dev/null || true; done
  # Never removes through a mount that is still there (the display's sockets, /dev).
  if grep -q " $work/" /proc/self/mounts; then
    echo "left $work: still mounted" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
t0=$(date +%s)

# 1. The install rules.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/qb >/dev/null
expected=(bin/quillbarrow "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$id.svg" share/doc/quillbarrow/copyright share/doc/quillbarrow/changelog.gz
  share/man/man1/quillbarrow.1.gz)
for size in 16 24 32 48 64 128 256 512; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for f in "${expected[@]}"; do [ -s "$work/stage/opt/qb/$f" ] || fail "make install did not install $f"; done
icons="$work/stage/opt/qb/share/icons/hicolor"
for size in 16 256 512; do
  got=$(identify -format '%wx%h' "$icons/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
  # Drawn from the scalable icon at that size, not scaled from a smaller picture.
  rsvg-convert --width="$size" --height="$size" --format=png --output="$work/drawn.png" "$icons/scalable/apps/$id.svg"
  diff=$(compare -metric AE "$icons/${size}x${size}/apps/$id.png" "$work/drawn.png" null: 2>&1 || true)
  [ "$diff" = 0 ] || fail "the ${size}x${size} icon is not the scalable icon drawn at that size ($diff pixels differ)"
done
echo "install rules: ${#expected[@]} files in place"

# 2. The package.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null) || fail "cpack failed"
deb=$(ls "$work"/out/*.deb)
dpkg-deb -f "$deb" Package Version Depends
[ -n "$(dpkg-deb -f "$deb" Description | tail -n +2)" ] || fail "the package has no long description"

# What a packager checks: lintian, with no error and no warning but the ones README.md explains (each named in
# tests/packaging/lintian-justified).
justified=$(grep -v -e '^#' -e '^$' "$(dirname "$0")/lintian-justified" | paste -sd, -)
lintian --fail-on error,warning ${justified:+--suppress-tags "$justified"} --display-info --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian"; }
echo "lintian: $(grep -c . "$work/lintian.log" || true) notes, none an error or an unexplained warning"
sed 's/^/  /' "$work/lintian.log"
dpkg-deb -x "$deb" "$work/deb"
exe="$work/deb/usr/bin/quillbarrow"
# (Read whole first: grep -q ending a pipe early would fail it under pipefail.)
header=$(readelf -hW "$exe"); segments=$(readelf -lW "$exe"); dynamic=$(readelf -dW "$exe")
symbols=$(readelf --dyn-syms -W "$exe"); notes=$(readelf -nW "$exe")
grep -q 'Type:.*DYN' <<<"$header" || fail "the executable is not position-independent"
grep -q GNU_RELRO <<<"$segments" || fail "the executable has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "the executable is not bound immediately (-z now)"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the executable has no stack protector"
grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "the executable uses no fortified functions"
hardening="PIE, RELRO, immediate binding, stack protector, fortified functions"
# On x86 the control-flow protection: the code compiled with it (functions begin with the ENDBR64 landing pad,
# thousands of them; a build without it has a handful, from the compiler's own start files) and the executable
# marked for the shadow stack (the property readelf lists among the "x86 feature" notes).
if grep -q 'Machine:.*X86-64' <<<"$header"; then
  pads=$(objdump -d -j .text "$exe" | grep -c 'endbr64' || true)
  [ "$pads" -ge 1000 ] || fail "the executable was not compiled with -fcf-protection ($pads ENDBR64)"
  grep -Eq 'x86 feature:.*SHSTK' <<<"$notes" || fail "the executable has no control-flow protection mark (no SHSTK property)"
  hardening+=", control-flow protection ($pads ENDBR64, $(grep -o 'x86 feature: [A-Z, ]*[A-Z]' <<<"$notes" | head -1))"
fi
echo "hardening: $hardening"
desktop-file-validate "$work/deb/usr/share/applications/$id.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --pedantic --no-net "$work/deb/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 \
  || { cat "$work/appstream.log" >&2; fail "the metainfo is not valid"; }
[ -f "$root_tarball" ] || fail "no Debian root at $root_tarball: run scripts/package-test-root (needs network once)"
r="$work/root"
mkdir -p "$r"
tar -C "$r" -xzf "$root_tarball"
echo "root unpacked after $(( $(date +%s) - t0 )) s"
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mkdir -p "$r/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"
cp "$deb" "$r/tmp/"
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# Only what the root already holds: no package list is fetched, and an archive missing from its cache fails.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o Acquire::http::Timeout=5 -o Acquire::Retries=0 "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 \
  || { tail -30 "$work/apt.log" >&2; fail "apt install ./$(basename "$deb") failed"; }
echo "installed after $(( $(date +%s) - t0 )) s"
mapfile -t files < <(in_root dpkg -L quillbarrow | while read -r p; do [ -d "$r$p" ] || echo "$p"; done)
for f in /usr/bin/quillbarrow "/usr/share/applications/$id.desktop" "/usr/share/metainfo/$id.metainfo.xml" \
  "/usr/share/icons/hicolor/512x512/apps/$id.png"; do
  printf '%s\n' "${files[@]}" | grep -qx "$f" || fail "the package does not hold $f"
done

# --help and --version answer without a display and start nothing.
for option in --help --version; do
  in_root /usr/bin/quillbarrow "$option" >"$work/$option.out" 2>&1 || { cat "$work/$option.out" >&2; fail "quillbarrow $option failed"; }
done
grep -q '^Utilisation : quillbarrow' "$work/--help.out" && grep -q -- '--hidden' "$work/--help.out" \
  || { cat "$work/--help.out" >&2; fail "quillbarrow --help does not print the usage"; }
if grep -q -- '--automation' "$work/--help.out" && ! grep -q '^#define QB_TEST_BUILD 1' "$build/generated/build_settings.hpp"; then
  fail "a release build's --help offers --automation"
fi
[ "$(cat "$work/--version.out")" = "QuillBarrow $(dpkg-deb -f "$deb" Version)" ] \
  || { cat "$work/--version.out" >&2; fail "quillbarrow --version does not print the package's version"; }
[ ! -e "$r/root/.local/share/$id" ] || fail "--help or --version made the data folder"
echo "--help and --version: $(head -1 "$work/--version.out")"

# The installed program starts and shows its window on this display.
[ -n "${DISPLAY:-}" ] || fail "no display (run inside scripts/test-env)"
mkdir -p "$r/tmp/run" && chmod 700 "$r/tmp/run"
chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DISPLAY="$DISPLAY" \
  XDG_RUNTIME_DIR=/tmp/run /usr/bin/quillbarrow >"$work/app.log" 2>&1 &
app_pid=$!
shown=""
for _ in $(seq 1 1200); do
  # The window of the program in the root (its process is a child of the chroot command).
  for p in $app_pid $(pgrep -P "$app_pid" || true); do
    shown=$(xdotool search --all --pid "$p" --onlyvisible --name QuillBarrow 2>/dev/null | head -1 || true)
    [ -n "$shown" ] && break 2
  done
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "the installed program ended"; }
  sleep 0.1
done
[ -n "$shown" ] || { cat "$work/app.log" >&2; fail "no window within two minutes"; }
echo "window $shown shown after $(( $(date +%s) - t0 )) s"
# The first start turns the autostart on (its default): the entry names the installed executable twice, in
# TryExec (so the session skips it once the program is removed) and in Exec.
autostart="$r/root/.config/autostart/$id.desktop"
for _ in $(seq 1 600); do [ -s "$autostart" ] && break; sleep 0.1; done
[ -s "$autostart" ] || { cat "$work/app.log" >&2; fail "no autostart entry after the first start"; }
grep -qx 'TryExec=/usr/bin/quillbarrow' "$autostart" || { cat "$autostart" >&2; fail "the autostart entry has no TryExec"; }
grep -qx 'Exec=/usr/bin/quillbarrow --hidden' "$autostart" || { cat "$autostart" >&2; fail "the autostart entry's Exec"; }
desktop-file-validate "$autostart" || fail "the autostart entry is not valid"
echo "autostart entry: $(grep '^TryExec=' "$autostart")"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

# Removed, then purged: none of the package's files is left.
apt_fail() { tail -20 "$work/apt.log" >&2; fail "$1"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quillbarrow >>"$work/apt.log" 2>&1 || apt_fail "apt remove failed"
# A package without configuration files is gone after `remove`; one that keeps some is purged.
state=$(in_root dpkg-query -W -f='${db:Status-Status}' quillbarrow 2>/dev/null || true)
if [ "$state" = config-files ]; then
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quillbarrow >>"$work/apt.log" 2>&1 || apt_fail "apt purge failed"
fi
left=()
for f in "${files[@]}"; do [ -e "$r$f" ] && left+=("$f"); done
[ "${#left[@]}" = 0 ] || fail "left after purge: ${left[*]}"
state=$(in_root dpkg-query -W -f='${db:Status-Status}' quillbarrow 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "dpkg still knows the package: $state"
# The member's autostart entry stays (it is not the package's), but the file its TryExec names is gone.
[ -s "$autostart" ] && [ ! -e "$r/usr/bin/quillbarrow" ] || fail "after removal: autostart entry or executable"
echo "removed cleanly; ${#files[@]} files; $(( $(date +%s) - t0 )) s in all"
