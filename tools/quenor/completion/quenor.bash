# SPDX-FileCopyrightText: 2027 The Quenor developers
# SPDX-License-Identifier: MIT

# bash completion for quenor(1)
#
# Commands and options are read from the tool's own help, so the completion
# always matches the installed version; account names from its config file.

_quenor_accounts()
{
    local config="${XDG_CONFIG_HOME:-$HOME/.config}/quenor/config.ini"
    [ -r "$config" ] && sed -n 's/^[[:space:]]*\[\([^]]*\)\][[:space:]]*$/\1/p' "$config"
}

_quenor_commands()
{
    "$1" help 2>/dev/null | sed -n 's/^  quenor \([a-z][a-z-]*\).*/\1/p'
}

# The options of a command, or without one those of every command.
_quenor_options()
{
    "$1" help ${2:+"$2"} 2>/dev/null | sed -n 's/^  \(-[^ ,]*\)\(, \(--[^ ]*\)\)\{0,1\}.*/\1 \3/p'
}

# The options of every command that take a value ("--user NAME").
_quenor_valued_options()
{
    "$1" help 2>/dev/null | sed -n 's/^  \(\(-[^ ,]*\), \)\{0,1\}\(--[a-z-]*\) [A-Z].*/\2 \3/p'
}

_quenor()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    local tool=${words[0]}

    # The command: the first word that is neither an option nor the value of
    # one (quenor --user alice sync ...).
    local i=1 command='' valued
    valued=" $(_quenor_valued_options "$tool" | tr '\n' ' ') "
    while [ "$i" -lt "$cword" ]; do
        case ${words[i]} in
        --*=*) ;;
        -*) [[ $valued == *" ${words[i]} "* ]] && i=$((i + 1)) ;;
        *)
            command=${words[i]}
            break
            ;;
        esac
        i=$((i + 1))
    done

    case $prev in
    --protocol)
        COMPREPLY=($(compgen -W 'caldav carddav groupdav' -- "$cur"))
        return
        ;;
    --conflict)
        COMPREPLY=($(compgen -W 'server local' -- "$cur"))
        return
        ;;
    --type)
        if [ "$command" = mkcol ]; then
            COMPREPLY=($(compgen -W 'calendar addressbook' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'event todo journal contact' -- "$cur"))
        fi
        return
        ;;
    --components)
        COMPREPLY=($(compgen -W 'VEVENT VTODO VJOURNAL VFREEBUSY VAVAILABILITY' -- "${cur##*,}"))
        [ "$cur" = "${cur%,*}" ] || COMPREPLY=("${COMPREPLY[@]/#/${cur%,*},}")
        return
        ;;
    --conflict)
        COMPREPLY=($(compgen -W 'server local' -- "$cur"))
        return
        ;;
    -a | --account)
        COMPREPLY=($(compgen -W "$(_quenor_accounts)" -- "$cur"))
        return
        ;;
    --password-file | --cacert | --cert | --key | --config)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --password-command | --bearer-command)
        COMPREPLY=($(compgen -c -- "$cur"))
        return
        ;;
    --user | --collection | --interval | --timeout | --max-size | --max-item-size | --max-responses | --max-time | --start | --end | --if-match | --content-type | --name | --description | --attendee | --color | --address | --property | --remove | --dns-server)
        return
        ;;
    esac

    if [ -z "$command" ]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(_quenor_options "$tool") --version --help" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_quenor_commands "$tool") help" -- "$cur"))
        fi
        return
    fi
    if [ "$command" = help ]; then
        [ "$cword" -eq $((i + 1)) ] && COMPREPLY=($(compgen -W "$(_quenor_commands "$tool")" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_quenor_options "$tool" "$command") --help" -- "$cur"))
        return
    fi
    # Files and folders: put FILE, sync DIR.
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _quenor quenor
