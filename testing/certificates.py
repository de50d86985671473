"""Certificates for the test suites, made with openssl (or, for dates
openssl req cannot set, with Python's cryptography), laid out as the renewal
clients lay them out; and what a certificate is: its fingerprint, serial and
public key."""

import os
import subprocess

# openssl req's options for each key type the clients make.
KEY_TYPES = {
    "p256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "rsa": ["-newkey", "rsa:2048"],
    "ed25519": ["-newkey", "ed25519"],
    # A key file of two pages (about 5 KiB), made in about a second.
    "rsa-large": ["-newkey", "rsa:6144", "-pkeyopt", "rsa_keygen_primes:4"],
}


def _openssl(*args, data=None):
    result = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60,
                            stdin=None if data is not None else subprocess.DEVNULL)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode())
    return result.stdout


def make_certificate(directory, names, days=30, ca=None, key_type="p256"):
    """A self-signed certificate for NAMES (the first also its common name),
    as a chain file (leaf, then CA when given) like the clients write, its
    key beside it as privkey.pem (certbot's names); returns the chain's path."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, "privkey.pem")
    leaf = os.path.join(directory, "leaf.pem")
    # openssl reads the extension as a configuration value: escape its
    # quoting, variable and comment characters.
    escaped = ["".join("\\" + c if c in "\\'\"$#" else c for c in name) for name in names]
    san = "subjectAltName=" + ",".join("DNS:" + name for name in escaped)
    _openssl("req", "-x509", *KEY_TYPES[key_type], "-nodes", "-keyout", key, "-out", leaf,
             "-days", str(days), "-subj", "/CN=" + names[0][:64], "-addext", san)
    chain = os.path.join(directory, "fullchain.pem")
    with open(chain, "wb") as out, open(leaf, "rb") as first:
        out.write(first.read())
        if ca:
            with open(ca, "rb") as second:
                out.write(second.read())
    return chain


def make_dated_certificate(directory, names, not_before, not_after):
    """A certificate for NAMES valid from NOT_BEFORE to NOT_AFTER (datetimes),
    written as make_certificate writes one; returns the chain's path."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(directory, exist_ok=True)
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    certificate = (x509.CertificateBuilder()
                   .subject_name(subject).issuer_name(subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(not_before).not_valid_after(not_after)
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]),
                                  critical=False)
                   .sign(key, hashes.SHA256()))
    with open(os.path.join(directory, "privkey.pem"), "wb") as file:
        file.write(key.private_bytes(serialization.Encoding.PEM,
                                     serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()))
    chain = os.path.join(directory, "fullchain.pem")
    with open(chain, "wb") as file:
        file.write(certificate.public_bytes(serialization.Encoding.PEM))
    return chain


def key_of(chain):
    """The key that make_certificate wrote beside CHAIN."""
    return os.path.join(os.path.dirname(chain), "privkey.pem")


def fingerprint(path):
    """The SHA-256 fingerprint of the certificate in PATH, as openssl prints it."""
    text = _openssl("x509", "-in", path, "-noout", "-fingerprint", "-sha256")
    return text.decode().strip().partition("=")[2]


def serial(path):
    return _openssl("x509", "-in", path, "-noout", "-serial").strip()


def facts(certificate):
    """(serial, public key) of a certificate, DER bytes or a PEM file's path."""
    if isinstance(certificate, str):
        text = _openssl("x509", "-in", certificate, "-noout", "-serial", "-pubkey")
    else:
        text = _openssl("x509", "-inform", "DER", "-noout", "-serial", "-pubkey",
                        data=certificate)
    first, _, key = text.decode().partition("\n")
    return first.strip(), key.strip()
