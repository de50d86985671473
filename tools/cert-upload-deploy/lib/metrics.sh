# cert-upload-deploy: status's records (cmd/status.sh) as metrics in the
# Prometheus text format, and the metrics_file that node_exporter's textfile
# collector reads. Timestamps are Unix time; a name is the label `name`, as
# status's lines show it; nothing of a key, the account or a fingerprint.
# shellcheck shell=dash

# Prints RECORDS (status_records) and STATUS (status's exit status) as
# metrics: each series with its HELP and TYPE, a family's lines together.
# With no RECORDS (status could not run) only the status and the version.
metrics_text() {  # RECORDS STATUS
    printf '%s\n' "$1" | awk -F '\t' -v status="$2" -v version="$CERT_UPLOAD_VERSION" '
        # A label value as the format requires: backslash, double quote
        # and line feed escaped.
        function label(value,    out, c, i) {
            out = ""
            for (i = 1; i <= length(value); i++) {
                c = substr(value, i, 1)
                if (c == "\\" || c == "\"") out = out "\\" c
                else if (c == "\n") out = out "\\n"
                else out = out c
            }
            return "\"" out "\""
        }
        function family(metric, help) {
            printf "# HELP %s %s\n# TYPE %s gauge\n", metric, help, metric
        }
        function series(metric, help, keys, values, count,    i) {
            family(metric, help)
            for (i = 1; i <= count; i++)
                printf "%s{name=%s} %s\n", metric, label(keys[i]), values[keys[i]]
        }
        $4 == "check" { checks[++nchecks] = $5; check_ok[$5] = ($1 == "OK") }
        $4 == "certificate" {
            ncerts++; cert[ncerts] = $5; start[$5] = $6; end[$5] = $7
            if ($8 != "") { nkeys++; keyname[nkeys] = $5; key[$5] = $8 }
            if ($9 != "") { nlast++; lastname[nlast] = $5; last[$5] = $9 }
        }
        $4 == "pending" { npend++; pendname[npend] = $5; since[$5] = $6 }
        $4 == "served" { nserved++; servedname[nserved] = $5; served[$5] = $6 }
        END {
            if (ncerts) {
                series("cert_upload_certificate_not_after_timestamp_seconds",
                       "End of the installed certificate'"'"'s validity.", cert, end, ncerts)
                series("cert_upload_certificate_not_before_timestamp_seconds",
                       "Start of the installed certificate'"'"'s validity.", cert, start, ncerts)
            }
            for (i = 1; i <= ncerts; i++) { names[i] = cert[i]; inlist[cert[i]] = 1 }
            n = ncerts
            for (i = 1; i <= npend; i++)
                if (!(pendname[i] in inlist)) { names[++n] = pendname[i]; inlist[pendname[i]] = 1 }
            if (n) {
                for (i = 1; i <= n; i++) pending[names[i]] = (names[i] in since) ? 1 : 0
                series("cert_upload_pending", "1 while the name waits for an upload, else 0.",
                       names, pending, n)
            }
            if (npend)
                series("cert_upload_pending_since_timestamp_seconds",
                       "Since when the name waits for an upload.", pendname, since, npend)
            if (nlast)
                series("cert_upload_last_success_timestamp_seconds",
                       "The last upload of the name that succeeded.", lastname, last, nlast)
            if (nkeys)
                series("cert_upload_key_matches",
                       "1 when the installed key is the certificate'"'"'s, else 0.", keyname, key, nkeys)
            if (nserved)
                series("cert_upload_served_matches",
                       "1 when the service serves the installed certificate, else 0.",
                       servedname, served, nserved)
            if (nchecks) {
                family("cert_upload_check_ok", "1 when the check of status passes, else 0.")
                for (i = 1; i <= nchecks; i++)
                    printf "cert_upload_check_ok{check=%s} %d\n", label(checks[i]), check_ok[checks[i]]
            }
            family("cert_upload_status",
                   "The exit status of status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.")
            printf "cert_upload_status %d\n", status
            family("cert_upload_build_info", "Always 1: the version of cert-upload-deploy.")
            printf "cert_upload_build_info{version=%s} 1\n", label(version)
        }'
}

# Writes status's metrics to the metrics_file of SETTINGS, when it is set:
# to a temporary file in its directory (checked first: check_metrics_dir),
# mode 0644 so that node_exporter's user reads it, then renamed into place,
# so that node_exporter never reads half a file. A file that cannot be
# written is said, and changes no outcome: returns 0 all the same, for the
# command's status is its own.
write_metrics_file() {  # SETTINGS
    local file dir records status temp
    temp=''
    file=$(setting metrics_file "$1")
    [ -n "$file" ] || return 0
    dir=${file%/*}
    dir=${dir:-/}
    if ! check_metrics_dir "$dir"; then
        say "$file: not written (metrics_file)"
        return 0
    fi
    records=$(quiet_status_records "$1")
    status=0
    status_summary "$records" >/dev/null || status=$?
    # Not *.prom until the rename: the collector reads only those.
    if temp=$(mktemp "$dir/.cert_upload.prom.XXXXXX") &&
        metrics_text "$records" "$status" >"$temp" &&
        chmod 0644 -- "$temp" &&
        mv -fT -- "$temp" "$file"; then
        return 0
    fi
    rm -f -- ${temp:+"$temp"}
    say "$file: cannot be written (metrics_file); the run goes on"
}

# status_records for the metrics file of a run that has said its own lines:
# the checks' messages stay in their records and are not logged again.
quiet_status_records() {  # SETTINGS
    (
        # shellcheck disable=SC2317 # called by the checks status_records runs
        say() { printf '%s: %s\n' "$PROG" "$(printable "$*")" >&2 || :; }
        status_records "$1"
    ) 2>/dev/null
}
