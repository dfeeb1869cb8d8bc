#!/usr/bin/env bash
# Follows the README's PostgreSQL set-up as written, both ways: "local" (a board on the
# database's computer, peer authentication over the Unix socket) and "remote" (a password over
# TLS checked against the team's CA), each against a fresh PostgreSQL 15 that this test starts
# in a temporary folder, and checks that the board then works on it.
#
# The README's marked blocks run as they stand (tests/docs/readme-blocks.py); what cannot run
# here as it stands is stood in for, and nothing else:
# - `sudo [-u USER] CMD` runs CMD as USER or root; without root, as the current user, with
#   PGUSER=USER (the name libpq would take) and install's -o/-g dropped (only root can give
#   files away);
# - `systemctl restart postgresql` restarts the test's PostgreSQL; `systemctl restart
#   tarnwick-board` starts the board as the shipped unit does (its Environment= and
#   ExecStart=, the options file, the drop-in's LoadCredential= as $CREDENTIALS_DIRECTORY,
#   an otherwise empty environment) as an unprivileged user;
# - `systemd-ask-password` answers what the operator would type; createuser, without a
#   terminal, reads it from standard input;
# - /etc is the test's own: /etc/postgresql/15/main is the cluster's data folder, set up as
#   Debian sets up a cluster (peer authentication on the socket) except that it listens on no
#   TCP address, has no `host` lines and has TLS off (as a cluster made without Debian's
#   self-signed "snakeoil" certificate has), so that the README's own lines are what let the
#   board in, over TLS;
# - example names: db.example.org is localhost (its certificate from a CA made here),
#   10.0.0.0/24 is 127.0.0.1/32, listen_addresses '*' is 127.0.0.1, the board's port 8787 and
#   PostgreSQL's 5432 are free ones, and the socket folder is the test's (PGHOST, PGPORT);
# - the service's user tarnwick-board is the unprivileged user the board runs as, mapped onto
#   that name in pg_ident.conf (and PGUSER, the name libpq would take from the system user),
#   since making a system user would change the machine.
# Usage: readme-postgres-test.sh README BOARD_BINARY UNIT_FILE OPTIONS_FILE
set -euo pipefail
readme=$(realpath "$1") board_bin=$(realpath "$2") unit=$(realpath "$3") options=$(realpath "$4")
here=$(dirname "$(realpath "$0")")
pg_bin=/usr/lib/postgresql/15/bin
password='Hors3-battery staple'

tmp=$(mktemp -d /tmp/tarnwick-readme-XXXXXX)
chmod 0755 "$tmp"
stop_board() {
  [ -f "$tmp/board.pid" ] || return 0
  local pid
  pid=$(cat "$tmp/board.pid")
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  rm -f "$tmp/board.pid"
}

