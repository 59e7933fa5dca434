#!/usr/bin/env bash
# Runs the workstation end-to-end test inside the IPP printer fixture (network and mount namespaces of
# its own, loopback up, ippeveprinter "VT Label" with its private D-Bus and avahi) beside a private
# PostgreSQL cluster that lives and ends inside the same namespaces.
#   e2e-fixture.sh COMMAND [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "workstation end-to-end fixture: needs root (network and mount namespaces)" >&2
  exec "$@"
fi
if [ "${VT_IPP_FIXTURE_INSIDE:-}" != 1 ]; then
  exec "$root/devices/devicetest/ipp-fixture.sh" "$0" "$@"
fi

pgdir="$(mktemp -d /tmp/vt-e2e-pg.XXXXXX)"
chmod 0755 "$pgdir"
cleanup() {
  "$root/scripts/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
"$root/scripts/pg-cluster" start "$pgdir" >/dev/null
set -a
# shellcheck disable=SC1091
. "$pgdir/connection.env"
set +a
# The roles and database the store tests expect, named as the caller's environment names them.
rand() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
export VT_PG_OWNER="${VT_PG_OWNER:-veltrano_owner}" VT_PG_OWNER_PASSWORD="${VT_PG_OWNER_PASSWORD:-$(rand)}"
export VT_PG_APP="${VT_PG_APP:-veltrano_app}" VT_PG_APP_PASSWORD="${VT_PG_APP_PASSWORD:-$(rand)}"
export VT_PG_DATABASE="${VT_PG_DATABASE:-veltrano_test}"
PGPASSWORD=$VT_PG_SUPERUSER_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h "$VT_PG_HOST" -p "$VT_PG_PORT" \
  -U "$VT_PG_SUPERUSER" -d postgres -v owner="$VT_PG_OWNER" -v ownerpw="$VT_PG_OWNER_PASSWORD" -v app="$VT_PG_APP" \
  -v apppw="$VT_PG_APP_PASSWORD" -v db="$VT_PG_DATABASE" <<'SQL'
CREATE ROLE :"owner" LOGIN NOINHERIT CREATEDB PASSWORD :'ownerpw';
CREATE ROLE :"app" LOGIN NOINHERIT PASSWORD :'apppw';
CREATE DATABASE :"db" OWNER :"owner";
SQL
"$@"
