#!/usr/bin/env bash
# --help, the man pages and the README agree: every subcommand and flag a program's --help
# (and each subcommand's --help) lists is in its man page, with the default --help gives it,
# the man page names no flag the program lacks, the README names every subcommand and no flag
# that nothing has, and the README gives the packaged board's database where the package keeps
# it. The board's man page lists every variable of the options file under FILES and every
# command under EXIT STATUS; the app's man page says what ⚪️ means as the README does.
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
others+=" --bases --unpushed --all "  # scripts/eval-collisions
known=""
# Prints "FLAG<tab>DEFAULT" for each flag of the --help on standard input whose man page entry
# (in the file given) does not give the default --help shows.
defaults_py=$(
  cat <<'PY'
import re, sys
page = open(sys.argv[1], encoding="utf-8").read()
page = re.sub(r"\\f[BIRP]", "", page).replace("\\-", "-")
entries = page.split("\n.TP\n")
lines = sys.stdin.read().split("\n")
for head, text in zip(lines, lines[1:]):
    flag = re.match(r"^  (--[a-z][a-z0-9-]*)", head)
    default = re.search(r"\[([^\]]+)\]$", text)
    if not flag or not default or default[1] in ("none", "on", "off", "push on"):
        continue
    named = re.compile(r"(?<![\w-])" + re.escape(flag[1]) + r"(?![\w-])")
    entry = next((e for e in entries if named.search(e.split("\n", 1)[0])), "")
    if not re.search(r"(?<![\w.])" + re.escape(default[1]) + r"(?!\w)", " ".join(entry.split())):
        print(f"{flag[1]}\t{default[1]}")
PY
)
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
  # "  --flag VALUE" then "      what it does [DEFAULT]": the man page's entry gives DEFAULT.
  while IFS=$'\t' read -r flag default; do
    fail "$name(1) does not give $flag's default, $default"
  done < <(python3 -c "$defaults_py" "$page" <<<"$help")
  echo "$name: $(wc -w <<<"$subs") subcommands, $(wc -w <<<"$flags") flags"
done

for flag in $(flags_in <"$readme"); do
  case " $known $others " in
    *" $flag "*) ;;
    *) fail "the README names $flag, which no --help lists" ;;
  esac
done

# The board's man page: every variable the unit passes on is under FILES (the options file),
# and every command's success and failure under EXIT STATUS.
board_page=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$man_dir/tarnwick-board.1")
section() { awk -v head=".SH $1" '$0 == head {on = 1; next} /^\.SH / {on = 0} on' <<<"$board_page"; }
for var in $(sed -n 's/^ExecStart=//p' "$unit" | grep -oE '\$\{?[A-Z_]+' | tr -d '${' | sort -u); do
  grep -qw -- "$var" <<<"$(section FILES)" || fail "tarnwick-board(1) lists no $var under FILES"
done
for sub in $(sed -nE 's/^\.SS ([a-z-]+)$/\1/p' "$man_dir/tarnwick-board.1"); do
  grep -qw -- "$sub" <<<"$(section "EXIT STATUS")" ||
    fail "tarnwick-board(1) leaves $sub out of EXIT STATUS"
done

# What ⚪️ means, in the README's table and in tarnwick(1).
white=$(sed -nE 's/^\| ⚪️ \| (.*) \|$/\1/p' "$readme")
app_page=$(sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\(lq//g; s/\\(rq//g' "$man_dir/tarnwick.1" | tr '\n' ' ' | tr -s ' ')
[ -n "$white" ] || fail "the README's table says nothing of ⚪️"
grep -qF -- "⚪️ $white" <<<"$app_page" || fail "tarnwick(1) does not say that ⚪️ means: $white"

# The packaged board's database, wherever the README gives it.
db=$(sed -nE 's/^Environment=.*DB=([^ ]+).*/\1/p' "$unit")
[ -n "$db" ] || fail "the unit sets no DB"
for path in $(grep -oE '/var/lib/[a-z-]+/board\.db' "$readme" | sort -u); do
  [ "$path" = "$db" ] || fail "the README gives the database as $path, the package keeps it in $db"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
