#!/bin/sh
# zkusers refuses what it cannot store safely and keeps the registry file private.
# $1: the zkusers program.
set -u
z="$1"
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
r="$d/sub/registry.ini"
fail() { echo "FAIL: $*"; exit 1; }
# expect INPUT WANT COMMAND...: runs COMMAND with the line INPUT as its standard input.
expect() {
    input=$1 want=$2
    shift 2
    printf '%s\n' "$input" | "$@" >/dev/null 2>&1
    got=$?
    [ "$got" -eq "$want" ] || fail "'$*' exited $got, not $want"
}

expect pw 1 "$z" --registry "$r" add NONE
expect pw 1 "$z" --registry "$r" add 'a/b'
expect pw 2 "$z" --registry "$r" add x --access bogus
expect pw 2 "$z" --registry "$r" add x --access custom:00000000003
expect '' 1 "$z" --registry "$r" add x
expect with:colon 1 "$z" --registry "$r" add x --enciphered
expect '' 2 "$z" --registry "$r" frobnicate
expect '' 2 "$z" --registry "$r" add
expect pw 0 "$z" --registry "$r" add anna
[ "$(stat -c %a "$r")" = 600 ] || fail "registry mode is $(stat -c %a "$r")"
expect pw 1 "$z" --registry "$r" add anna
expect '' 1 "$z" --registry "$r" remove bob
expect '' 0 "$z" --registry "$r" access anna custom:0000010
"$z" --registry "$r" list | grep -q "^anna	CUSTOM	hashed$" || fail "list: $("$z" --registry "$r" list)"
expect pw2 0 "$z" --registry "$r" passwd anna --enciphered
"$z" --registry "$r" list | grep -q "^anna	CUSTOM	enciphered$" || fail "list after passwd"
[ "$(stat -c %a "$r")" = 600 ] || fail "registry mode after changes is $(stat -c %a "$r")"
expect '' 0 "$z" --registry "$r" remove anna
[ -z "$("$z" --registry "$r" list)" ] || fail "anna is still listed"
echo ok
