#!/bin/sh
# An independent request signer built from the openssl command line, to check the
# server's signature format against code we did not write.
# usage: sign.sh SECRET METHOD URI TIMESTAMP NONCE BODYFILE
set -eu
secret=$1 method=$2 uri=$3 ts=$4 nonce=$5 bodyfile=$6
body_hash=$(openssl dgst -sha256 -r < "$bodyfile" | cut -d' ' -f1)
printf '%s\n%s\n%s\n%s\n%s' "$method" "$uri" "$ts" "$nonce" "$body_hash" |
  openssl dgst -sha256 -hmac "$secret" -r | cut -d' ' -f1
