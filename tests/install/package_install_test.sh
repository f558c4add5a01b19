#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: scripts/package builds it, apt installs it into a root
# made with debootstrap (minbase), pulling its libraries from the archive; then the bootstrap
# node starts from there (server --port 0 on loopback) and prints its "Listening on" line. Also:
# the unit's user exists, the unit is installed and not enabled.
# Root only (debootstrap, chroot); exits 77 (skipped) without root or the tools.
# The fresh root is made once per build tree and kept as build/install-check/bookworm-minbase.tar.
# Usage: package_install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
if ((EUID != 0)); then
  echo "skipped: installing into a fresh Debian root needs root (debootstrap, chroot)"
  exit 77
fi
for tool in debootstrap dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup --tests installs it)"
    exit 77
  fi
done

work=$build_dir/install-check
mkdir -p "$work"
root=$(mktemp -d "$work/root.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

VARNEL_BUILD_DIR=$build_dir "$source_dir/scripts/package" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; exit 1; }
deb=$(ls "$build_dir"/varnel_*.deb)
echo "built $(basename "$deb")"

base=$work/bookworm-minbase.tar
if [[ ! -f $base ]]; then
  mirror=${VARNEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  fresh=$(mktemp -d "$work/debootstrap.XXXXXX")
  echo "debootstrap --variant=minbase bookworm from $mirror (once per build tree)"
  if ! debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log"
    rm -rf "$fresh"
    exit 1
  fi
  tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$fresh"
fi
tar -C "$root" -xf "$base"
chmod 755 "$root"  # as a root directory is (the tar holds debootstrap's scratch directory's mode)
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
if ! in_root sh -c "apt-get update && apt-get install -y --no-install-recommends /tmp/$(basename "$deb")" \
  >"$work/apt.log" 2>&1; then
  tail -30 "$work/apt.log"
  exit 1
fi
echo "installed: $(in_root dpkg-query -W -f='${Package} ${Version}, depends: ${Depends}' varnel)"

in_root getent passwd varnel | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
  { echo "the package made no system user varnel"; exit 1; }
[[ -f $root/usr/lib/systemd/system/varnel-bootstrap.service ]] ||
  { echo "no unit /usr/lib/systemd/system/varnel-bootstrap.service"; exit 1; }
if compgen -G "$root/etc/systemd/system/*/varnel-bootstrap.service" >/dev/null; then
  echo "installing enabled the unit"
  exit 1
fi

# The node as the unit runs it, but on loopback and a port of the system's choice.
chroot --userspec=varnel:varnel "$root" /usr/bin/server --listen-addr 127.0.0.1 --port 0 \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  if line=$(grep -m1 '^\[SERVER\] Listening on /ip4/127.0.0.1/udp/[1-9][0-9]*/quic-v1$' "$work/server.out"); then
    echo "$line"
    exit 0
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
echo "no \"Listening on\" line from the installed server:"
cat "$work/server.out"
exit 1
