#!/usr/bin/env bash
# Private Postfix instance on loopback for the integration tests. Runs beside (and never
# touches) a system-wide Postfix: its own config, queue, data and log folders under
# $POSTRIX_POSTFIX_DIR (default /tmp/postrix-postfix), no chroot, high ports only.
#
#   127.0.0.1:10025  plain SMTP, AUTH PLAIN LOGIN CRAM-MD5 without TLS, no STARTTLS
#   127.0.0.1:10587  STARTTLS offered, AUTH only after TLS
#   127.0.0.1:10465  implicit TLS (wrapper mode) with AUTH
#   127.0.0.1:10026  plain, no STARTTLS, no AUTH
#
# Every recipient of every domain is accepted and delivered, one file per recipient,
# into the Maildir $DIR/mail/catchall/new. Postfix prepends Return-Path, Delivered-To
# and Received, stores lines with LF endings and undoes dot-stuffing; it rewrites no
# header and adds no missing header, so the message is otherwise byte for byte what
# the client sent. The SASL user is "postrix" (realm postrix.test) with the password
# "postrix-secret". The server certificate (localhost, 127.0.0.1) is signed by the
# test CA $DIR/certs/ca.pem.
#
# The ports, the folder and the SASL login follow POSTRIX_SMTP_PORT_AUTH, _NOAUTH,
# _STARTTLS, _TLS, POSTRIX_POSTFIX_DIR, POSTRIX_SASL_USER, _REALM and _PASSWORD, as
# tests/support/ServerEnv.h does.
#
# Usage: postfix.sh start | stop [--force] | status
# "start" is idempotent and returns once every port answers; "stop" stops and removes
# the instance when no other run still holds it (see lease.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lease.sh"

base=${POSTRIX_POSTFIX_DIR:-/tmp/postrix-postfix}
require_own_base "$base" postrix-
sasl_user=${POSTRIX_SASL_USER:-postrix}
sasl_realm=${POSTRIX_SASL_REALM:-postrix.test}
sasl_password=${POSTRIX_SASL_PASSWORD:-postrix-secret}
etc=$base/etc
lock=$base.lock
port_auth=${POSTRIX_SMTP_PORT_AUTH:-10025}
port_noauth=${POSTRIX_SMTP_PORT_NOAUTH:-10026}
port_starttls=${POSTRIX_SMTP_PORT_STARTTLS:-10587}
port_tls=${POSTRIX_SMTP_PORT_TLS:-10465}
plain_ports=("$port_auth" "$port_noauth" "$port_starttls")

