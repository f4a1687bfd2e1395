#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them with apt from the files,
# runs what they installed (the program's window under Xvfb, the service with its unit's command
# line pairing two clients), removes them and checks that nothing of them is left.
#
#   tests/packaging/check_packages.sh [BUILD]    BUILD: the test build with pairing_peer (build)
#
# Needs root: it installs and removes packages on this machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=$(realpath "${1:-build}")
packages=(quelto-remote quelto-pairing)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "$p is already installed here; this check installs and removes it, so it does not run" >&2
    exit 1
  fi
done

echo "== packages"
scripts/package
remote_deb=$(ls dist/quelto-remote_*.deb)
pairing_deb=$(ls dist/quelto-pairing_*.deb)
version=$(sed -n 's/^project(Quelto VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for deb in "$remote_deb" "$pairing_deb"; do
  [[ $(dpkg-deb -f "$deb" Version) == "$version-1" ]] || { echo "$deb: version is not $version-1" >&2; exit 1; }
  dpkg-deb -f "$deb" Package Version Depends Recommends
done

echo "== lintian"
# Warnings kept on purpose are overridden in the packages, each with its reason.
lintian --fail-on error,warning "$remote_deb" "$pairing_deb"

work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null || true
  for p in "${packages[@]}"; do
    if installed "$p"; then DEBIAN_FRONTEND=noninteractive apt-get purge -y "$p" >/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "./$remote_deb" "./$pairing_deb"
dpkg -L "${packages[@]}" | sort -u > "$work/files"
# Every installed binary and library finds every library it links (the dependency list that
# dpkg-shlibdeps computed is complete for what the package itself holds).
while read -r path; do
  if [[ -f $path && ! -L $path ]] && file -b "$path" | grep -q '^ELF'; then
    if ldd "$path" | grep -q 'not found'; then
      echo "$path: a library is missing" >&2; ldd "$path" >&2; exit 1
    fi
  fi
done < "$work/files"
test -x /usr/bin/quelto-remote && test -x /usr/bin/quelto-p2p && test -x /usr/bin/quelto-pairing
test "$(stat -c %a /etc/quelto-pairing/host-keys)" = 600
test "$(stat -c %a /etc/quelto-pairing/cluster-key)" = 600
# The units as systemd reads them (the manual page they name is installed), and hardened: an
# exposure of at most 2.0 of 10 by systemd's own measure.
for unit in quelto-pairing.service quelto-pairing@.service; do
  out=$(systemd-analyze verify "/lib/systemd/system/$unit" 2>&1)
  [[ -z $out ]] || { echo "$out" >&2; exit 1; }
done
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/quelto-pairing.service | tail -1

echo "== the installed program"
(cd tests/system && QUELTO_BIN=/usr/bin QUELTO_STUN_URL= QUELTO_RELAY_URL= /usr/bin/python3 -m unittest -v \
   test_program.ProgramWindow.test_window_size_menus_and_ctrl_w test_program.ProgramWindow.test_edit_menu_and_context_menus_act_on_the_field)

echo "== the installed service"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/credentials"
cp /etc/quelto-pairing/host-keys "$work/credentials/host-keys"
chmod -R a+rX "$work"
mapfile -t command < <(/usr/bin/python3 tests/packaging/unit_command.py /lib/systemd/system/quelto-pairing.service \
                        /etc/default/quelto-pairing "$work/credentials" "PORT=$port")
echo "${command[*]}"
[[ ${command[0]} == /usr/bin/quelto-pairing ]]
# As systemd's dynamic user would: no privileges at all.
setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs "${command[@]}" > "$work/service.out" &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/service.out" && break; sleep 0.1; done
grep -qx "listening $port" "$work/service.out"
via="http://127.0.0.1:$port"
# Two pairings: one that goes on peer to peer once paired, and one relayed by the service all
# the way (a copy of the client with no quelto-p2p beside it).
mkdir -p "$work/relay-only"
cp "$build/bin/pairing_peer" "$work/relay-only/"
for peer in "$build/bin/pairing_peer" "$work/relay-only/pairing_peer"; do
  code=$("$peer" code "$via")
  QUELTO_STUN_URL= "$peer" host "$via" "$code" /dev/null > "$work/host.out" &
  host_pid=$!
  for _ in $(seq 100); do grep -q registered "$work/host.out" && break; sleep 0.1; done
  QUELTO_STUN_URL= timeout 120 "$peer" guest "$via" "$code" /dev/null > "$work/guest.out"
  wait "$host_pid"
  cat "$work/host.out" "$work/guest.out"
  grep -q '^frames' "$work/guest.out"
  grep -q '^input click 5000 5000' "$work/host.out"
done
grep -qx 'route 加密中继' "$work/guest.out"
kill "$service_pid"; wait "$service_pid" || true; service_pid=

echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}"
left=0
while read -r path; do
  # Folders that other packages share (/usr/bin, /etc/default…) stay.
  if [[ -e $path && ! -d $path ]]; then echo "left behind: $path" >&2; left=1; fi
done < "$work/files"
for folder in /etc/quelto-pairing /usr/lib/x86_64-linux-gnu/quelto /usr/share/doc/quelto-remote /usr/share/doc/quelto-pairing; do
  if [[ -e $folder ]]; then echo "left behind: $folder" >&2; left=1; fi
done
((left == 0))
echo "packages ok"
