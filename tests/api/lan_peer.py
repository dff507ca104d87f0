#!/usr/bin/python3
"""A companion device on the test's own network: finds the desktop by mDNS, trusts its certificate
only by the fingerprint from the pairing code, and syncs through the device routes.

usage: lan_peer.py discover-and-sync PAYLOAD_JSON | lan_peer.py handshake PAYLOAD_JSON
Prints one JSON object with what it saw; exits 1 on a failure it can name."""
import hashlib
import http.client
import json
import socket
import ssl
import sys
import time

from zeroconf import ServiceBrowser, ServiceListener, Zeroconf


def discover(service_type, timeout):
    found = {}

    class Listener(ServiceListener):
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info is not None:
                found[name] = info

        def update_service(self, zc, type_, name):
            self.add_service(zc, type_, name)

        def remove_service(self, zc, type_, name):
            pass

    zc = Zeroconf()
    try:
        ServiceBrowser(zc, service_type, Listener())
        deadline = time.time() + timeout
        while not found and time.time() < deadline:
            time.sleep(0.1)
        return {
            name: {
                "port": info.port,
                "server": info.server,
                "addresses": info.parsed_addresses(),
                "txt": {k.decode(): (v.decode() if v is not None else None) for k, v in info.properties.items()},
            }
            for name, info in found.items()
        }
    finally:
        zc.close()


class PinnedConnection(http.client.HTTPSConnection):
    """HTTPS whose only trust is the certificate fingerprint; it offers HTTP/2 first, as a phone might."""

    def __init__(self, host, port, fingerprint):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        super().__init__(host, port, context=ctx, timeout=10)
        self.fingerprint = fingerprint

    def connect(self):
        super().connect()
        der = self.sock.getpeercert(binary_form=True)
        if hashlib.sha256(der).hexdigest() != self.fingerprint:
            raise ssl.SSLError("certificate fingerprint mismatch")
        self.alpn = self.sock.selected_alpn_protocol()


def request(conn, method, path, token, body=None):
    headers = {"Authorization": "Bearer " + token}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=headers)
    res = conn.getresponse()
    return res.status, res.read()


def main():
    mode, payload = sys.argv[1], json.loads(sys.argv[2])
    out = {}
    host = payload["host"]
    port = payload["port"]
    if mode == "discover-and-sync":
        services = discover(payload["service"], 20)
        out["services"] = services
        if not services:
            print(json.dumps(out))
            return 1
        (svc,) = services.values()
        host, port = svc["addresses"][0], svc["port"]
    conn = PinnedConnection(host, port, payload["fingerprint"])
    status, body = request(conn, "POST", "/v1/handshake", payload["token"], {"deviceName": "Test phone"})
    out["alpn"] = conn.alpn
    out["handshake"] = status
    if mode == "discover-and-sync" and status == 200:
        out["handshakeBody"] = json.loads(body)
        status, body = request(conn, "GET", "/v1/sync/manifest", payload["token"])
        manifest = json.loads(body)
        out["manifest"] = manifest
        for song in manifest["songs"]:
            status, body = request(conn, "GET", "/v1/sync/songs/" + song["id"], payload["token"])
            out["song"] = {"status": status, "body": json.loads(body)}
            status, body = request(conn, "GET", "/v1/sync/songs/" + song["id"] + "/cover", payload["token"])
            out["cover"] = {"status": status, "sha256": hashlib.sha256(body).hexdigest()}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
