#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when they are missing.
set -euo pipefail
case ${1:-} in
  -h | --help) echo "usage: scripts/install-deps.sh   installs the missing Debian packages (as root, or with sudo)"; exit 0 ;;
  "") ;;
  *) echo "install-deps.sh: takes no arguments (-h for help)" >&2; exit 2 ;;
esac
packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libspeexdsp-dev
          openjdk-17-jdk-headless clang libclang-rt-14-dev sip-tester kamailio iproute2 util-linux python3
          baresip-core linphone-cli
          xdg-utils libglib2.0-bin
          xvfb libx11-6
          libasound2-dev multimon-ng sox espeak-ng
          libsystemd-dev rtkit polkitd dbus-daemon
          pulseaudio pulseaudio-utils libasound2-plugins
          pipewire pipewire-bin wireplumber)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# pulseaudio conflicts with pipewire-alsa: where PipeWire is the machine's sound server through ALSA,
# that stays so (apt would remove pipewire-alsa), and the PulseAudio test skips.
if installed pipewire-alsa && printf '%s\n' "${missing[@]}" | grep -qx pulseaudio; then
  echo "not installing pulseaudio: it would remove pipewire-alsa, this machine's ALSA sound"
  keep=()
  for p in "${missing[@]}"; do [ "$p" = pulseaudio ] || keep+=("$p"); done
  missing=("${keep[@]}")
fi
# PipeWire's ALSA plugin for the PipeWire tests. Its package (pipewire-alsa) conflicts with pulseaudio,
# which the tests need too, and would make PipeWire every program's ALSA default: where it is not
# installed, its two plugin files are taken from the package of the installed PipeWire's version into
# a folder ALSA does not search, which only a configuration that names them loads (KBR_PW_ALSA: another
# folder, for this script's test).
pw_alsa=${KBR_PW_ALSA:-/usr/local/lib/kbr/alsa-lib}
pw_plugin=0
what=${missing[*]}
if ! installed pipewire-alsa && { ! [ -f "$pw_alsa/version" ] ||
     [ "$(cat "$pw_alsa/version")" != "$(dpkg-query -W -f='${Version}' pipewire-bin 2>/dev/null)" ]; }; then
  pw_plugin=1
  what="$what${what:+ }(PipeWire's ALSA plugin into $pw_alsa)"
fi
if [ -n "$what" ]; then
  echo "installing: $what"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # apt's progress goes to a log that is shown only when a step fails.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  step() {
    if ! "$@" > "$log" 2>&1; then
      echo "install-deps.sh: failed: $*" >&2
      tail -n 40 "$log" >&2
      exit 1
    fi
  }
  step $sudo_cmd apt-get update -qq
  # The tests start PulseAudio servers of their own; the package would also make it every user's sound
  # server (its user units, enabled for all) and ALSA's default device wherever a user's server answers
  # (its hook in /etc/alsa/conf.d). A machine that did not have it keeps its sound as it was: the hook
  # is diverted before the package goes in and the user units are disabled after.
  pulse_hook=/etc/alsa/conf.d/99-pulse.conf
  fresh_pulseaudio=0
  if printf '%s\n' "${missing[@]}" | grep -qx pulseaudio; then
    fresh_pulseaudio=1
    dpkg-divert --list "$pulse_hook" | grep -q . ||
      step $sudo_cmd dpkg-divert --local --rename --divert "$pulse_hook.disabled" --add "$pulse_hook"
  fi
  # So are PipeWire's and WirePlumber's user units (enabled for all users by their packages).
  units=()
  for p in "${missing[@]}"; do
    case $p in
      pulseaudio) units+=(pulseaudio.service pulseaudio.socket) ;;
      pipewire) units+=(pipewire.service pipewire.socket) ;;
      wireplumber) units+=(wireplumber.service) ;;
    esac
  done
  if [ ${#missing[@]} -gt 0 ]; then
    step $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ ${#units[@]} -gt 0 ] && command -v systemctl > /dev/null; then
    step $sudo_cmd systemctl --global disable "${units[@]}"
  fi
  if [ "$pw_plugin" -eq 1 ]; then
    version=$(dpkg-query -W -f='${Version}' pipewire-bin)
    deb=$(mktemp -d)
    trap 'rm -rf "$log" "$deb"' EXIT
    step bash -c "cd '$deb' && apt-get download -q 'pipewire-alsa=$version' && dpkg-deb -x pipewire-alsa_*.deb root"
    step $sudo_cmd install -D -m 644 -t "$pw_alsa" "$deb"/root/usr/lib/*/alsa-lib/libasound_module_{pcm,ctl}_pipewire.so
    step $sudo_cmd sh -c "echo '$version' > '$pw_alsa/version'"
  fi
  echo "installed ${#missing[@]} packages"
fi
