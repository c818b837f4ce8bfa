#!/bin/sh
# A test CA made with "openssl ca" in DIR, for OCSP tests:
#   ca.pem/ca.key        the CA, which also signs its OCSP responses
#   ocsp.pem/ocsp.key    a delegated OCSP signer issued by the CA
#   leaf.pem/leaf.key    a good certificate, CN "leaf"
#   revoked.pem/.key     a revoked one, CN "revoked"
#   index.txt            the CA's database, for "openssl ocsp -index"
# Each certificate names http://127.0.0.1:PORT/URI as its OCSP responder.
# usage: ocsp_ca.sh DIR PORT [URI]
set -eu

dir=$1
port=$2
uri=${3:-}

mkdir -p "$dir/new"
cd "$dir"
: > index.txt
echo 1000 > serial

cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca

[ test_ca ]
dir = .
database = index.txt
new_certs_dir = new
serial = serial
default_md = sha256
default_days = 30
policy = anything
unique_subject = no
copy_extensions = none

[ anything ]
commonName = supplied

[ req ]
distinguished_name = dn
prompt = no

[ dn ]
CN = unused

[ leaf_ext ]
basicConstraints = CA:false
keyUsage = digitalSignature
extendedKeyUsage = serverAuth, clientAuth
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$port/$uri
subjectAltName = DNS:localhost, IP:127.0.0.1

[ ocsp_ext ]
basicConstraints = CA:false
keyUsage = digitalSignature
extendedKeyUsage = OCSPSigning

[ ca_ext ]
basicConstraints = critical, CA:true
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 \
        -out "$1.key" 2>/dev/null
}

key ca
openssl req -config ca.cnf -new -x509 -key ca.key -subj "/CN=Test OCSP CA" \
    -extensions ca_ext -days 30 -out ca.pem

issue() {
    key "$1"
    openssl req -config ca.cnf -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
    openssl ca -config ca.cnf -batch -notext -extensions "$2" \
        -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" 2>/dev/null
}

issue leaf leaf_ext
issue revoked leaf_ext
issue ocsp ocsp_ext

openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key \
    -revoke revoked.pem 2>/dev/null
