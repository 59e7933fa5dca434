# Sourced by the printer fixtures: inside a mount namespace of their own, a private D-Bus system bus and
# an avahi-daemon on private /run mounts, so that no host daemon is touched.
#   start_private_avahi DIR [SERVER-LINE...]   (extra lines for avahi's [server] section)
# Appends the process ids it starts to the caller's pids array and exports DBUS_SYSTEM_BUS_ADDRESS.
start_private_avahi() {
  local dir="$1"
  shift
  ip link set lo up
  mkdir -p /run/avahi-daemon /run/dbus
  mount -t tmpfs tmpfs /run/avahi-daemon
  mount -t tmpfs tmpfs /run/dbus
  dbus-daemon --system --fork --nopidfile --print-address=3 --print-pid=4 3>"$dir/dbus.address" 4>"$dir/dbus.pid" \
    2>"$dir/dbus.log"
  pids+=("$(head -1 "$dir/dbus.pid")")
  DBUS_SYSTEM_BUS_ADDRESS="$(head -1 "$dir/dbus.address")"
  export DBUS_SYSTEM_BUS_ADDRESS
  {
    echo "[server]"
    echo "use-ipv4=yes"
    printf '%s\n' "$@"
    echo "enable-dbus=yes"
    echo "[publish]"
    echo "publish-hinfo=no"
    echo "publish-workstation=no"
  } >"$dir/avahi-daemon.conf"
  avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$dir/avahi-daemon.conf" -D 2>"$dir/avahi.log"
  local avahi_pid=""
  for _ in $(seq 1 100); do
    avahi_pid="$(cat /run/avahi-daemon/pid 2>/dev/null || true)"
    [ -n "$avahi_pid" ] && break
    sleep 0.05
  done
  if [ -n "$avahi_pid" ]; then pids+=("$avahi_pid"); fi
}
