#include "tools/rawdump/remote/collector_script.h"

namespace {

// Written for any POSIX shell and utilities, with these alone beyond them:
// sync when there is one; openssl, sha256sum, shasum or sha256 for the
// digest, else cksum. openssl comes first: it uses the CPU's SHA-256
// instructions, which Debian 12's sha256sum does not (a sixth of the speed,
// about what ssh itself moves). Globs sort in the C locale: a host's stamps
// in order.
constexpr char Script[] = R"SH(set -u
LC_ALL=C
export LC_ALL
umask 077
fail() { printf 'collector: %s\n' "$*" >&2; exit 1; }
durable() { if command -v sync > /dev/null 2>&1; then sync -- "$@" 2> /dev/null || sync; fi; }
have() { command -v "$1" > /dev/null 2>&1; }
# An openssl that cannot digest (a broken configuration) is passed over.
have_openssl() { have openssl && openssl dgst -sha256 < /dev/null > /dev/null 2>&1; }
digest_kind() {
  if have_openssl || have sha256sum || have shasum || have sha256; then echo sha256; else echo cksum; fi
}
digest() {
  if have_openssl; then set -- $(openssl dgst -sha256 < "$1"); for last; do :; done; set -- "$last"
  elif have sha256sum; then set -- $(sha256sum < "$1")
  elif have shasum; then set -- $(shasum -a 256 < "$1")
  elif have sha256; then set -- $(sha256 -q < "$1")
  else set -- $(cksum < "$1"); printf 'cksum %s %s\n' "$1" "$2"; return
  fi
  printf 'sha256 %s\n' "$1"
}
d12='[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]'
whole() {
  case ${1##*/} in
  "$tag"-$d12 | "$tag"-$d12-[0-9] | "$tag"-$d12-[0-9][0-9]) ;;
  *) return 1 ;;
  esac
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/rawdump-identity" ]
}
prune() {
  [ "$keep" -gt 0 ] || return 0
  count=0
  for old in "$root/$tag"-*; do whole "$old" && count=$((count + 1)); done
  for old in "$root/$tag"-*; do
    [ "$count" -gt "$keep" ] || break
    whole "$old" || continue
    rm -rf -- "$old" || fail "cannot remove $old"
    count=$((count - 1))
    printf 'removed %s\n' "${old##*/}"
  done
}
op=$1
shift
case $op in
prepare)
  root=$1 tag=$2 stamp=$3 id=$4
  mkdir -p -- "$root" || fail "cannot make $root"
  for mark in "$root/$tag"-*/rawdump-identity; do
    if [ -f "$mark" ] && [ ! -L "$mark" ] && [ "$(cat -- "$mark")" = "$id" ]; then
      saved=${mark%/rawdump-identity}
      printf 'saved %s\n' "${saved##*/}"
      exit 0
    fi
  done
  name=$tag-$stamp n=1
  until mkdir -- "$root/$name" 2> /dev/null; do
    [ -e "$root/$name" ] || [ -L "$root/$name" ] || fail "cannot make $root/$name"
    n=$((n + 1))
    [ "$n" -le 99 ] || fail "no free name for $root/$tag-$stamp"
    name=$tag-$stamp-$n
  done
  durable "$root"
  printf 'folder %s\ndigest %s\n' "$name" "$(digest_kind)"
  ;;
receive)
  part=$1/$2.incomplete
  cat > "$part" || fail "writing $part failed"
  # The digest reads the file from the cache while sync writes it out.
  durable "$part" &
  sum=$(digest "$part") || fail "reading $part back failed"
  wait
  printf '%s\n' "$sum"
  ;;
put)
  part=$1/.$2.part
  { cat > "$part" && durable "$part" && mv -f -- "$part" "$1/$2"; } || fail "writing $1/$2 failed"
  ;;
commit)
  root=$1 folder=$1/$2 file=$3 id=$4 keep=$5 tag=$6
  cat > "$folder/.crash.json.part" || fail "writing $folder/crash.json failed"
  mv -- "$folder/$file.incomplete" "$folder/$file" || fail "renaming $folder/$file.incomplete failed"
  mv -f -- "$folder/.crash.json.part" "$folder/crash.json" || fail "writing $folder/crash.json failed"
  printf '%s\n' "$id" > "$folder/.rawdump-identity.part" &&
    mv -f -- "$folder/.rawdump-identity.part" "$folder/rawdump-identity" ||
    fail "writing $folder/rawdump-identity failed"
  durable "$folder/$file" "$folder/crash.json" "$folder/rawdump-identity" "$folder" "$root"
  prune
  ;;
abandon)
  folder=$1
  shift
  for file; do rm -f -- "$folder/$file" "$folder/.$file.part"; done
  rm -f -- "$folder/.crash.json.part" "$folder/.rawdump-identity.part"
  rmdir -- "$folder" 2> /dev/null || :
  ;;
*) fail "no operation $op" ;;
esac
)SH";

}  // namespace

std::string ShellQuoted(const std::string &Text) {
  std::string Quoted = "'";
  for (const char Character : Text) {
    if (Character == '\'') {
      Quoted += "'\\''";
    } else {
      Quoted += Character;
    }
  }
  return Quoted + "'";
}

std::string CollectorCommand(const std::string &Operation,
                             const std::vector<std::string> &Arguments) {
  // The script's own name ($0) is "collector"; its words follow it.
  std::string Command = "sh -c " + ShellQuoted(Script) + " collector " + ShellQuoted(Operation);
  for (const std::string &Argument : Arguments) {
    Command += " " + ShellQuoted(Argument);
  }
  return Command;
}
