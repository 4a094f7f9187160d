#!/bin/sh
# Writes the exposure figure that tests/nspawn_test.sh measured with
# systemd-analyze security into README.md, in its sentence
# "`systemd-analyze security vantoreld` rates it N.N".
# Usage: set_readme_exposure.sh README FIGURE
set -eu
readme=$1 figure=$2
case $figure in
  [0-9].[0-9] | [0-9][0-9].[0-9]) ;;
  *) echo "not a figure: $figure" >&2; exit 2 ;;
esac
grep -q '`systemd-analyze security vantoreld` rates it [0-9.]* ' "$readme" || {
  echo "no exposure sentence in $readme" >&2
  exit 1
}
sed -i "s/\(\`systemd-analyze security vantoreld\` rates it \)[0-9.]* /\1$figure /" "$readme"
