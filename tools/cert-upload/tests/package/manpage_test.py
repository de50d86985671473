"""Checks the manual page cert-upload(1).

It must render without a single warning (mandoc's lint, groff with every
warning on, and man -l as a user runs it), and it must tell the truth about
the tool: every report line the program defines is documented, word for word
and under its stream, and no line is documented that the program lacks. The
hook commands of its renewal recipes are those of cert-upload-deploy(8),
whose suite runs them.

Usage: manpage_test.py MAN_PAGE RUN_REPORT_HEADER VERSION
"""

import os
import re
import subprocess
import sys

REPORT_KINDS = ("Usage:", "FAIL:", "WARN:", "SKIP:", "OK:")
STREAM_HEADINGS = {"Standard error": "kErr", "Standard output": "kOut"}


def run(command, **kwargs):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    return subprocess.run(command, capture_output=True, text=True, env=env, **kwargs)


def lint_messages(page):
    """Every complaint of the three formatters, as (tool, text) pairs."""
    checks = [
        ("mandoc -T lint", ["mandoc", "-T", "lint", page], "stdout"),
        ("groff -wall", ["groff", "-wall", "-man", "-z", page], "stderr"),
        ("man -l", ["man", "--warnings", "-l", page], "stderr"),
    ]
    messages = []
    for name, command, stream in checks:
        result = run(command)
        text = (getattr(result, stream) + ("" if stream == "stderr" else result.stderr)).strip()
        if result.returncode != 0 or text:
            messages.append((name, f"status {result.returncode}: {text}"))
    return messages


def defined_report_lines(header):
    """(format, stream) of every ReportLine constant in the program."""
    source = open(header, encoding="utf-8").read()
    pattern = r'ReportLine\s+k\w+\s*\{\s*"((?:[^"\\]|\\.)*)"\s*,\s*Stream::(k\w+)\s*\}'
    return [(fmt.encode().decode("unicode_escape"), stream)
            for fmt, stream in re.findall(pattern, source)]


def documented_report_lines(page):
    """(text, stream) of every report line in the rendered REPORT section."""
    rendered = run(["mandoc", "-T", "ascii", "-O", "width=300", page]).stdout
    rendered = re.sub(".\b", "", rendered)  # drop the overstrike of bold and italic
    lines = []
    stream = None
    for line in rendered.splitlines():
        text = line.strip()
        if line and not line.startswith(" "):  # a section heading ends REPORT
            stream = None
        elif text in STREAM_HEADINGS:
            stream = STREAM_HEADINGS[text]
        elif stream and text.startswith(REPORT_KINDS):
            lines.append((text, stream))
    return lines


def format_as_pattern(fmt):
    """The format as the page shows it: each placeholder an italic word."""
    parts = re.split(r"%[sdv]", fmt)
    return re.compile(r"[a-z0-9]+".join(re.escape(part) for part in parts))


def hook_commands(page):
    """The hook command lines of the renewal recipes in a page's source: each
    line of an example that runs cert-upload-deploy, as written."""
    source = open(page, encoding="utf-8").read()
    examples = re.findall(r"^\.EX\n(.*?)^\.EE$", source, re.M | re.S)
    return [line.strip() for example in examples for line in example.splitlines()
            if "/usr/sbin/cert\\-upload\\-deploy" in line]


def main():
    page, header, version = sys.argv[1:4]
    failures = [f"{tool}: {text}" for tool, text in lint_messages(page)]

    defined = defined_report_lines(header)
    if len(defined) < 12:
        failures.append(f"found only {len(defined)} report lines in {header}")
    documented = documented_report_lines(page)
    for fmt, stream in defined:
        pattern = format_as_pattern(fmt)
        if not any(pattern.fullmatch(text) and s == stream for text, s in documented):
            failures.append(f"not documented under its stream ({stream}): {fmt!r}")
    for text, stream in documented:
        if not any(format_as_pattern(fmt).fullmatch(text) and s == stream for fmt, s in defined):
            failures.append(f"documented but not a line of the program ({stream}): {text!r}")

    # The hook's page sits beside this one in the source tree.
    hook_page = os.path.join(os.path.dirname(page), "..", "..", "cert-upload-deploy", "man",
                             "cert-upload-deploy.8")
    hook_lines = hook_commands(hook_page)
    recipes = hook_commands(page)
    if not recipes:
        failures.append("no renewal recipe runs cert-upload-deploy")
    for line in recipes:
        if line not in hook_lines:
            failures.append(f"recipe not in cert-upload-deploy(8), whose suite runs it: {line}")

    title = open(page, encoding="utf-8").readline()
    if f'"cert\\-upload {version}"' not in title:
        failures.append(f"title line does not name version {version}: {title.strip()}")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"manual page clean; {len(defined)} report lines documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
