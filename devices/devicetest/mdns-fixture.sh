#!/usr/bin/env bash
# Runs a command in network namespace b beside an avahi-daemon in namespace a that announces
# "VT Label" (_ipp._tcp port 631) over a veth pair: 169.254.10.1/16 on va, 169.254.10.2/16 on vb.
# Namespace a gets a private D-Bus system bus and its own /run mounts, so no host daemon is touched.
# Everything started here is killed by process id and both namespaces are deleted at the end.
#   mdns-fixture.sh COMMAND [ARGS...]      (exports VT_MDNS_FIXTURE=1 to the command)
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

if [ "${1:-}" = --announce ]; then
  # Inside namespace a, in a mount namespace of its own: the bus, avahi and the announcement.
  dir="$2"
  pids=()
  stop() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  }
  trap stop EXIT
  trap 'exit 0' TERM INT
  # shellcheck source=private-avahi.sh
  . "$(dirname "$0")/private-avahi.sh"
  start_private_avahi "$dir" "use-ipv6=yes" "allow-interfaces=va"
  avahi-publish-service "VT Label" _ipp._tcp 631 ty=VT-Label rp=ipp/print \
    UUID=0b1f6c2e-1111-4222-8333-944455556666 pdl=application/pdf >"$dir/publish.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if timeout 5 avahi-browse -rtp _ipp._tcp 2>/dev/null | grep -q '^=;[^;]*;IPv4;VT.032Label;'; then
      touch "$dir/ready"
      break
    fi
    sleep 0.1
  done
  [ -e "$dir/ready" ] || { cat "$dir/avahi.log" "$dir/publish.log" >&2; exit 1; }
  wait "${pids[-1]}"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "mDNS fixture: needs root (network namespaces)" >&2
  exec "$@"
fi
for tool in avahi-daemon:avahi-daemon avahi-publish-service:avahi-utils avahi-browse:avahi-utils \
            dbus-daemon:dbus ip:iproute2 unshare:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "mDNS fixture: ${tool%%:*} is missing (Debian package ${tool##*:})" >&2
    exit 1
  fi
done

a="vt-mdns-a-$$"
b="vt-mdns-b-$$"
dir="$(mktemp -d /tmp/vt-mdns.XXXXXX)"
announcer=""
cleanup() {
  if [ -n "$announcer" ]; then
    kill "$announcer" 2>/dev/null || true
    wait "$announcer" 2>/dev/null || true
  fi
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$a"
ip netns add "$b"
ip -n "$a" link add va type veth peer name vb netns "$b"
ip -n "$a" addr add 169.254.10.1/16 dev va
ip -n "$b" addr add 169.254.10.2/16 dev vb
ip -n "$a" link set lo up
ip -n "$b" link set lo up
ip -n "$a" link set va up
ip -n "$b" link set vb up

ip netns exec "$a" unshare --mount --propagation private -- "$0" --announce "$dir" &
announcer="$!"
for _ in $(seq 1 120); do
  [ -e "$dir/ready" ] && break
  if ! kill -0 "$announcer" 2>/dev/null; then
    echo "mDNS fixture: the announcement did not come up" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -e "$dir/ready" ]; then
  echo "mDNS fixture: avahi-browse did not see the service within 10 s" >&2
  exit 1
fi

status=0
VT_MDNS_FIXTURE=1 ip netns exec "$b" "$@" || status=$?
exit "$status"
