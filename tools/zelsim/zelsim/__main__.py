"""Starts the emulator: python3 -m zelsim [options] (run from tools/zelsim)."""

import argparse
import sys
import threading

from .auth import Verifier
from .control import ControlHandler
from .credentials import Credentials
from .faults import Faults
from .imds import MetadataHandler, Tokens
from .plainhttp import SideServer
from .reqlog import RequestLog
from .server import EmulatorServer
from .service import Service
from .storage import Store
from .tlsgen import make_certificates, server_context
from .wire import ServiceError


LOOPBACK = "127.0.0.1"


def _key(text):
    parts = text.split(":")
    if len(parts) not in (2, 3) or not all(parts[:2]):
        raise argparse.ArgumentTypeError("a key is ID:SECRET or ID:SECRET:TOKEN")
    return parts + [""] * (3 - len(parts))


def parse_args(argv):
    p = argparse.ArgumentParser(prog="zelsim", description="Local emulator of the zel object-storage service.")
    p.add_argument("--port", type=int, default=0, help="object endpoint port; 0 picks one (default)")
    p.add_argument("--control-port", type=int, default=0, help="control endpoint port; 0 picks one")
    p.add_argument("--imds-port", type=int, default=0, help="instance-metadata endpoint port; 0 picks one")
    p.add_argument("--domain", default="zel.test", help="buckets are <bucket>.<domain> (default zel.test)")
    p.add_argument("--region", default=None, help="the only region version 4 signatures may name (default: any)")
    p.add_argument("--data-dir", default=None, help="keep objects under this directory (default: in memory)")
    p.add_argument("--bucket", action="append", default=[], help="create this bucket at start (repeatable)")
    p.add_argument("--key", action="append", type=_key, default=[], help="accept ID:SECRET[:TOKEN] (repeatable; visible in ps)")
    p.add_argument("--keys-file", default=None, help="accept the ID:SECRET[:TOKEN] lines of this file")
    p.add_argument("--anonymous", action="store_true", help="accept every request without checking signatures")
    p.add_argument("--skew", type=int, default=900, help="allowed clock skew of signed requests, seconds (default 900)")
    p.add_argument("--role", default="zelsim-role", help="role name of the instance-metadata endpoint")
    p.add_argument("--imds-require-token", action="store_true", help="refuse credential reads without a session token")
    p.add_argument("--cred-ttl", type=int, default=3600, help="lifetime of role credentials, seconds (default 3600)")
    p.add_argument("--cred-rotate-before", type=int, default=1500,
                   help="issue new role credentials this long before expiry (default 1500; at most half the lifetime)")
    p.add_argument("--cred-grace", type=int, default=60, help="expired role credentials still accepted this long (default 60)")
    p.add_argument("--min-part-size", type=int, default=100 * 1024, help="smallest part but the last (default 102400)")
    p.add_argument("--request-log", default=None, help="append one JSON line per request to this file")
    p.add_argument("--tls-dir", default=None, help="certificates of CONNECT tunnels to port 443; made when missing")
    p.add_argument("--make-certs", metavar="DIR", default=None, help="only write a CA and a *.domain certificate to DIR")
    return p.parse_args(argv)


def _serve_in_background(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.make_certs:
        make_certificates(args.make_certs, args.domain)
        return 0
    if args.keys_file:
        with open(args.keys_file) as src:
            lines = [line.strip() for line in src if line.strip() and not line.startswith("#")]
        try:
            args.key += [_key(line) for line in lines]
        except argparse.ArgumentTypeError as err:
            print("zelsim: %s: %s" % (args.keys_file, err), file=sys.stderr)
            return 2
    if not args.key and not args.anonymous:
        print("zelsim: give at least one --key ID:SECRET, or --anonymous", file=sys.stderr)
        return 2
    credentials = Credentials(args.cred_ttl, args.cred_rotate_before, args.cred_grace)
    for key_id, secret, token in args.key:
        credentials.add(key_id, secret, token)
    store = Store(args.data_dir)
    for name in args.bucket:
        try:
            store.create_bucket(name)
        except ServiceError as err:
            if err.code != "BucketAlreadyExists":
                print("zelsim: bucket %s: %s" % (name, err.message), file=sys.stderr)
                return 2
    faults = Faults()
    service = Service(store, faults, args.domain.lower(), args.min_part_size)
    verifier = None if args.anonymous else Verifier(credentials, args.skew, args.region)
    tls = server_context(args.tls_dir, args.domain) if args.tls_dir else None
    request_log = RequestLog(args.request_log)
    objects = EmulatorServer((LOOPBACK, args.port), service, verifier, request_log, tls)

    control = SideServer((LOOPBACK, args.control_port), ControlHandler)
    control.faults, control.credentials = faults, credentials
    imds = SideServer((LOOPBACK, args.imds_port), MetadataHandler)
    imds.credentials, imds.tokens, imds.role, imds.require_token = credentials, Tokens(), args.role, args.imds_require_token
    imds.faults, imds.request_log = faults, request_log

    control_port = _serve_in_background(control)
    imds_port = _serve_in_background(imds)
    print("zelsim ready port=%d control_port=%d imds_port=%d" % (objects.server_address[1], control_port, imds_port), flush=True)
    try:
        objects.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
