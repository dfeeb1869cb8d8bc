#!/usr/bin/env bash
# Builds both Debian packages from this build tree into a temporary folder, checks their
# control data and contents, validates the shipped desktop file, metainfo, man pages and
# systemd unit, and runs the extracted programs. Nothing is installed on the machine.
# Usage: package-test.sh BUILD_DIR INSTALL_PREFIX VERSION
set -euo pipefail
build=$1 prefix=$2 version=$3
prefix=${prefix%/}

tmp=$(mktemp -d)
board_pid=""
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }
expect_has() { grep -qE -- "$2" <<<"$1" || fail "$3: no match for '$2' in: $1"; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; exit 1; }
app_deb=$tmp/out/tarnwick_${version}_amd64.deb
board_deb=$tmp/out/tarnwick-board_${version}_amd64.deb
for deb in "$app_deb" "$board_deb"; do
  [ -f "$deb" ] || { ls "$tmp/out" >&2; echo "FAIL: missing $deb" >&2; exit 1; }
done

# ---- control data
for pair in "tarnwick:$app_deb" "tarnwick-board:$board_deb"; do
  name=${pair%%:*} deb=${pair#*:}
  expect_eq "$(dpkg-deb -f "$deb" Package)" "$name" "$name Package"
  expect_eq "$(dpkg-deb -f "$deb" Version)" "$version" "$name Version"
  expect_eq "$(dpkg-deb -f "$deb" Architecture)" "amd64" "$name Architecture"
done
app_depends=$(dpkg-deb -f "$app_deb" Depends)
for lib in 'libwebkit2gtk-4\.1-0' 'libayatana-appindicator3-1' 'libsecret-1-0' 'libcurl4' '(^|, )git($|,)'; do
  expect_has "$app_depends" "$lib" "tarnwick Depends"
done
board_depends=$(dpkg-deb -f "$board_deb" Depends)
for lib in 'libsqlite3-0' 'libssl3'; do
  expect_has "$board_depends" "$lib" "tarnwick-board Depends"
done
grep -q webkit <<<"$board_depends" && fail "tarnwick-board depends on WebKitGTK: $board_depends"
# GNUInstallDirs puts the options file in /etc for the /usr prefix, else under the prefix.
sysconf=$prefix/etc
[ "$prefix" = /usr ] && sysconf=/etc
expect_eq "$(dpkg-deb --ctrl-tarfile "$board_deb" | tar -xO ./conffiles)" \
  "$sysconf/default/tarnwick-board" "tarnwick-board conffiles"

# ---- contents
dpkg-deb -x "$app_deb" "$tmp/app"
dpkg-deb -x "$board_deb" "$tmp/board"
for f in "$prefix/bin/tarnwick" "$prefix/libexec/tarnwick/tarnwick-tray" \
  "$prefix/libexec/tarnwick/tarnwick-settings" \
  "$prefix/share/bash-completion/completions/tarnwick" \
  "$prefix/lib/systemd/user/tarnwick-headless@.service" \
  "$prefix/share/doc/tarnwick/tarnwick-status.schema.json" \
  "$prefix/share/applications/com.quillfen.tarnwick.desktop" \
  "$prefix/share/metainfo/com.quillfen.tarnwick.metainfo.xml" \
  "$prefix/share/icons/hicolor/scalable/apps/com.quillfen.tarnwick.svg" \
  "$prefix/share/icons/hicolor/128x128/apps/com.quillfen.tarnwick.png" \
  "$prefix/share/man/man1/tarnwick.1.gz" "$prefix/share/doc/tarnwick/copyright"; do
  [ -e "$tmp/app$f" ] || fail "tarnwick lacks $f"
done
for f in "$prefix/bin/tarnwick-board" "$prefix/lib/systemd/system/tarnwick-board.service" \
  "$sysconf/default/tarnwick-board" "$prefix/share/man/man1/tarnwick-board.1.gz" \
  "$prefix/share/doc/tarnwick-board/copyright"; do
  [ -e "$tmp/board$f" ] || fail "tarnwick-board lacks $f"
done
# The commands never load the toolkit; the tray program leaves the web engine to the settings
# window's program.
# (Read whole: grep -q would close the pipe early, and pipefail would count objdump's SIGPIPE.)
cli_needs=$(objdump -p "$tmp/app$prefix/bin/tarnwick" | grep NEEDED || true)
tray_needs=$(objdump -p "$tmp/app$prefix/libexec/tarnwick/tarnwick-tray" | grep NEEDED || true)
window_needs=$(objdump -p "$tmp/app$prefix/libexec/tarnwick/tarnwick-settings" | grep NEEDED || true)
case "$cli_needs" in *gtk* | *gdk* | *webkit* | *indicator*) fail "tarnwick links the toolkit: $cli_needs" ;; esac
case "$tray_needs" in *webkit*) fail "tarnwick-tray links the web engine" ;; esac
case "$window_needs" in *webkit2gtk*) ;; *) fail "tarnwick-settings lacks the web engine" ;; esac
[ -e "$tmp/board$prefix/bin/tarnwick" ] && fail "tarnwick-board carries the app"
[ -e "$tmp/app$prefix/bin/tarnwick-board" ] && fail "tarnwick carries the board"
expect_has "$(cat "$tmp/app$prefix/share/doc/tarnwick/copyright")" '^License: MIT' "copyright"
expect_has "$(cat "$tmp/app$prefix/share/doc/tarnwick/copyright")" 'Permission is hereby granted' \
  "copyright carries the licence text"

