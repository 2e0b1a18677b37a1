#!/usr/bin/env bash
# `make install` and `make package` as a member's machine sees them:
#   1. the install rules under a staging folder (DESTDIR and a prefix): executable, desktop entry, metainfo and
#      every icon size;
#   2. the Debian package installed with `apt install ./<package>.deb` into a throw-away Debian 12 root (made
#      once by scripts/package-test-root, which also keeps the dependencies' archives: no network here), the
#      installed program started there on this display until its window shows, then `apt remove` (and `apt purge`
#      when configuration files stay) leaving none of the package's files.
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
expected=(bin/quillbarrow "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml")
for size in 16 24 32 48 64 128 256 512; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for f in "${expected[@]}"; do [ -s "$work/stage/opt/qb/$f" ] || fail "make install did not install $f"; done
for size in 16 256 512; do
  got=$(identify -format '%wx%h' "$work/stage/opt/qb/share/icons/hicolor/${size}x${size}/apps/$id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
echo "install rules: ${#expected[@]} files in place"

# 2. The package.
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null) || fail "cpack failed"
deb=$(ls "$work"/out/*.deb)
dpkg-deb -f "$deb" Package Version Depends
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
echo "removed cleanly; ${#files[@]} files; $(( $(date +%s) - t0 )) s in all"
