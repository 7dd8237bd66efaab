#!/bin/sh
# Writes a help2man include file with a COMMANDS section: each command's own
# --help, as rawdump prints it, so the man page shows every option.
# Usage: man_page_commands.sh RAWDUMP OUTPUT
set -eu
rawdump=$1
output=$2
commands=$("$rawdump" --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
{
  echo '[COMMANDS]'
  for command in $commands; do
    echo ".SS $command"
    echo '.nf'
    # Roff: backslashes escaped, no line taken for a request.
    "$rawdump" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo '.fi'
  done
} >"$output"
