#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a real SMTP server on loopback
# (Postfix with STARTTLS and AUTH LOGIN, tests/servers/postfix.sh), prepares a program
# folder (build/demo: the binary, Quendral.ini, SQLite databases with Settings and a few
# queued mails, a PEM folder with a test CA, key and certificate), runs the program until
# it has sent everything and ended, copies the delivered mails into build/demo/delivered
# and shows them and the log. On every way out it gives the mail server back (tests/
# servers/lease.sh): Postfix stops unless a test run is still using it.
# Run as root: Postfix runs as its own service user.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)" --target postrix postrix-queue

# The mail server. Its certificate chains to the test CA that the program will trust.
# The lease is this shell's: a test run that starts or stops the server meanwhile keeps it
# running for the demo, and the trap gives it back however the demo ends.
export POSTRIX_SERVER_LEASE=$$
trap 'bash "$here/tests/servers/postfix.sh" stop' EXIT
bash "$here/tests/servers/postfix.sh" start
postfix_dir=${POSTRIX_POSTFIX_DIR:-/tmp/postrix-postfix}
mailbox=$postfix_dir/mail/catchall/new
ca=$postfix_dir/certs/ca.pem

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/PEM/TrustedCaStore" "$demo/files"
cp "$build/postrix" "$build/postrix-queue" "$demo/"

# TLS files of the program, relative to its working folder: a client key encrypted with
# the pass phrase of the "Email" section, its certificate, and the trusted CA.
openssl req -x509 -newkey rsa:2048 -sha256 -days 365 -subj "/CN=Quendral demo client" \
  -passout pass:bluekite -keyout "$demo/PEM/01key.pem" -out "$demo/PEM/01cert.pem" 2>/dev/null
cp "$ca" "$demo/PEM/TrustedCABundle.pem"
cp "$ca" "$demo/PEM/TrustedCaStore/" && openssl rehash "$demo/PEM/TrustedCaStore" 2>/dev/null || true

cat > "$demo/Quendral.ini" <<'INI'
; Shared with Quendral: the section "Database" is Quendral's, "Email" is the program's own.
[Database]
Name=Quendral.accdb
MsSql adat szerver=0
[Email]
VerifyPeer=1
PemPassPhrase=bluekite
INI

printf '%s' "postrix-secret" > "$demo/smtp-password"
chmod 600 "$demo/smtp-password"
cd "$demo"
./postrix-queue init --smtp-host localhost --smtp-port 10587 --smtp-user postrix \
  --smtp-password-file smtp-password --from "Quendral Demo <quendral@example.test>"
rm -f smtp-password

printf 'Napi jelentés\r\nHőmérséklet;Nyomás\r\n21,5;1013\r\n' > files/jelentes.csv
head -c 30000 /dev/urandom > files/trend.bin
./postrix-queue add --to "operator@example.test" --subject "Riasztás: árvíztűrő tükörfúrógép" \
  --body $'Kedves Kolléga!\r\n\r\nA 3. tartály hőmérséklete túllépte a határértéket.\r\nÜdvözlettel: Quendral'
./postrix-queue add --to "operator@example.test" --subject "Napi jelentés" \
  --body $'A mai jelentés csatolva.\r\n.Pont a sor elején.' --attach files/jelentes.csv --attach files/trend.bin
./postrix-queue add --to "operator@example.test" --subject "Hiányzó melléklet" \
  --body "Ez a levél egy nem létező fájlra hivatkozik." --attach files/nincs-ilyen.pdf

echo "Queued:"
./postrix-queue list --pending
before=$(ls "$mailbox" 2>/dev/null | wc -l)

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: running offscreen."
  export QT_QPA_PLATFORM=offscreen
fi
# The program ends by itself once the queue is empty.
timeout 300 ./postrix && status=0 || status=$?

echo
echo "Program exit code: $status"
echo "Rows after the run:"
./postrix-queue list
after=$(ls "$mailbox" 2>/dev/null | wc -l)
# The server's mailbox goes with the server; the demo keeps its own copy.
mkdir -p "$demo/delivered"
ls -t "$mailbox" | head -n $((after - before)) | while read -r m; do cp "$mailbox/$m" "$demo/delivered/"; done
echo
echo "Delivered mails ($((after - before)) new): $demo/delivered"
ls "$demo/delivered" | sed "s|^|  $demo/delivered/|"
echo "Log: $(ls "$demo"/LOG/*.TXT)"
echo "--- last lines of the log"
tail -n 40 "$demo"/LOG/*.TXT
exit "$status"
