#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate for 127.0.0.1 and
# localhost signed by it, for the local receiver:
#   scripts/make-cert.sh DIR   ->  DIR/ca.crt DIR/server.crt DIR/server.key
# Point the agent at the CA with SSL_CERT_FILE=DIR/ca.crt; the system's
# trust store is not touched.
set -euo pipefail
dir="${1:-run/tls}"
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 \
  -keyout ca.key -out ca.crt -subj "/CN=hostagent test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -keyout server.key -out server.csr \
  -subj "/CN=127.0.0.1" 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -sha256 \
  -extfile server.ext -out server.crt 2>/dev/null
rm -f server.csr server.ext ca.srl
chmod 644 ca.crt server.crt
echo "make-cert: $dir/ca.crt (test CA), $dir/server.crt and $dir/server.key (127.0.0.1, localhost)"