# ---- shipped files pass their validators
desktop-file-validate "$tmp/app$prefix/share/applications/com.quillfen.tarnwick.desktop" ||
  fail "desktop-file-validate"
grep -qi 'menu.bar' "$tmp/app$prefix/share/applications/com.quillfen.tarnwick.desktop" \
  "$tmp/app$prefix/share/metainfo/com.quillfen.tarnwick.metainfo.xml" &&
  fail "desktop file or metainfo speaks of a menu bar"
appstreamcli validate --no-net "$tmp/app$prefix/share/metainfo/com.quillfen.tarnwick.metainfo.xml" \
  >"$tmp/appstream.log" 2>&1 || { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate"; }
for page in "$tmp/app$prefix/share/man/man1/tarnwick.1.gz" "$tmp/board$prefix/share/man/man1/tarnwick-board.1.gz"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done

# (That the man pages and --help agree is the docs-agree test's.)

# ---- Debian's rules: lintian finds no error and no warning. Hardening is checked below, as the
# tested tree is a sanitised Debug build (glibc's checked functions need optimisation). A tree
# configured for another prefix than /usr makes packages that break the rules on where files
# go; those rules are left out there.
elsewhere=()
if [ "$prefix" != /usr ]; then
  echo "prefix $prefix: lintian leaves out the rules on /usr" >&2
  elsewhere=(--suppress-tags dir-in-usr-local,file-in-usr-local,file-in-unusual-dir,no-changelog,no-copyright-file,non-etc-file-marked-as-conffile,file-in-usr-marked-as-conffile)
fi
if ! lintian --fail-on error,warning --tag-display-limit 0 "${elsewhere[@]}" "$app_deb" "$board_deb" \
  >"$tmp/lintian.log" 2>&1; then
  cat "$tmp/lintian.log" >&2
  fail "lintian"
fi
for pair in "tarnwick:$app_deb" "tarnwick-board:$board_deb"; do
  name=${pair%%:*} deb=${pair#*:}
  changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$prefix/share/doc/$name/changelog.gz" |
    gzip -dc | dpkg-parsechangelog -l - -S Version)
  expect_eq "$changelog" "$version" "$name changelog's latest version"
done
for program in "$tmp/app$prefix/bin/tarnwick" "$tmp/app$prefix/libexec/tarnwick/tarnwick-settings" \
  "$tmp/board$prefix/bin/tarnwick-board"; do
  dynamic=$(readelf -d "$program")
  segments=$(readelf -lW "$program")
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$program is not linked with -z now"
  grep -q GNU_RELRO <<<"$segments" || fail "$program is not linked with -z relro"
done
# The service is enabled and started on installation, restarted on upgrade and stopped on
# removal, as dh_installsystemd does it; the scripts are valid sh.
dpkg-deb --ctrl-tarfile "$board_deb" | tar -x -C "$tmp" ./postinst ./prerm ./postrm
for script in postinst prerm postrm; do
  sh -n "$tmp/$script" || fail "$script is not valid sh"
done
expect_has "$(cat "$tmp/postinst")" "deb-systemd-helper enable 'tarnwick-board.service'" "postinst"
expect_has "$(cat "$tmp/postinst")" "deb-systemd-invoke \"\\\$action\" 'tarnwick-board.service'" "postinst"
expect_has "$(cat "$tmp/prerm")" "deb-systemd-invoke stop 'tarnwick-board.service'" "prerm"
expect_has "$(cat "$tmp/postrm")" "deb-systemd-helper purge 'tarnwick-board.service'" "postrm"

# tarnwick(1) names every command and option that --help lists.
app_help=$(env -u DISPLAY "$tmp/app$prefix/bin/tarnwick" --help)
man_source=$(gzip -dc "$tmp/app$prefix/share/man/man1/tarnwick.1.gz" | sed 's/\\-/-/g')
for command in $(sed -n '/^Commands:/,/^$/p' <<<"$app_help" | sed -nE 's/^  ([a-z]+) .*/\1/p'); do
  grep -qE -- "^\.B tarnwick $command" <<<"$man_source" || fail "tarnwick(1) lacks the command $command"
done
for flag in $(sed -nE 's/^  (--[a-z-]+).*/\1/p' <<<"$app_help"); do
  grep -qF -- "$flag" <<<"$man_source" || fail "tarnwick(1) lacks $flag"
done

# The bash completion offers the commands, each command's options and hook's actions.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarnwick; echo "${COMPREPLY[*]}"' \
    _ "$tmp/app$prefix/share/bash-completion/completions/tarnwick" "$@"
}
expect_eq "$(complete_words tarnwick '')" "status check hook share join lsp" "completion of the command"
expect_eq "$(complete_words tarnwick st)" "status" "completion of st"
expect_eq "$(complete_words tarnwick status --)" "--json --exit-code --watch --repo --config" "completion of status"
expect_eq "$(complete_words tarnwick l)" "lsp" "completion of l"
expect_eq "$(complete_words tarnwick lsp --)" "--stdio --config" "completion of lsp"
expect_eq "$(complete_words tarnwick hook '')" "install uninstall" "completion of hook"
expect_eq "$(complete_words tarnwick hook install --re)" "--repo" "completion after hook install"
expect_eq "$(complete_words tarnwick hook uninstall --sh)" "--shared" "completion of --shared"
expect_eq "$(complete_words tarnwick --he)" "--headless --help" "completion of --he"

