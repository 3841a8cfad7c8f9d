#!/usr/bin/env bash
# Starts and stops the database servers of strovia's routes on loopback, in
# a state folder of their own:
#   servers.sh start STATE BUILD   MariaDB, PostgreSQL, the MongoDB-wire and
#                                  CQL test servers (from BUILD), seeded; their
#                                  settings go to STATE/servers.env
#   servers.sh stop STATE          stops them and removes STATE
# The servers' own files live in a folder of their own under /tmp, since the
# mysql and postgres users may not be able to reach STATE (a checkout inside a
# private folder); STATE/data-root names it.
set -Eeuo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cmd="${1:-}"
state="${2:-}"
[ -n "$cmd" ] && [ -n "$state" ] || { echo "usage: $0 start STATE BUILD | stop STATE" >&2; exit 2; }

pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits, at most $2 tries 0.1 s apart, for the command $1 to succeed.
wait_until() {
  local tries="$2"
  until eval "$1" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "servers.sh: gave up waiting for: $1" >&2; return 1; }
    sleep 0.1
  done
}

random_secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

start_mariadb() {
  local dir="$data/mysql" port="$1" password="$2"
  mkdir -p "$dir/data"
  chmod 700 "$dir/data"
  chown -R mysql:mysql "$dir"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1
  mariadbd --no-defaults --user=mysql --datadir="$dir/data" --bind-address=127.0.0.1 --port="$port" \
    --socket="$dir/mysql.sock" --pid-file="$dir/mariadbd.pid" --skip-name-resolve >"$dir/server.log" 2>&1 &
  echo $! >"$state/mariadbd.pid"
  wait_until "mariadb --no-defaults -uroot --socket='$dir/mysql.sock' -e 'SELECT 1'" 300
  mariadb --no-defaults -uroot --socket="$dir/mysql.sock" <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$password';
CREATE OR REPLACE USER 'root'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE testdb;
CREATE TABLE testdb.pet (name VARCHAR(20), owner VARCHAR(20), species VARCHAR(20), sex CHAR(1), birth DATE);
INSERT INTO testdb.pet VALUES ('Fluffy','Harold','cat','f','1993-02-04'), ('Claws','Gwen','cat','m','1994-03-17'),
  ('Buffy','Harold','dog','f','1989-05-13');
SQL
}

start_postgres() {
  local dir="$data/pg" port="$1" password="$2"
  mkdir -p "$dir"
  (umask 077; printf '%s\n' "$password" >"$dir/pwfile")
  chown -R postgres:postgres "$dir"
  runuser -u postgres -- "$pg_bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1
  rm -f "$dir/pwfile"
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1" start >/dev/null
  local psql=(runuser -u postgres -- "$pg_bin/psql" -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U postgres)
  "${psql[@]}" -d postgres <<SQL
CREATE DATABASE movies;
CREATE TABLE student (rollno BIGINT PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO student VALUES (1, 'Ada'), (2, 'Brin');
SQL
  "${psql[@]}" -d movies <<SQL
CREATE TABLE movies (id INT PRIMARY KEY, movieid TEXT NOT NULL, moviename TEXT NOT NULL);
INSERT INTO movies VALUES (1, 'm1', 'The Lantern Road'), (2, 'm2', 'Quiet Harbour');
SQL
}

start_test_server() {
  local kind="$1" build="$2"
  "$build/tests/strovia_test_server" "$kind" "$state/$kind.port" >"$state/$kind.log" 2>&1 &
  echo $! >"$state/$kind.pid"
  wait_until "test -s '$state/$kind.port'" 100
}

# What the servers said, for a start that failed.
show_logs() {
  local f
  for f in "${data:-/nonexistent}"/*/*.log "$state"/*.log; do
    [ -s "$f" ] || continue
    echo "servers.sh: errors and last lines of $f:" >&2
    { grep -i -m 10 -E "error|fatal|denied" "$f" || true; tail -n 10 "$f"; } >&2
  done
}

start() {
  local build="${1:?build folder}"
  build="$(cd "$build" && pwd)"
  mkdir -p "$state"
  chmod 755 "$state"
  state="$(cd "$state" && pwd)"
  trap 'show_logs; stop; exit 1' ERR
  data="$(mktemp -d /tmp/strovia-servers.XXXXXX)"
  chmod 755 "$data"
  echo "$data" >"$state/data-root"
  local mysql_port pg_port mysql_password pg_password
  mysql_port="$(free_port)"
  pg_port="$(free_port)"
  mysql_password="$(random_secret)"
  pg_password="$(random_secret)"
  start_mariadb "$mysql_port" "$mysql_password"
  start_postgres "$pg_port" "$pg_password"
  start_test_server mongo "$build"
  start_test_server cql "$build"
  umask 077
  cat >"$state/servers.env" <<ENV
MYSQL_HOST=127.0.0.1
MYSQL_PORT=$mysql_port
MYSQL_USER=root
MYSQL_PASSWORD=$mysql_password
POSTGRES_HOST=127.0.0.1
POSTGRES_PORT=$pg_port
POSTGRES_FALLBACK_PASSWORD=$pg_password
PG_SOCKET_DIR=$data/pg
MONGO_HOST=127.0.0.1
MONGO_PORT=$(cat "$state/mongo.port")
CASSANDRA_HOST=127.0.0.1
CASSANDRA_PORT=$(cat "$state/cql.port")
ENV
}

stop_pid_file() {
  local file="$1"
  [ -s "$file" ] || return 0
  local pid
  pid="$(cat "$file")"
  kill "$pid" 2>/dev/null || return 0
  wait_until "! kill -0 $pid" 300 || kill -9 "$pid" 2>/dev/null || true
}

stop() {
  [ -d "$state" ] || return 0
  local data=""
  [ -s "$state/data-root" ] && data="$(cat "$state/data-root")"
  if [ -n "$data" ] && [ -f "$data/pg/data/postmaster.pid" ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$data/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  stop_pid_file "$state/mariadbd.pid"
  stop_pid_file "$state/mongo.pid"
  stop_pid_file "$state/cql.pid"
  case "$data" in /tmp/strovia-servers.*) rm -rf "$data" ;; esac
  rm -rf "$state"
}

case "$cmd" in
  start) start "${3:-}" ;;
  stop) stop ;;
  *) echo "usage: $0 start STATE BUILD | stop STATE" >&2; exit 2 ;;
esac
