#!/usr/bin/env bash
# check_python.sh ROOT: every Python file under version control is flake8
# clean under ROOT/.flake8. Fails, rather than passing having checked
# nothing, when ROOT is no git checkout or flake8 is missing.
set -euo pipefail
cd "$1"
flake8=$(command -v flake8) || {
  echo "check_python: flake8 is not installed (scripts/setup installs it)" >&2
  exit 1
}
files=$(git ls-files '*.py') || {
  echo "check_python: $1 is not a git checkout, so there is no list of files to check" >&2
  exit 1
}
[ -n "$files" ] || { echo "check_python: git lists no Python files" >&2; exit 1; }
# shellcheck disable=SC2086
"$flake8" --config .flake8 $files
echo "check_python: $(wc -w <<<"$files") files clean"
