#!/usr/bin/env bash
# check_format.sh ROOT: every C++ file under version control is clang-format
# clean. Fails, rather than passing having checked nothing, when ROOT is no
# git checkout or clang-format is missing.
set -euo pipefail
cd "$1"
format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "check_format: clang-format is not installed (scripts/setup installs it)" >&2
  exit 1
}
# The kernel module keeps the kernel's style.
files=$(git ls-files '*.cpp' '*.h' ':!:linux/module/*') || {
  echo "check_format: $1 is not a git checkout, so there is no list of files to check" >&2
  exit 1
}
[ -n "$files" ] || { echo "check_format: git lists no C++ files" >&2; exit 1; }
# shellcheck disable=SC2086
"$format" --dry-run -Werror $files
echo "check_format: $(wc -w <<<"$files") files clean"
