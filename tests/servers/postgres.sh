#!/usr/bin/env bash
# Private PostgreSQL cluster on loopback for the integration tests, beside (and never
# touching) any cluster of the system: data and socket under $POSTRIX_PG_DIR (default
# /tmp/postrix-pg), owned by the postgres OS user, listening on 127.0.0.1:55432 only
# ($POSTRIX_PG_PORT). TCP logins need a password (SCRAM); the superuser role "postrix"
# has the password "postrix-test" ($POSTRIX_PG_USER, $POSTRIX_PG_PASSWORD).
#
# Usage: postgres.sh start | stop [--force] | status
# "start" is idempotent and returns once the server accepts the role's login; "stop"
# stops and removes the cluster when no other run still holds it (see lease.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lease.sh"

base=${POSTRIX_PG_DIR:-/tmp/postrix-pg}
require_own_base "$base" postrix-
port=${POSTRIX_PG_PORT:-55432}
role=${POSTRIX_PG_USER:-postrix}
password=${POSTRIX_PG_PASSWORD:-postrix-test}
data=$base/data
lock=$base.lock

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
    [[ -x $d/pg_ctl ]] && { echo "$d"; return; }
  done
  echo "postgres.sh: no PostgreSQL server binaries under /usr/lib/postgresql" >&2
  exit 1
}
bin=$(pg_bin)

as_postgres() { runuser -u postgres -- "$@"; }

accepts_login() {
  PGPASSWORD=$password PGCONNECT_TIMEOUT=3 "$bin/psql" -h 127.0.0.1 -p "$port" -U "$role" \
    -d postgres -Atqc 'select 1' >/dev/null 2>&1
}

server_running() {
  [[ -f $data/postmaster.pid ]] && as_postgres "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1
}

start() {
  require_root
  exec 9>"$lock"
  flock 9
  if server_running && accepts_login; then
    lease_add "$base/leases"
    echo "postgres: already running in $base"
    return 0
  fi
  if server_running; then
    as_postgres "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$base"
  mkdir -p "$base"
  chown postgres:postgres "$base"
  chmod 0700 "$base"
  as_postgres "$bin/initdb" -D "$data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=peer --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1 \
    || { cat "$base/initdb.log" >&2; exit 1; }
  cat >> "$data/postgresql.conf" <<CF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$base'
fsync = off
synchronous_commit = off
full_page_writes = off
CF
  # The server must not inherit the lock descriptor, or it would hold the lock for life.
  as_postgres "$bin/pg_ctl" -D "$data" -l "$base/server.log" -w -t 60 start >/dev/null 9>&- \
    || { tail -n 30 "$base/server.log" >&2; exit 1; }
  as_postgres "$bin/psql" -h "$base" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -v role="$role" -v pw="$password" >/dev/null <<'SQL'
CREATE ROLE :"role" SUPERUSER LOGIN PASSWORD :'pw';
SQL
  accepts_login || { echo "postgres: role $role cannot log in" >&2; exit 1; }
  lease_add "$base/leases"
  echo "postgres: running in $base (127.0.0.1:$port, role $role)"
}

stop() {
  require_root
  exec 9>"$lock"
  flock 9
  if [[ ${1:-} != --force ]] && ! lease_release_last "$base/leases"; then
    echo "postgres: still in use by another run, left running"
    return 0
  fi
  if server_running; then
    as_postgres "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null 2>&1 \
      || as_postgres "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$base"
  echo "postgres: stopped"
}

status() {
  if server_running && accepts_login; then
    echo "postgres: running in $base (127.0.0.1:$port)"
  else
    echo "postgres: not running"
    return 3
  fi
}

case ${1:-} in
  start) start ;;
  stop) stop "${2:-}" ;;
  status) status ;;
  *) echo "usage: $0 start|stop [--force]|status" >&2; exit 2 ;;
esac
