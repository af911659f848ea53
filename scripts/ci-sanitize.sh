#!/usr/bin/env bash
# Builds the protocol-facing test programs and the libFuzzer targets with clang under
# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer into build-asan/
# (or $ASAN_BUILD_DIR), then runs their tests and each fuzz target for
# $POSTRIX_FUZZ_SECONDS (default 30) seconds. Any sanitizer report fails the run.
# test_dispatch runs the dispatch against the scripted server in process; test_delivery
# starts the program and the queue tool as processes; they are built here
# with the sanitizers too, so a crash of the running copy is caught where it happens.
# Expects the packages of scripts/install-deps.sh (scripts/test.sh installs them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ASAN_BUILD_DIR:-$here/build-asan}
fuzz_seconds=${POSTRIX_FUZZ_SECONDS:-30}
wanted=(test_engine test_auth test_charsets test_tls test_compose test_lookup test_journal test_dispatch test_delivery)

# Discovery runs the test programs at build time, so the options apply to the build too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/scripts/lsan.supp:print_suppressions=0}
export QT_QPA_PLATFORM=offscreen

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOSTRIX_SANITIZE=ON -DPOSTRIX_FUZZ=ON -DPOSTRIX_FUZZ_SECONDS="$fuzz_seconds" -DPOSTRIX_WERROR=ON >/dev/null

available=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
targets=()
labels=()
for t in "${wanted[@]}"; do
  if grep -qx "$t" <<<"$available"; then
    targets+=("$t")
    labels+=("${t#test_}")
  fi
done
while read -r t; do
  [[ -n $t ]] && targets+=("$t")
done < <(grep '^fuzz_' <<<"$available" || true)
if ((${#targets[@]} == 0)); then
  echo "ci-sanitize: nothing to build" >&2
  exit 1
fi
grep -q '^fuzz_' <<<"$(printf '%s\n' "${targets[@]}")" && labels+=(fuzz)

echo "ci-sanitize: building ${targets[*]}"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

cd "$build"
label_re="^($(IFS='|'; echo "${labels[*]}"))\$"
ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 900 -L "$label_re"
