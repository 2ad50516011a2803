#!/usr/bin/env bash
# The manual and the shell completions: the man page renders without
# warnings and names every command and option the tool's help lists; both
# completion scripts parse, and the bash one offers commands, options and
# option values.
#
#   bash tests/tool/check-manual.sh QUENOR_BINARY SOURCE_DIR
set -euo pipefail
tool=$1
source_dir=$2
manual=$source_dir/tools/quenor/doc/quenor.1
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man --warnings: $warnings"

# As the manual writes them: "\-\-name".
text=$(sed 's/\\-/-/g' "$manual")
commands=$("$tool" help | sed -n 's/^  quenor \([a-z][a-z-]*\).*/\1/p')
[ -n "$commands" ] || fail "no commands in quenor help"
for command in $commands; do
    grep -q "^\.BI\{0,1\} \"\{0,1\}$command[ \"]" <<<"$text" || grep -q "^\.B $command$" <<<"$text" \
        || fail "the manual does not describe the command $command"
    for option in $("$tool" help "$command" | sed -n 's/^  \(-[^ ,]*\)\(, \(--[^ ]*\)\)\{0,1\}.*/\1 \3/p'); do
        grep -q -- "$option\b" <<<"$text" || fail "the manual does not describe $option of $command"
    done
done

bash -n "$source_dir/tools/quenor/completion/quenor.bash" || fail "bash -n quenor.bash"
if command -v zsh >/dev/null; then
    zsh -n "$source_dir/tools/quenor/completion/_quenor" || fail "zsh -n _quenor"
fi

complete_line() {
    # shellcheck disable=SC1091
    (
        source "$source_dir/tools/quenor/completion/quenor.bash"
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_WORDS[0]=$tool
        _quenor
        echo "${COMPREPLY[*]}"
    )
}
expect_completion() {
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    grep -qw -- "$want" <<<"$got" || fail "completing '$*' offers no $want (got: $got)"
}
expect_completion sync quenor sy
expect_completion --password-command quenor discover --pass
expect_completion --type quenor list --ty
expect_completion carddav quenor discover --protocol c
expect_completion journal quenor list --type j
expect_completion addressbook quenor mkcol --type a
expect_completion VTODO quenor mkcol --components VEVENT,VT
# Options of every command before the command, values skipped.
expect_completion sync quenor -v sy
expect_completion sync quenor --user alice sy
expect_completion --quiet quenor --qu
expect_completion --dry-run quenor --user alice sync --dry
expect_completion addressbook quenor --timeout 5 mkcol --type a
config_home=$(mktemp -d)
trap 'rm -rf "$config_home"' EXIT
mkdir -p "$config_home/quenor"
printf '[work]\nurl = https://dav.example.org/\n[home]\nurl = https://dav.example.net/\n' >"$config_home/quenor/config.ini"
XDG_CONFIG_HOME=$config_home expect_completion home quenor sync -a h
XDG_CONFIG_HOME=$config_home expect_completion work quenor sync --account w
XDG_CONFIG_HOME=$config_home expect_completion home quenor -a h

# zsh: the completion function with the completion system's builtins
# replaced by ones that print what they are offered.
zsh_offers() {
    PATH="$(dirname "$tool"):$PATH" XDG_CONFIG_HOME=$config_home zsh -f -c '
        _describe() { local -a offered; offered=(${(P)4}); print -r -- "${(j:|:)offered}"; }
        compadd() { print -r -- "$*"; }
        _values() { print -r -- "$*"; }
        _files() { print -r -- "(files)"; }
        _command_names() { :; }
        source "$1" >/dev/null 2>&1
        shift
        words=("$@"); CURRENT=$#; PREFIX=${words[-1]}; _quenor
    ' zsh "$source_dir/tools/quenor/completion/_quenor" "$@" 2>&1
}
expect_zsh() {
    local want=$1
    shift
    grep -q -- "$want" <<<"$(zsh_offers "$@")" || fail "zsh: completing '$*' offers no $want"
}
if command -v zsh >/dev/null; then
    expect_zsh 'sync:' quenor sy
    expect_zsh '--protocol:' quenor sync --pro
    expect_zsh '--password-command:' quenor sync --pro
    expect_zsh 'journal' quenor list --type ""
    expect_zsh 'home' quenor get -a ""
    expect_zsh 'sync:' quenor --user alice sy
    expect_zsh 'addressbook' quenor -v mkcol --type ""
    expect_zsh '--quiet:' quenor --qu
    expect_zsh '--dry-run:' quenor --user alice sync --dr
fi

[ "$failed" -eq 0 ] && echo "manual and completions: ok"
exit "$failed"
