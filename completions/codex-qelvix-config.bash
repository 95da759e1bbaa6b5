# bash completion for codex-qelvix-config
#
# The tool looks at its first argument only, so only that word is completed.

_codex_qelvix_config() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    ((COMP_CWORD == 1)) || return 0
    local words='status help version'
    [[ $cur == -* ]] && words='-h --help --version'
    # No mapfile: the bash that macOS ships is 3.2. The words hold no spaces.
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

complete -F _codex_qelvix_config codex-qelvix-config
