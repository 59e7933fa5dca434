#!/usr/bin/env bash
# Runs a command beside a real IPP printer: ippeveprinter "VT Label" on localhost:PORT inside network and
# mount namespaces of their own, with a private D-Bus system bus and avahi-daemon (ippeveprinter needs
# DNS-SD), so that no host daemon is touched. Everything started here ends with the namespaces.
#   ipp-fixture.sh COMMAND [ARGS...]      (exports VT_IPP_PRINTER=localhost:PORT to the command)
set -euo pipefail

port="${VT_IPP_PORT:-8631}"

if [ "${VT_IPP_FIXTURE_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ippeveprinter fixture: needs root (network and mount namespaces)" >&2
    exec "$@"
  fi
  for tool in ippeveprinter:cups-ipp-utils ipptool:cups-ipp-utils avahi-daemon:avahi-daemon \
              dbus-daemon:dbus ip:iproute2 unshare:util-linux; do
    if ! command -v "${tool%%:*}" >/dev/null 2>&1 && [ ! -x "/usr/sbin/${tool%%:*}" ]; then
      echo "ippeveprinter fixture: ${tool%%:*} is missing (Debian package ${tool##*:})" >&2
      exit 1
    fi
  done
  export VT_IPP_FIXTURE_INSIDE=1
  exec unshare --net --mount --propagation private -- "$0" "$@"
fi

export PATH="$PATH:/usr/sbin:/sbin"
dir="$(mktemp -d /tmp/vt-ipp.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  umount /run/avahi-daemon 2>/dev/null || true
  umount /run/dbus 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# shellcheck source=private-avahi.sh
. "$(dirname "$0")/private-avahi.sh"
start_private_avahi "$dir" "use-ipv6=no"

ippeveprinter -n localhost -p "$port" -k -f application/pdf,image/pwg-raster -d "$dir/spool" "VT Label" >"$dir/ippeveprinter.log" 2>&1 &
pids+=("$!")
mkdir -p "$dir/spool"

for _ in $(seq 1 200); do
  if ipptool -q "ipp://localhost:$port/ipp/print" get-printer-attributes.test 2>/dev/null; then break; fi
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    echo "ippeveprinter fixture: ippeveprinter ended:" >&2
    cat "$dir/ippeveprinter.log" "$dir/avahi.log" >&2
    exit 1
  fi
  sleep 0.05
done

export VT_IPP_PRINTER="localhost:$port"
export VT_IPP_SPOOL="$dir/spool"
"$@"
