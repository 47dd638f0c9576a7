#!/bin/sh
# Regenerates the key fixtures with ssh-keygen and openssl. The tests read
# only the public halves; the private keys are thrown away.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for spec in "ed25519 -t ed25519" "ecdsa256 -t ecdsa -b 256" "ecdsa384 -t ecdsa -b 384" \
            "ecdsa521 -t ecdsa -b 521" "rsa -t rsa -b 2048"; do
  set -- $spec
  name=$1; shift
  ssh-keygen -q -N '' -C "fixture-$name" "$@" -f "$tmp/$name"
  cp "$tmp/$name.pub" "ssh-$name.pub"
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$tmp/p384.pem"
openssl pkey -in "$tmp/p384.pem" -pubout -outform DER -out p384.spki.der
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa.pem"
openssl pkey -in "$tmp/rsa.pem" -pubout -outform DER -out rsa.spki.der
openssl genpkey -algorithm X25519 -out "$tmp/x25519.pem"
openssl pkey -in "$tmp/x25519.pem" -pubout -outform DER -out x25519.spki.der
