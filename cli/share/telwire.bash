# bash completion for telwire: the commands, then each command's options as its own help
# lists them (so the completion never falls behind the program), then file names.
_telwire() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "get mail put fetch mailbox broadcast listen help" -- "$current")
    return
  fi
  local command=${COMP_WORDS[1]}
  if [[ $command == help ]]; then
    ((COMP_CWORD == 2)) &&
      mapfile -t COMPREPLY < <(compgen -W "get mail put fetch mailbox broadcast listen" -- "$current")
    return
  fi
  if [[ $current == -* ]]; then
    local options
    options=$("${COMP_WORDS[0]}" "$command" --help 2>/dev/null |
      sed -n 's/^  \(-., \|    \)\(--[a-z-]*\).*/\2/p')
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
    return
  fi
  case $previous in
    -o | --output | -D | --dump-header | --body | --cacert | -d | --data)
      mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
    *)
      [[ $command == put ]] && mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
  esac
}
complete -o default -F _telwire telwire