# The user unit runs the extracted program with the instance's settings file.
mkdir -p "$tmp/user-unit"
sed "s#$prefix/bin/tarnwick #$tmp/app$prefix/bin/tarnwick #" \
  "$tmp/app$prefix/lib/systemd/user/tarnwick-headless@.service" >"$tmp/user-unit/tarnwick-headless@config.service"
expect_has "$(cat "$tmp/user-unit/tarnwick-headless@config.service")" \
  '^ExecStart=.*/tarnwick --headless --config %E/com\.quillfen\.tarnwick/%i\.json$' "headless unit ExecStart"
systemd-analyze verify --man=no "$tmp/user-unit/tarnwick-headless@config.service" ||
  fail "systemd-analyze verify tarnwick-headless@.service"

# The unit as shipped, with its ExecStart pointed at the extracted program (verify wants the
# program to exist).
unit_dir=$tmp/unit
mkdir -p "$unit_dir"
sed "s#$prefix/bin/tarnwick-board#$tmp/board$prefix/bin/tarnwick-board#" \
  "$tmp/board$prefix/lib/systemd/system/tarnwick-board.service" >"$unit_dir/tarnwick-board.service"
systemd-analyze verify --man=no "$unit_dir/tarnwick-board.service" || fail "systemd-analyze verify"
security=$(systemd-analyze security --offline=true "$unit_dir/tarnwick-board.service" 2>&1 | tail -1)
exposure=$(sed -nE 's/.*exposure level for tarnwick-board.service: ([0-9.]+).*/\1/p' <<<"$security")
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  fail "unit exposure above 2.0: $security"
fi
echo "unit exposure: $exposure"

# ---- the extracted programs run
run_app=(env -u DISPLAY -u WAYLAND_DISPLAY "$tmp/app$prefix/bin/tarnwick")
expect_eq "$("${run_app[@]}" --version)" "tarnwick $version" "tarnwick --version"
expect_has "$("${run_app[@]}" --help)" '^Usage: tarnwick' "tarnwick --help"
set +e
err=$("${run_app[@]}" --bogus 2>&1 >/dev/null)
status=$?
set -e
expect_eq "$status" 2 "tarnwick --bogus exit status"
expect_eq "$err" $'tarnwick: unknown option: --bogus\nTry --help.' "tarnwick --bogus message"
set +e
err=$("${run_app[@]}" status --repo "$tmp/nowhere" 2>&1 >/dev/null)
status=$?
set -e
expect_eq "$status" 128 "tarnwick status without a working copy: exit status"
expect_eq "$err" "tarnwick: no such folder: $tmp/nowhere" "tarnwick status without a working copy"

board_bin=$tmp/board$prefix/bin/tarnwick-board
expect_eq "$("$board_bin" --version)" "tarnwick-board $version" "tarnwick-board --version"
"$board_bin" --listen 127.0.0.1:0 --db "$tmp/board.db" >"$tmp/board.out" 2>"$tmp/board.err" &
board_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -nE 's#^listening on http://127\.0\.0\.1:([0-9]+)$#\1#p' "$tmp/board.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/board.err" >&2; echo "FAIL: the extracted board did not start" >&2; exit 1; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
answer=$(cat <&3)
exec 3<&-
expect_has "$answer" '^HTTP/1.1 200' "healthz status"
expect_has "$answer" "^\{\"features\":\[[^]]*\],\"ok\":true,\"version\":\"$version\"\}$" "healthz body"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "packages: $(du -k "$app_deb" | cut -f1) KiB tarnwick, $(du -k "$board_deb" | cut -f1) KiB tarnwick-board"
