#!/usr/bin/env bash
# Follows the README's steps for the packaged board's own files as written: putting a backup
# back ("restore") after the board stopped the hard way, and handing it a certificate from the
# team's own CA ("tls"), first and at renewal.
#
# The README's marked blocks run as they stand (tests/docs/readme-blocks.py); what cannot run
# here as it stands is stood in for, and nothing else:
# - `sudo CMD` runs CMD as the current user; without root, install's -o is dropped;
# - `systemctl start|stop|reload tarnwick-board` starts the board as the unit would on
#   127.0.0.1 (port 0), with the TLS files once the test has set TLS_OPTIONS, stops it with
#   SIGTERM, and sends it SIGHUP;
# - /var/lib/private/tarnwick-board (the service's state folder, which
#   /var/lib/tarnwick-board leads to) and /var/backups are the test's own folders;
# - board.example.org is localhost, with a certificate from a CA made here.
# Usage: readme-board-test.sh README BOARD_BINARY
set -euo pipefail
readme=$(realpath "$1") board_bin=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

tmp=$(mktemp -d /tmp/tarnwick-readme-board-XXXXXX)
cleanup() {
  set +e
  [ -f "$tmp/board.pid" ] && kill -9 "$(cat "$tmp/board.pid")" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/bin" "$tmp/var/lib/private/tarnwick-board" "$tmp/var/backups" "$tmp/work"
chmod 0700 "$tmp/var/lib/private/tarnwick-board"
ln -s private/tarnwick-board "$tmp/var/lib/tarnwick-board"
state=$tmp/var/lib/private/tarnwick-board

cat >"$tmp/bin/sudo" <<'SHIM'
#!/usr/bin/env bash
if [ "$(id -u)" != 0 ] && [ "$1" = install ]; then
  shift
  args=()
  while [ $# -gt 0 ]; do case "$1" in -o|-g) shift 2 ;; *) args+=("$1"); shift ;; esac; done
  exec install "${args[@]}"
fi
exec "$@"
SHIM
cat >"$tmp/bin/tarnwick-board" <<SHIM
#!/usr/bin/env bash
exec $(printf %q "$board_bin") "\$@"
SHIM
cat >"$tmp/bin/systemctl" <<SHIM
#!/usr/bin/env bash
set -euo pipefail
tmp=$(printf %q "$tmp") board_bin=$(printf %q "$board_bin")
SHIM
cat >>"$tmp/bin/systemctl" <<'SHIM'
[ "${2-}" = tarnwick-board ] || { echo "systemctl (test): unsupported: $*" >&2; exit 2; }
pid=$(cat "$tmp/board.pid" 2>/dev/null || true)
running() { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
case "$1" in
  stop)
    if running; then
      kill "$pid"
      while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    fi
    rm -f "$tmp/board.pid"
    ;;
  reload) running && kill -HUP "$pid" ;;
  start)
    running && exit 0
    tls=()
    [ -f "$tmp/tls-on" ] && tls=(--tls-cert "$tmp/var/lib/tarnwick-board/tls/cert.pem"
      --tls-key "$tmp/var/lib/tarnwick-board/tls/key.pem")
    : >"$tmp/board.out"
    "$board_bin" --listen 127.0.0.1:0 --db "$tmp/var/lib/tarnwick-board/board.db" "${tls[@]}" \
      >"$tmp/board.out" 2>>"$tmp/board.err" &
    echo $! >"$tmp/board.pid"
    for _ in $(seq 1 200); do
      port=$(sed -nE 's#^listening on https?://127\.0\.0\.1:([0-9]+)$#\1#p' "$tmp/board.out")
      [ -n "$port" ] && { echo "$port" >"$tmp/board.port"; exit 0; }
      kill -0 "$!" 2>/dev/null || break
      sleep 0.1
    done
    echo "systemctl (test): tarnwick-board did not start" >&2
    cat "$tmp/board.err" >&2
    exit 1
    ;;
  *) echo "systemctl (test): unsupported: $*" >&2; exit 2 ;;
esac
SHIM
chmod 0755 "$tmp"/bin/*
export PATH=$tmp/bin:$PATH

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
port() { cat "$tmp/board.port"; }
share() {
  curl -sf -H 'Content-Type: application/json' -d "{\"repo\":\"github.com/q/r$1\",\"user\":\"ana\"}" \
    "http://127.0.0.1:$(port)/projects" >/dev/null
}
projects() {
  python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM projects").fetchone()[0])' \
    "$state/board.db"
}

run_block() {
  local scenario=$1
  python3 "$here/readme-blocks.py" "$readme" "$scenario" \
    --map /var/lib/private/tarnwick-board "$state" \
    --map /var/lib/tarnwick-board "$tmp/var/lib/tarnwick-board" \
    --map /var/backups/ "$tmp/var/backups/" >"$tmp/$scenario.sh"
  if ! (cd "$tmp/work" && bash -euo pipefail "$tmp/$scenario.sh") >"$tmp/$scenario.log" 2>&1; then
    cat "$tmp/$scenario.sh" "$tmp/$scenario.log" "$tmp/board.err" >&2
    fail "$scenario: the README's steps failed"
    return 1
  fi
}

# ---- restore: a one-project backup, five projects more, then the board is killed, which
# leaves its -wal beside the database (as a crash or a stop that timed out does).
systemctl start tarnwick-board
share 0
tarnwick-board backup --db "$tmp/var/lib/tarnwick-board/board.db" \
  --to "$tmp/var/backups/tarnwick-board.db" >/dev/null
for n in 1 2 3 4 5; do share "$n"; done
kill -9 "$(cat "$tmp/board.pid")"
[ -s "$state/board.db-wal" ] || fail "restore: the killed board left no -wal to replay"
if run_block restore; then
  systemctl stop tarnwick-board
  [ "$(projects)" = 1 ] || fail "restore: the restored board holds $(projects) projects, not 1"
fi

# ---- tls: a certificate for board.example.org from the team's CA, handed over by the
# README's block, taken at a restart with TLS_OPTIONS and again, renewed, at a reload.
certificate() {
  (
    cd "$tmp/work"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
      -keyout privkey.pem -out board.csr 2>/dev/null
    openssl x509 -req -in board.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile <(printf 'subjectAltName=DNS:localhost\n') -out fullchain.pem 2>/dev/null
    openssl x509 -in fullchain.pem -noout -serial
  )
}
served_serial() {
  openssl s_client -connect "127.0.0.1:$(port)" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -serial
}
(cd "$tmp/work" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -days 2 -subj "/CN=Test team CA" -keyout ca.key -out ca.crt 2>/dev/null)
systemctl start tarnwick-board
first=$(certificate)
if run_block tls; then
  touch "$tmp/tls-on"
  systemctl stop tarnwick-board
  systemctl start tarnwick-board
  answer=$(curl -s --cacert "$tmp/work/ca.crt" --resolve "localhost:$(port):127.0.0.1" \
    "https://localhost:$(port)/readyz")
  [ "$answer" = '{"ok":true}' ] || fail "tls: the board does not answer over TLS: $answer"
  [ "$(served_serial)" = "$first" ] || fail "tls: the board serves another certificate"
  renewed=$(certificate)
  if run_block tls; then
    for _ in $(seq 1 50); do [ "$(served_serial)" = "$renewed" ] && break; sleep 0.1; done
    [ "$(served_serial)" = "$renewed" ] || fail "tls: the reload did not take the renewed one"
  fi
  systemctl stop tarnwick-board
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "the README's restore and TLS steps work"
