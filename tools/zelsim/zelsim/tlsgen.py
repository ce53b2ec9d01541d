"""A test CA and a wildcard certificate for the emulator's domain, made with openssl."""

import os
import ssl
import subprocess
import tempfile

CA_CERT = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"


def _openssl(*args):
    subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, domain):
    """Writes ca.pem/ca.key and server.pem/server.key for *.domain into directory."""
    os.makedirs(directory, exist_ok=True)
    path = lambda name: os.path.join(directory, name)
    old_umask = os.umask(0o077)
    try:
        _openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", path(CA_KEY), "-out", path(CA_CERT), "-days", "3650", "-subj", "/CN=zelsim test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        )
        with tempfile.TemporaryDirectory() as scratch:
            csr = os.path.join(scratch, "server.csr")
            ext = os.path.join(scratch, "server.ext")
            with open(ext, "w") as out:
                out.write(
                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.%s,DNS:%s\n" % (domain, domain)
                )
            _openssl(
                "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", path(SERVER_KEY), "-out", csr, "-subj", "/CN=*.%s" % domain,
            )
            _openssl(
                "x509", "-req", "-in", csr, "-CA", path(CA_CERT), "-CAkey", path(CA_KEY), "-set_serial",
                str(int.from_bytes(os.urandom(8), "big")), "-days", "825", "-out", path(SERVER_CERT), "-extfile", ext,
            )
    finally:
        os.umask(old_umask)
    for name in (CA_CERT, SERVER_CERT):
        os.chmod(path(name), 0o644)


def server_context(directory, domain):
    """The TLS context of CONNECT tunnels; makes the certificates when missing."""
    cert, key = os.path.join(directory, SERVER_CERT), os.path.join(directory, SERVER_KEY)
    if not (os.path.exists(cert) and os.path.exists(key)):
        make_certificates(directory, domain)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
