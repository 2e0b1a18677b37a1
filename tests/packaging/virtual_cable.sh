#!/usr/bin/env bash
# The README's permanent virtual cable, as a member's login starts it: the PipeWire drop-in and the PulseAudio
# default.pa, each copied from README.md into a private configuration folder of its own, read by a sound
# server started here (PipeWire with pipewire-pulse and WirePlumber on a private session bus; PulseAudio as a
# login starts it, reading ~/.config/pulse/default.pa). Each server then has the sink "virtual_cable" and its
# monitor "Monitor of virtual_cable", and a tone played into the cable is recorded from the monitor. Only the
# processes started here are stopped at the end; nothing is shared with scripts/test-env's sound server.
#   tests/packaging/virtual_cable.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-virtual-cable.XXXXXX")
chmod 700 "$work"
# Every process started here is listed in $work/pids as it starts (the last one is stopped first).
: >"$work/pids"
stop_all() {
  local pid list
  list=$(tac "$work/pids")
  for pid in $list; do kill "$pid" 2>/dev/null || true; done
  for pid in $list; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  : >"$work/pids"
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The code block that follows the first README line naming $1 (without the indentation of its list item).
recipe() {
  awk -v name="$1" '
    found && /^ *```/ { if (inside) exit; inside = 1; match($0, /^ */); indent = RLENGTH; next }
    inside { print substr($0, indent + 1) }
    !found && index($0, name) { found = 1 }' "$src/README.md"
}
# Waits (bounded) until COMMAND succeeds.
until_ok() {
  local what=$1; shift
  for _ in $(seq 1 400); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  fail "$what"
}
tone="$work/tone.wav"
sox -q -n -r 48000 -c 2 -b 16 "$tone" synth 2 sine 1000 vol 0.5

# The server on PULSE_SERVER has the cable and its monitor, and what is played into the cable is on the monitor.
check_cable() {
  local server=$1 sinks sources rec
  until_ok "$server: no sink virtual_cable" sh -c 'pactl list short sinks | grep -q "[[:space:]]virtual_cable[[:space:]]"'
  sinks=$(pactl list sinks)
  grep -q 'Description: virtual_cable$' <<<"$sinks" || fail "$server: the sink is not described as virtual_cable"
  sources=$(pactl list sources)
  grep -q 'Description: Monitor of virtual_cable$' <<<"$sources" || fail "$server: no source \"Monitor of virtual_cable\""
  rec="$work/$server.raw"
  parec -d virtual_cable.monitor --latency-msec=50 --format=s16le --rate=48000 --channels=2 >"$rec" &
  local parec_pid=$!
  echo "$parec_pid" >>"$work/pids"
  paplay -d virtual_cable "$tone" || fail "$server: paplay into the cable failed"
  # The recording may lag behind the playing: wait for it to hold about a second (bounded), then stop it.
  for _ in $(seq 1 200); do [ "$(stat -c %s "$rec")" -ge 192000 ] && break; sleep 0.05; done
  kill "$parec_pid"; wait "$parec_pid" 2>/dev/null || true
  local peak
  peak=$(sox -t raw -r 48000 -c 2 -e signed -b 16 "$rec" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
  awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.4 && p < 0.6) }' || fail "$server: the monitor did not carry the tone (peak ${peak:-none})"
  echo "$server: sink virtual_cable and \"Monitor of virtual_cable\"; the tone came back at peak $peak"
}

# PipeWire: the drop-in in the member's pipewire.conf.d.
dropin=$(recipe 'pipewire.conf.d/virtual-cable.conf')
[ -n "$dropin" ] || fail "README.md gives no PipeWire drop-in"
home="$work/pipewire-home"
mkdir -p "$home/.config/pipewire/pipewire.conf.d" "$home/.config/pipewire/pipewire-pulse.conf.d" "$work/pw-run"
chmod 700 "$work/pw-run"
printf '%s\n' "$dropin" >"$home/.config/pipewire/pipewire.conf.d/virtual-cable.conf"
# (Only the PulseAudio server's socket is moved, into this test's own folder.)
printf 'pulse.properties = { server.address = [ "unix:%s/pw-run/native" ] }\n' "$work" \
  >"$home/.config/pipewire/pipewire-pulse.conf.d/test-socket.conf"
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/pw-run" PIPEWIRE_RUNTIME_DIR="$work/pw-run"
  export PULSE_SERVER="unix:$work/pw-run/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/pw-run/bus"
  unset PIPEWIRE_REMOTE PULSE_RUNTIME_PATH
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$work/dbus.log" 2>&1 &
  echo $! >>"$work/pids"
  until_ok "no session bus" test -S "$work/pw-run/bus"
  pipewire >"$work/pipewire.log" 2>&1 &
  echo $! >>"$work/pids"
  until_ok "PipeWire did not start" test -S "$work/pw-run/pipewire-0"
  wireplumber >"$work/wireplumber.log" 2>&1 &
  echo $! >>"$work/pids"
  pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  echo $! >>"$work/pids"
  until_ok "pipewire-pulse did not start" pactl info
  check_cable PipeWire
) || { tail -n 5 "$work"/pipewire*.log "$work/wireplumber.log" >&2; exit 1; }
stop_all

# PulseAudio: the member's ~/.config/pulse/default.pa, which PulseAudio reads instead of the system's.
defaultpa=$(recipe '~/.config/pulse/default.pa')
[ -n "$defaultpa" ] || fail "README.md gives no PulseAudio default.pa"
grep -q '^\.include /etc/pulse/default\.pa$' <<<"$defaultpa" || fail "the README's default.pa does not include the system's"
home="$work/pulse-home"
mkdir -p "$home/.config/pulse" "$work/pa-run"
chmod 700 "$work/pa-run"
printf '%s\n' "$defaultpa" >"$home/.config/pulse/default.pa"
(
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/pa-run"
  export PULSE_SERVER="unix:$work/pa-run/pulse/native"
  unset PULSE_RUNTIME_PATH PULSE_STATE_PATH DBUS_SESSION_BUS_ADDRESS
  pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no >"$work/pulseaudio.log" 2>&1 &
  echo $! >>"$work/pids"
  until_ok "PulseAudio did not start" pactl info
  check_cable PulseAudio
) || { tail -n 5 "$work/pulseaudio.log" >&2; exit 1; }