master_running() {
  local pidfile=$base/queue/pid/master.pid pid
  [[ -s $pidfile ]] || return 1
  pid=$(tr -d ' \n' < "$pidfile")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

greets() {    # PORT: the service answers with a 220 greeting
  local reply
  reply=$(timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && head -c 3 <&3" 2>/dev/null) || return 1
  [[ $reply == 220 ]]
}

greets_tls() {    # PORT: the wrapper-mode service completes a verified handshake and answers
  curl -sS --max-time 5 --cacert "$base/certs/ca.pem" -X NOOP "smtps://127.0.0.1:$1" >/dev/null 2>&1
}

all_answer() {
  local p
  for p in "${plain_ports[@]}"; do greets "$p" || return 1; done
  greets_tls "$port_tls"
}

write_config() {
  local daemon_dir
  daemon_dir=$(postconf -dh daemon_directory)
  mkdir -p "$etc" "$base/queue" "$base/data" "$base/log" "$etc/sasl" "$base/mail/catchall"/{new,cur,tmp}
  chmod 0755 "$base" "$base/mail"
  chown -R 65534:65534 "$base/mail/catchall"
  chown postfix:postfix "$base/data"

  bash "$here/make-certs.sh" "$base/certs"

  # Every domain is a virtual mailbox domain and every address maps to one Maildir.
  echo '/./ OK' > "$etc/any-domain"

  cat > "$etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $base/queue
data_directory = $base/data
daemon_directory = $daemon_dir
mail_owner = postfix
setgid_group = postdrop
maillog_file = $base/log/maillog
maillog_file_prefixes = $base
myhostname = mail.postrix.test
mydomain = postrix.test
myorigin = \$myhostname
mydestination =
relay_domains =
alias_maps =
alias_database =
local_recipient_maps =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
biff = no
smtpd_banner = \$myhostname ESMTP Postfix (Postrix test)
smtpd_peername_lookup = no
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 100
smtpd_hard_error_limit = 200
smtpd_relay_restrictions = permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination
local_header_rewrite_clients =
message_size_limit = 104857600
mailbox_size_limit = 0
virtual_mailbox_limit = 0
virtual_mailbox_domains = regexp:$etc/any-domain
virtual_mailbox_base = $base/mail
virtual_mailbox_maps = static:catchall/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
# Debian's Postfix reads smtpd.conf from \$config_directory/sasl whatever this says.
cyrus_sasl_config_path = $etc/sasl
smtpd_sasl_local_domain = $sasl_realm
smtpd_sasl_security_options = noanonymous
smtpd_sasl_tls_security_options = noanonymous
smtpd_tls_cert_file = $base/certs/server.pem
smtpd_tls_key_file = $base/certs/server.key
smtpd_tls_session_cache_database =
smtpd_tls_loglevel = 1
CF

  cat > "$etc/master.cf" <<CF
127.0.0.1:$port_auth inet n - n - - smtpd
  -o syslog_name=postfix/auth-plain
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_security_level=none
  -o smtpd_tls_auth_only=no
127.0.0.1:$port_noauth inet n - n - - smtpd
  -o syslog_name=postfix/noauth
  -o smtpd_sasl_auth_enable=no
  -o smtpd_tls_security_level=none
127.0.0.1:$port_starttls inet n - n - - smtpd
  -o syslog_name=postfix/starttls
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_security_level=may
  -o smtpd_tls_auth_only=yes
127.0.0.1:$port_tls inet n - n - - smtpd
  -o syslog_name=postfix/implicit-tls
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_wrappermode=yes
  -o smtpd_tls_security_level=encrypt
pickup     unix  n - n 60   1 pickup
cleanup    unix  n - n -    0 cleanup
qmgr       unix  n - n 300  1 qmgr
tlsmgr     unix  - - n 1000? 1 tlsmgr
rewrite    unix  - - n -    - trivial-rewrite
bounce     unix  - - n -    0 bounce
defer      unix  - - n -    0 bounce
trace      unix  - - n -    0 bounce
verify     unix  - - n -    1 verify
flush      unix  n - n 1000? 0 flush
proxymap   unix  - - n -    - proxymap
proxywrite unix  - - n -    1 proxymap
smtp       unix  - - n -    - smtp
relay      unix  - - n -    - smtp
showq      unix  n - n -    - showq
error      unix  - - n -    - error
retry      unix  - - n -    - error
discard    unix  - - n -    - discard
local      unix  - n n -    - local
virtual    unix  - n n -    - virtual
lmtp       unix  - - n -    - lmtp
anvil      unix  - - n -    1 anvil
scache     unix  - - n -    1 scache
postlog    unix-dgram n - n - 1 postlogd
CF

  cat > "$etc/sasl/smtpd.conf" <<CF
pwcheck_method: auxprop
auxprop_plugin: sasldb
mech_list: PLAIN LOGIN CRAM-MD5
sasldb_path: $etc/sasl/sasldb2
CF
  rm -f "$etc/sasl/sasldb2"
  printf '%s' "$sasl_password" | saslpasswd2 -p -c -f "$etc/sasl/sasldb2" -u "$sasl_realm" "$sasl_user"
  # smtpd runs as the postfix user and must read the secrets (CRAM-MD5 needs them in clear).
  chown root:postfix "$etc/sasl/sasldb2"
  chmod 0640 "$etc/sasl/sasldb2"
}

start() {
  require_root
  exec 9>"$lock"
  flock 9
  if master_running && all_answer; then
    lease_add "$base/leases"
    echo "postfix: already running in $base"
    return 0
  fi
  if master_running; then
    postfix -c "$etc" stop >/dev/null 2>&1 || true
    wait_master_gone
  fi
  rm -rf "$base"
  write_config
  postfix -c "$etc" check >/dev/null 2>&1 || postfix -c "$etc" check
  # The daemons must not inherit the lock descriptor, or they would hold the lock for life.
  postfix -c "$etc" start >/dev/null 2>&1 9>&- || { postfix -c "$etc" start 9>&-; exit 1; }
  local i up=0
  for ((i = 0; i < 150; i++)); do
    if all_answer; then up=1; break; fi
    sleep 0.2
  done
  if ((!up)); then
    echo "postfix: the services did not answer; log follows" >&2
    tail -n 40 "$base/log/maillog" >&2 2>/dev/null || true
    exit 1
  fi
  lease_add "$base/leases"
  echo "postfix: running in $base (ports ${plain_ports[*]} $port_tls)"
}

wait_master_gone() {
  local i
  for ((i = 0; i < 100; i++)); do
    master_running || return 0
    sleep 0.1
  done
  postfix -c "$etc" abort >/dev/null 2>&1 || true
}

stop() {
  require_root
  exec 9>"$lock"
  flock 9
  if [[ ${1:-} != --force ]] && ! lease_release_last "$base/leases"; then
    echo "postfix: still in use by another run, left running"
    return 0
  fi
  if master_running; then
    postfix -c "$etc" stop >/dev/null 2>&1 || true
    wait_master_gone
  fi
  rm -rf "$base"
  echo "postfix: stopped"
}

status() {
  if master_running && all_answer; then
    echo "postfix: running in $base"
  else
    echo "postfix: not running"
    return 3
  fi
}

case ${1:-} in
  start) start ;;
  stop) stop "${2:-}" ;;
  status) status ;;
  *) echo "usage: $0 start|stop [--force]|status" >&2; exit 2 ;;
esac
