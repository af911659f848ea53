# Shared by the test-server scripts (sourced, not run). Several CTest runs may use
# one loopback server at once (parallel worktrees, a sanitizer build next to the
# normal one), so "stop" only stops the server when no other live run holds it.
# A lease is a file named after the PID of the process that asked for the server:
# the ctest process that runs both the start and the stop test, or the shell that
# ran the script by hand. POSTRIX_SERVER_LEASE names a different holder.

lease_holder() { echo "${POSTRIX_SERVER_LEASE:-$PPID}"; }

lease_add() {    # DIR
  mkdir -p "$1"
  : > "$1/$(lease_holder)"
}

# Drops the caller's lease and those of processes that no longer exist; succeeds
# when no lease is left.
lease_release_last() {    # DIR
  local d=$1 f
  rm -f "$d/$(lease_holder)"
  [[ -d $d ]] || return 0
  for f in "$d"/*; do
    [[ -e $f ]] || continue
    kill -0 "$(basename "$f")" 2>/dev/null || rm -f "$f"
  done
  [[ -z $(ls -A "$d" 2>/dev/null) ]]
}

require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$0: must run as root (it starts a server as its own service user)" >&2
    exit 1
  fi
}

# The folder a script owns and removes whole must be its own: an absolute path without
# "." or ".." parts whose last part starts with EXPECTED (e.g. "postrix-postfix"), below
# some folder other than "/". An empty, "/" or mistyped POSTRIX_*_DIR fails here, before
# anything is written or removed.
require_own_base() {    # DIR EXPECTED
  local d=$1 name
  name=${d##*/}
  if [[ $d != /* || $d == */ || /$d/ == */./* || /$d/ == */../* || $name != "$2"* || ${d%/*} == "" ]]; then
    echo "$0: refusing to use '$d' as the server folder: it must be an absolute path ending in a folder named $2*" >&2
    exit 1
  fi
}
