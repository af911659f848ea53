#!/usr/bin/env bash
# Installs what is missing, builds the program, and runs it in a fresh program folder
# (build/demo: the binary, Quendral.ini, and the LOG and ADAT folders it makes) — with a
# window where a display exists, offscreen otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)" --target postrix

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
cp "$build/postrix" "$demo/"
cat > "$demo/Quendral.ini" <<'INI'
; Shared with Quendral. Only the section "Database" is read; missing keys get defaults.
[Database]
Name=Quendral.accdb
INI

cd "$demo"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: running offscreen for 10 seconds."
  QT_QPA_PLATFORM=offscreen timeout 10 ./postrix || [[ $? -eq 124 ]]
else
  ./postrix
fi

echo
echo "Program folder: $demo"
echo "--- Quendral.ini after the run"
cat "$demo/Quendral.ini"
echo "--- log files"
for f in "$demo"/LOG/*.TXT; do
  [[ -e $f ]] || continue
  echo "$f:"
  cat "$f"
done
