#!/usr/bin/env bash
# Generates a throw-away test CA and a server certificate for localhost / 127.0.0.1
# signed by it, for the loopback test servers and for TLS tests that need a chain to
# verify. Writes into OUTDIR (default: ./certs):
#   ca.pem ca.key            the test CA (self-signed, CA:TRUE)
#   server.pem server.key    leaf for DNS:localhost, IP:127.0.0.1 (unencrypted key)
#   server-chain.pem         leaf followed by the CA
# Existing files are kept, so running it twice is harmless and a server keeps its chain.
set -euo pipefail
out=${1:-certs}
mkdir -p "$out"
cd "$out"
days=3650

if [[ ! -s ca.pem || ! -s ca.key ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
    -keyout ca.key -out ca.pem -subj "/O=Postrix Test/CN=Postrix Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  rm -f server.pem server.key server-chain.pem
fi

if [[ ! -s server.pem || ! -s server.key ]]; then
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
    -subj "/O=Postrix Test/CN=localhost" 2>/dev/null
  cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days "$days" -sha256 -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
  cat server.pem ca.pem > server-chain.pem
fi
chmod 0644 ca.pem server.pem server-chain.pem
chmod 0600 ca.key server.key
