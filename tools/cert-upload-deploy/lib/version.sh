# cert-upload-deploy: the version of the package it comes with, the
# project's (the package test checks that they agree).
# shellcheck shell=dash

# shellcheck disable=SC2034 # read by metrics.sh
CERT_UPLOAD_VERSION=1.0.0
