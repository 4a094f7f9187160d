#!/bin/bash
# The bash completion of vantorel, word by word as bash hands it over.
# Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1"
fails=0
# expect "WORDS..." "COMPLETIONS": the last word is the one being completed.
expect() {
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vantorel 2>/dev/null
  local got="${COMPREPLY[*]}"
  if [[ $got != "$2" ]]; then
    echo "FAIL [$1]: got [$got], want [$2]"
    fails=$((fails + 1))
  fi
}
expect "vantorel " "check detect history paths rpfilter help --socket --json --help"
expect "vantorel pa" "paths"
expect "vantorel paths --" "--level --json --socket"
expect "vantorel paths --level info,e" "info,error"
expect "vantorel de" "detect"
expect "vantorel --js" "--json"
expect "vantorel check --level " "error warning info all"
expect "vantorel check --level error,w" "error,warning"
expect "vantorel history --level " "error warning info"
expect "vantorel history --level error --" "--level --date --json --socket"
expect "vantorel --socket /tmp/x check -" "--level --json --socket"
expect "vantorel --socket /tmp/x detect --" "--no-explain --json --socket"
expect "vantorel rpfilter --" "--json --socket"
expect "vantorel --socket /nonexistent-dir/" ""
complete -p vantorel >/dev/null || { echo "FAIL: no completion registered"; fails=$((fails + 1)); }
exit $((fails > 0))