cleanup() {
  set +e
  stop_board
  [ -d "$tmp/pg/data" ] && as_cluster "$pg_bin/pg_ctl" -D "$tmp/pg/data" -m immediate -w stop \
    >/dev/null 2>&1
  chmod -R u+w "$tmp" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Who plays the cluster's owner (postgres) and the service's user (tarnwick-board).
me=$(id -un)
if [ "$(id -u)" = 0 ]; then
  cluster_user=postgres board_user=nobody
else
  cluster_user=$me board_user=$me
fi
as_cluster() { if [ "$(id -u)" = 0 ]; then runuser -u "$cluster_user" -- "$@"; else "$@"; fi; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- the stand-ins, sharing one environment file
mkdir -p "$tmp/bin"
cat >"$tmp/env.sh" <<ENV
tmp=$(printf %q "$tmp") board_bin=$(printf %q "$board_bin") unit=$(printf %q "$unit")
pg_bin=$pg_bin cluster_user=$cluster_user board_user=$board_user
ENV
cat >"$tmp/bin/sudo" <<'SHIM'
#!/usr/bin/env bash
user=root
while [ $# -gt 0 ]; do
  case "$1" in
    -u) user=$2; shift 2 ;;
    -*) echo "sudo (test): unsupported option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ "$(id -u)" = 0 ]; then
  [ "$user" = root ] && exec "$@"
  exec runuser -u "$user" -- "$@"
fi
# As USER, libpq would take USER as its user name.
[ "$user" = root ] || export PGUSER=$user
if [ "$1" = install ]; then
  shift
  args=()
  while [ $# -gt 0 ]; do case "$1" in -o|-g) shift 2 ;; *) args+=("$1"); shift ;; esac; done
  exec install "${args[@]}"
fi
exec "$@"
SHIM
# What the operator types at its prompt. (Standard input is createuser's: it reads ahead.)
printf '%s\n' "$password" >"$tmp/typed-password"
cat >"$tmp/bin/systemd-ask-password" <<'SHIM'
#!/usr/bin/env bash
. "$(dirname "$0")/../env.sh"
cat "$tmp/typed-password"
SHIM
cat >"$tmp/bin/curl" <<'SHIM'
#!/usr/bin/env bash
. "$(dirname "$0")/../env.sh"
args=()
for arg in "$@"; do args+=("${arg//127.0.0.1:8787/127.0.0.1:$(cat "$tmp/board.port")}"); done
exec /usr/bin/curl "${args[@]}"
SHIM
cat >"$tmp/bin/systemctl" <<'SHIM'
#!/usr/bin/env bash
set -euo pipefail
. "$(dirname "$0")/../env.sh"
as() { local user=$1; shift; if [ "$(id -u)" = 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi; }
[ "$1" = restart ] || { echo "systemctl (test): unsupported: $*" >&2; exit 2; }
case "$2" in
  postgresql)
    as "$cluster_user" "$pg_bin/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/log" -w restart >/dev/null
    ;;
  tarnwick-board)
    if [ -f "$tmp/board.pid" ]; then
      kill "$(cat "$tmp/board.pid")" 2>/dev/null || true
      while kill -0 "$(cat "$tmp/board.pid")" 2>/dev/null; do sleep 0.1; done
      rm -f "$tmp/board.pid"
    fi
    declare -A vars
    for pair in $(sed -n 's/^Environment=//p' "$unit"); do vars[${pair%%=*}]=${pair#*=}; done
    # The options file, read as systemd reads an EnvironmentFile.
    while IFS= read -r line || [ -n "$line" ]; do
      case "$line" in '' | '#'* | ';'*) continue ;; esac
      value=${line#*=}
      if [[ $value == \"*\" || $value == \'*\' ]]; then value=${value:1:${#value}-2}; fi
      vars[${line%%=*}]=$value
    done <"$tmp/etc/default/tarnwick-board"
    vars[LISTEN]=127.0.0.1:0
    # ExecStart= as systemd expands it: ${NAME} is one argument, $NAME splits at spaces.
    argv=()
    for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
      case "$word" in
        '${'*'}') name=${word:2:${#word}-3}; argv+=("${vars[$name]-}") ;;
        '$'*) read -ra split <<<"${vars[${word:1}]-}"; argv+=("${split[@]}") ;;
        *) argv+=("$word") ;;
      esac
    done
    argv[0]=$board_bin
    # LoadCredential= of the drop-ins: copies only the service's user can read.
    creds=$tmp/run/credentials/tarnwick-board.service
    rm -rf "$creds"
    mkdir -p "$creds"
    for dropin in "$tmp"/etc/systemd/system/tarnwick-board.service.d/*.conf; do
      [ -f "$dropin" ] || continue
      while IFS= read -r spec; do
        install -m 0400 "${spec#*:}" "$creds/${spec%%:*}"
      done < <(sed -n 's/^LoadCredential=//p' "$dropin")
    done
    chmod 0500 "$creds"
    [ "$(id -u)" = 0 ] && chown -R "$board_user" "$creds"
    : >"$tmp/board.out"
    # PGUSER: libpq's default user name is the system user's, which is the service's there.
    # setpriv, unlike runuser, becomes the board itself: the recorded process is the board's.
    run_as_board=()
    [ "$(id -u)" = 0 ] && run_as_board=(setpriv --reuid="$board_user" --regid="$(id -g "$board_user")" --clear-groups)
    "${run_as_board[@]}" env -i PATH=/usr/bin:/bin PGHOST="$tmp/pg/sock" PGPORT="$(cat "$tmp/pg/port")" \
      PGUSER=tarnwick-board CREDENTIALS_DIRECTORY="$creds" "${argv[@]}" \
      >"$tmp/board.out" 2>"$tmp/board.err" &
    echo $! >"$tmp/board.pid"
    for _ in $(seq 1 200); do
      port=$(sed -nE 's#^listening on http://127\.0\.0\.1:([0-9]+)$#\1#p' "$tmp/board.out")
      [ -n "$port" ] && { echo "$port" >"$tmp/board.port"; exit 0; }
      kill -0 "$(cat "$tmp/board.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "systemctl (test): tarnwick-board did not start: ${argv[*]}" >&2
    cat "$tmp/board.err" >&2
    exit 1
    ;;
  *) echo "systemctl (test): unknown unit $2" >&2; exit 2 ;;
esac
SHIM
chmod 0755 "$tmp"/bin/*

# A CA and the database server's certificate from it.
mkdir -p "$tmp/work"
(
  cd "$tmp/work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=Test team CA" -keyout ca.key -out ca.crt 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout localhost.key -out localhost.csr 2>/dev/null
  openssl x509 -req -in localhost.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:localhost\n') -out localhost.crt 2>/dev/null
)
chmod 0644 "$tmp"/work/*

# A cluster as Debian makes one, less its TCP listener and host lines (see the top).
fresh_cluster() {
  stop_board
  [ -d "$tmp/pg/data" ] && as_cluster "$pg_bin/pg_ctl" -D "$tmp/pg/data" -m fast -w stop >/dev/null
  rm -rf "$tmp/pg"
  mkdir -p "$tmp/pg/sock"
  free_port >"$tmp/pg/port"
  [ "$(id -u)" = 0 ] && chown -R "$cluster_user" "$tmp/pg"
  as_cluster "$pg_bin/initdb" -D "$tmp/pg/data" -U postgres -E UTF8 --auth-local=peer \
    --auth-host=scram-sha-256 --no-sync --no-instructions >/dev/null
  cat >>"$tmp/pg/data/postgresql.conf" <<CONF
port = $(cat "$tmp/pg/port")
unix_socket_directories = '$tmp/pg/sock'
listen_addresses = ''
fsync = off
CONF
  printf 'local all all peer map=readme\n' >"$tmp/pg/data/pg_hba.conf"
  printf 'readme %s postgres\nreadme %s tarnwick-board\n' "$cluster_user" "$board_user" \
    >"$tmp/pg/data/pg_ident.conf"
  as_cluster "$pg_bin/pg_ctl" -D "$tmp/pg/data" -l "$tmp/pg/log" -w start >/dev/null
  rm -rf "$tmp/etc"
  mkdir -p "$tmp/etc/default"
  cp "$options" "$tmp/etc/default/tarnwick-board"
  rm -f "$tmp/board.port"
}

sql() {
  as_cluster "$pg_bin/psql" -h "$tmp/pg/sock" -p "$(cat "$tmp/pg/port")" -U postgres -d tarnwick \
    -XAtqc "$1"
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

run_scenario() {
  local scenario=$1
  fresh_cluster
  python3 "$here/readme-blocks.py" "$readme" "$scenario" \
    --map /etc/postgresql/15/main "$tmp/pg/data" --map /etc/ "$tmp/etc/" \
    --map db.example.org localhost --map 10.0.0.0/24 127.0.0.1/32 \
    --map "listen_addresses = '*'" "listen_addresses = '127.0.0.1'" >"$tmp/$scenario.sh"
  cat >"$tmp/run.sh" <<RUN
set -euo pipefail
export PATH=$(printf %q "$tmp/bin"):\$PATH PGHOST=$(printf %q "$tmp/pg/sock") PGPORT=$(cat "$tmp/pg/port")
expect_output() {
  local expected=\$1 got
  shift
  got=\$("\$@")
  [ "\$got" = "\$expected" ] || { echo "README: \$* printed '\$got', not '\$expected'" >&2; exit 1; }
}
cd $(printf %q "$tmp/work")
. $(printf %q "$tmp/$scenario.sh")
RUN
  # Without a terminal, createuser asks for the password on standard input.
  if ! printf '%s\n' "$password" "$password" | setsid -w bash "$tmp/run.sh" \
    >"$tmp/$scenario.log" 2>&1; then
    cat "$tmp/$scenario.sh" "$tmp/$scenario.log" >&2
    [ -f "$tmp/board.err" ] && cat "$tmp/board.err" >&2
    fail "$scenario: the README's steps failed"
    return
  fi
  # The board can do its work there: a project's tables belong to the service's user.
  local answer
  answer=$(curl -s -H 'Content-Type: application/json' \
    -d '{"repo":"github.com/q/r","user":"ana"}' "http://127.0.0.1:$(cat "$tmp/board.port")/projects")
  grep -q '"token"' <<<"$answer" || fail "$scenario: no project was created: $answer"
  [ "$(sql "SELECT tableowner FROM pg_tables WHERE tablename = 'projects'")" = tarnwick-board ] ||
    fail "$scenario: the tables are not tarnwick-board's"
  echo "$scenario: the README's steps work"
}

run_scenario local
[ "$(sql "SELECT count(*) FROM pg_stat_activity WHERE usename = 'tarnwick-board' AND client_addr IS NOT NULL")" = 0 ] ||
  fail "local: the board did not use the Unix socket"

run_scenario remote
sessions=$(sql "SELECT host(a.client_addr) || ' ' || s.ssl FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) WHERE a.usename = 'tarnwick-board'")
[ -n "$sessions" ] || fail "remote: the board holds no session"
grep -qv '^127\.0\.0\.1 true$' <<<"$sessions" && fail "remote: a session without TLS over TCP: $sessions"
[ -e "$tmp/etc/tarnwick-board/db-password" ] &&
  [ "$(stat -c %a "$tmp/etc/tarnwick-board/db-password")" = 600 ] ||
  fail "remote: the password file is not 0600"
grep -rqF "$password" "$tmp/etc/default" "$tmp/board.err" "$tmp/board.out" &&
  fail "remote: the password shows in the options file or the board's output"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
