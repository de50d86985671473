#!/usr/bin/python3
"""The exchange as a small Python script with requests.Session would do it.

Usage: requests_peer.py USER PASSWORD DOMAIN...
"""
import os
import re
import sys

import requests

SERVICE = "http://127.0.0.1:8000"
CERT_DIR = "/opt/quorvane/config/webadmin/conf/certs"
TOKEN = re.compile(rb'content="([^"]+)"')


def fetch_token(session):
    match = TOKEN.search(session.get(SERVICE + "/login.html").content)
    if match and len(match.group(1)) > 20:
        return match.group(1).decode()
    return None


def main(user, password, *domains):
    session = requests.Session()
    session.trust_env = False  # straight to the loopback service, no proxy
    token = fetch_token(session)
    if token is None:
        sys.exit("FAIL: could not extract CSRF token")
    # A list keeps the fields in this order: password, then username.
    answer = session.post(SERVICE + "/api/auth/login",
                          data=[("password", password), ("username", user)],
                          headers={"X-CSRF-Token": token})
    if answer.status_code != 200 or b'"ok"' not in answer.content:
        sys.exit(f"FAIL: login failed (status={answer.status_code}): {answer.text.strip()}")
    print(f"OK: Logged in as {user}", flush=True)

    all_uploaded = True
    for domain in domains:
        path = os.path.join(CERT_DIR, domain + ".pem")
        if not os.path.exists(path):
            path = os.path.join(CERT_DIR, domain + ".crt")
        try:
            with open(path, "rb") as f:
                content = f.read()
        except OSError:
            print(f"SKIP: {domain} (no cert file)", flush=True)
            continue
        token = fetch_token(session)
        if token is None:
            print(f"WARN: {domain} no CSRF token", flush=True)
            continue
        answer = session.post(f"{SERVICE}/api/cert/upload?ktype=pub&domain={domain}",
                              data=content,
                              headers={"X-CSRF-Token": token,
                                       "Content-Type": "application/x-pem-file"})
        if answer.status_code == 200:
            print(f"OK: {domain} cert uploaded", flush=True)
        else:
            print(f"FAIL: {domain} (status={answer.status_code}): {answer.text.strip()}",
                  flush=True)
            all_uploaded = False
    return 0 if all_uploaded else 1


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(f"Usage: {sys.argv[0]} USER PASSWORD DOMAIN...")
    sys.exit(main(*sys.argv[1:]))
