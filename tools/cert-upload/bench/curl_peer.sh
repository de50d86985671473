#!/bin/bash
# The exchange as a shell script with the curl command line: a cookie-jar
# file shared by the curl processes, grep for the token, one curl per request.
#
# Usage: curl_peer.sh USER PASSWORD DOMAIN...
set -u
service=http://127.0.0.1:8000
certs=/opt/quorvane/config/webadmin/conf/certs
jar=$(mktemp)
trap 'rm -f "$jar"' EXIT

# Prints the first content="..." value of the login page if it is long enough.
fetch_token() {
  local token
  token=$(curl -s -b "$jar" -c "$jar" "$service/login.html" |
    grep -o 'content="[^"]\+"' | head -n 1 | cut -d '"' -f 2)
  [ "${#token}" -gt 20 ] && printf '%s\n' "$token"
}

if [ $# -lt 3 ]; then
  echo "Usage: $0 USER PASSWORD DOMAIN..." >&2
  exit 1
fi
user=$1 password=$2
shift 2

token=$(fetch_token) || { echo "FAIL: could not extract CSRF token" >&2; exit 1; }
answer=$(curl -s -b "$jar" -c "$jar" -w '\n%{http_code}' -H "X-CSRF-Token: $token" \
  --data-urlencode "password=$password" --data-urlencode "username=$user" \
  "$service/api/auth/login")
status=${answer##*$'\n'}
if [ "$status" != 200 ] || ! grep -q '"ok"' <<<"${answer%$'\n'*}"; then
  echo "FAIL: login failed (status=$status)" >&2
  exit 1
fi
echo "OK: Logged in as $user"

all_uploaded=1
for domain in "$@"; do
  file=$certs/$domain.pem
  [ -e "$file" ] || file=$certs/$domain.crt
  if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    echo "SKIP: $domain (no cert file)"
    continue
  fi
  if ! token=$(fetch_token); then
    echo "WARN: $domain no CSRF token"
    continue
  fi
  status=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" \
    -H "X-CSRF-Token: $token" -H 'Content-Type: application/x-pem-file' \
    --data-binary "@$file" "$service/api/cert/upload?ktype=pub&domain=$domain")
  if [ "$status" = 200 ]; then
    echo "OK: $domain cert uploaded"
  else
    echo "FAIL: $domain (status=$status)"
    all_uploaded=0
  fi
done
[ "$all_uploaded" = 1 ]
