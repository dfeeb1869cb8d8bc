#!/usr/bin/env bash
# --help, the man pages and the README agree: every subcommand and flag a program's --help
# (and each subcommand's --help) lists is in its man page, the man page names no flag the
# program lacks, the README names every subcommand and no flag that nothing has, and the README
# gives the packaged board's database where the package keeps it.
# Usage: docs-agree-test.sh README MAN_DIR UNIT_FILE tarnwick-board-binary [tarnwick-binary]
set -euo pipefail
readme=$1 man_dir=$2 unit=$3
shift 3

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
flags_in() { grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9]' | sort -u; }

# Flags of other programs and scripts that the README and the man pages use (git's, systemctl's).
others=" --empty-password --install --package --pty --pwprompt --test --test-dir --wait --x11 "
others+=" --no-tags --no-verify --now --quiet --user --write-tree "
known=""
readme_text=$(cat "$readme")

for bin in "$@"; do
  name=$(basename "$bin")
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --help)
  # Subcommands: "NAME sub ..." at the start of a usage line.
  subs=$(sed -nE "s/^(Usage:)? *$name ([a-z][a-z-]*)( .*)?$/\2/p" <<<"$help" | sort -u)
  all=$help
  for sub in $subs; do
    all+=$'\n'$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" "$sub" --help) ||
      fail "$name $sub --help failed"
  done
  flags=$(flags_in <<<"$all")
  known+=" $(tr '\n' ' ' <<<"$flags")"
  page=$man_dir/$name.1
  man_text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
  for flag in $flags; do
    grep -qF -- "$flag" <<<"$man_text" || fail "$name(1) lacks $flag"
  done
  for flag in $(flags_in <<<"$man_text"); do
    case " $others " in *" $flag "*) continue ;; esac
    grep -qxF -- "$flag" <<<"$flags" || fail "$name(1) names $flag, which $name --help lacks"
  done
  for sub in $subs; do
    grep -qE "^\.SS $sub$|^\.B $name $sub( |$)" "$page" || fail "$name(1) has no section on $sub"
    grep -qF "$name $sub" <<<"$readme_text" || fail "the README never names $name $sub"
  done
  echo "$name: $(wc -w <<<"$subs") subcommands, $(wc -w <<<"$flags") flags"
done

for flag in $(flags_in <"$readme"); do
  case " $known $others " in
    *" $flag "*) ;;
    *) fail "the README names $flag, which no --help lists" ;;
  esac
done

# The packaged board's database, wherever the README gives it.
db=$(sed -nE 's/^Environment=.*DB=([^ ]+).*/\1/p' "$unit")
[ -n "$db" ] || fail "the unit sets no DB"
for path in $(grep -oE '/var/lib/[a-z-]+/board\.db' "$readme" | sort -u); do
  [ "$path" = "$db" ] || fail "the README gives the database as $path, the package keeps it in $db"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
