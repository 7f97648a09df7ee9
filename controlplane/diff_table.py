#!/usr/bin/env python3
"""Runs each row of the differential table against two clusters and compares.

Every row is one kubectl invocation, run with each kubectl release the row
names against both clusters at once; exit status, standard output and standard
error are compared after normalising what differs between any two clusters
(uids, resourceVersions, timestamps, ages, generated name suffixes, IPs, the
servers' addresses and the clusters' own directories). Each differing row is
printed as a unified diff; the differences kept on purpose come from the
`kept-differences` block of sim/README.md. Fails on a difference that block
does not list, and on a listed row that no longer differs (the list must not
rot). The last line is `identical: N of M`.

  diff_table.py --rows FILE --kept README --kubectl-dir DIR --root REPO \\
                --side NAME=DIR ... [--verbose] [--no-kept]

A side's DIR holds `env` (KEY=VALUE lines: the environment its commands run
in, KUBECONFIG among them); the first side is the reference. What a setup line
printed when it failed on a side joins that side's record of the row: a setup
that fails on one side leaves the clusters apart, and the row says so.
"""
import argparse
import concurrent.futures
import dataclasses
import difflib
import os
import re
import shlex
import subprocess
import sys

ROW_TIMEOUT = 300  # seconds; kubectl's own --timeout bounds the waits well below
SETUP_TIMEOUT = 400

# Shell functions every setup line may call.
SETUP_PRELUDE = r"""
set -eo pipefail
# eventually CMD...: CMD succeeds within 60 s (asked every half second).
eventually() {
  local i
  for ((i = 0; i < 120; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  "$@"
}
"""


@dataclasses.dataclass
class Row:
    id: str
    versions: list
    args: list
    stdin: str
    setup: list
    line: int


def parse_rows(path):
    """Rows: `ID VERSIONS kubectl-arguments [< FILE]`; `> SHELL` lines before a
    row are its setup. VERSIONS: minor releases, comma-separated (33,27)."""
    rows, setup, seen = [], [], set()
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            if text.startswith(">"):
                setup.append(text[1:].strip())
                continue
            parts = text.split(None, 2)
            if len(parts) < 3 or not re.fullmatch(r"\d+(,\d+)*", parts[1]):
                raise SystemExit(f"{path}:{n}: want `ID VERSIONS ARGS...`: {text}")
            row_id, versions, rest = parts
            if row_id in seen:
                raise SystemExit(f"{path}:{n}: row {row_id} twice")
            seen.add(row_id)
            words = shlex.split(rest)
            stdin = None
            if "<" in words:
                i = words.index("<")
                if i != len(words) - 2:
                    raise SystemExit(f"{path}:{n}: `< FILE` ends a row")
                stdin, words = words[i + 1], words[:i]
            rows.append(Row(row_id, [int(v) for v in versions.split(",")], words, stdin, setup, n))
            setup = []
    if setup:
        raise SystemExit(f"{path}: setup lines after the last row")
    return rows


def parse_kept(path, block="kept-differences", required=True):
    """A fenced block of the README (`kept-differences`: kept on purpose):
    `ID: reason` lines, ID a row (every release) or ROW@1.NN (that release
    only)."""
    kept, inside, found = {}, False, False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            text = line.rstrip("\n")
            if not inside and text.strip() == "```" + block:
                inside = found = True
                continue
            if inside and text.strip() == "```":
                inside = False
                continue
            if inside and text.strip():
                m = re.fullmatch(r"([A-Za-z0-9@._-]+): (\S.*)", text)
                if not m:
                    raise SystemExit(f"{path}:{n}: want `ROW: reason`: {text}")
                kept[m.group(1)] = m.group(2)
    if not found and required:
        raise SystemExit(f"{path}: no ```{block} block")
    return kept


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                env[key] = value
    return env


# Generated names take their letters from this alphabet (no vowels, no 0, 1, 3);
# a pod template hash is a decimal number written in its letters for 0-9.
NAME_ALPHABET = "bcdfghjklmnpqrstvwxz2456789"
HASH_ALPHABET = "bcdf456789"


class Normaliser:
    """Rewrites one side's output of one row. What is unique per cluster but
    says something by repetition (a uid in an owner reference, a pod template
    hash shared by two Deployments) becomes a numbered placeholder, numbered
    in order of first appearance, so the structure still compares."""

    TIME_PATTERNS = [
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)",
        r"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        r" \d{4} \d\d:\d\d:\d\d [+-]\d{4}",
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? [+-]\d{4} [A-Z]+",
    ]

    def __init__(self, side_dir, server_port=None):
        self.side_dir = side_dir
        self.server_port = server_port
        self.numbered = {}

    def number(self, kind, value):
        table = self.numbered.setdefault(kind, {})
        if value not in table:
            table[value] = f"<{kind}-{len(table) + 1}>"
        return table[value]

    def __call__(self, text):
        text = text.replace(self.side_dir, "<dir>")
        # kubectl's websocket client, under load, about a stream that outlived its exec.
        text = re.sub(r"(?m)^E\d{4} [\d:.]+ +\d+ websocket\.go:\d+\] Unknown stream id \d+, "
                      r"discarding message\n", "", text)
        text = re.sub(r"(?:127\.0\.0\.1|localhost|\[::1\]):\d+", "<server>", text)
        if self.server_port:
            # The `kubernetes` Service's target port is the server's own.
            text = re.sub(rf"(?<![\w.:]){self.server_port}(?![\w.:])", "<server-port>", text)
        for p in self.TIME_PATTERNS:
            text = re.sub(p, "<time>", text)
        text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                      lambda m: self.number("uid", m.group(0)), text)
        text = re.sub(r'(resourceVersion"?\s*[:=]\s*"?|Resource Version:\s+)\d+', r"\1<rv>", text)
        # A container's id, and its image's digest (which a tag points at when pulled).
        text = re.sub(r'"(containerID|imageID)": "[^"]*"', r'"\1": "<id>"', text)
        text = re.sub(r"(?m)^(\s*)(containerID|imageID): .*", r"\1\2: <id>", text)
        text = re.sub(r"(?m)^(\s*)(Container|Image) ID:.*", r"\1\2 ID: <id>", text)
        # An event's name: its object's name, a dot and the time in hex.
        text = re.sub(r"(?<=[a-z0-9])\.[0-9a-f]{16}(?![0-9a-f])",
                      lambda m: "." + self.number("event", m.group(0)), text)
        text = re.sub(r"(?<![\w.])(?:\d{1,3}\.){3}\d{1,3}(?![\w.])",
                      lambda m: self.number("ip", m.group(0)), text)
        hash_ = f"[{HASH_ALPHABET}]{{6,10}}"
        suffix = f"[{NAME_ALPHABET}]{{5}}"
        text = re.sub(rf"(pod-template-hash[\"']?\s*[:=]\s*[\"']?)({hash_})(?![A-Za-z0-9])",
                      lambda m: m.group(1) + self.number("hash", m.group(2)), text)
        # A ReplicaSet's name, its pods' and their generateName: OWNER-HASH,
        # OWNER-HASH-SUFFIX and OWNER-HASH-.
        text = re.sub(rf"(?<=[a-z0-9]-){hash_}(?=-{suffix}(?![A-Za-z0-9-])|-?(?![A-Za-z0-9-]))",
                      lambda m: self.number("hash", m.group(0)), text)
        text = re.sub(rf"(?<=[a-z0-9>]-){suffix}(?![A-Za-z0-9-])",
                      lambda m: self.number("suffix", m.group(0)), text)
        # Ages and durations: 5s, 2m10s, 3d4h; what kubectl prints depends on when.
        # (Not a CPU quantity: 100m is a tenth of a core.)
        text = re.sub(r'(?<!cpu: )(?<!cpu": ")(?<![\w.:/<>-])(?:\d+[ydhms]){1,3}(?![\w.:/<>-])',
                      "<age>", text)
        # describe lists a Secret's keys in Go's random map order.
        text = re.sub(r"(?m)(?<=^Data\n====\n)(?:[^\n:]+:\s+\d+ bytes\n)+",
                      lambda m: "".join(sorted(m.group(0).splitlines(True))), text)
        # Table columns are as wide as their widest cell, which the above changed.
        text = re.sub(r"(?<=\S) {2,}", "   ", text)
        return "\n".join(line.rstrip() for line in text.split("\n"))


@dataclasses.dataclass
class Side:
    name: str
    dir: str
    env: dict
    server_port: str = None


def kubectl_env(side, minor):
    env = dict(side.env)
    # A discovery cache per client release: an older client must ask for itself.
    env["KUBECACHEDIR"] = os.path.join(side.dir, f"kube-cache-1.{minor}")
    return env


def run_setup(side, command, kubectl, root):
    """Runs a setup line; what a failed one printed, for the row's record
    (a setup that fails on one side only leaves the clusters apart, which the
    row then shows), else ''."""
    env = dict(side.env)
    env["KUBECTL"] = kubectl
    try:
        p = subprocess.run(["bash", "-c", SETUP_PRELUDE + command], cwd=root, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=SETUP_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"setup still running after {SETUP_TIMEOUT} s: {command}\n"
    if p.returncode == 0:
        return ""
    return f"setup failed (exit {p.returncode}): {command}\n{p.stdout}{p.stderr}"


def run_row(side, kubectl, minor, args, stdin, root, setup_failures):
    stdin_file = open(os.path.join(root, stdin), "rb") if stdin else subprocess.DEVNULL
    try:
        p = subprocess.run([kubectl] + args, cwd=root, env=kubectl_env(side, minor),
                           stdin=stdin_file, capture_output=True, timeout=ROW_TIMEOUT)
        status, out, err = str(p.returncode), p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = f"still running after {ROW_TIMEOUT} s", e.stdout or b"", e.stderr or b""
    finally:
        if stdin:
            stdin_file.close()
    norm = Normaliser(side.dir, side.server_port)
    return (norm(setup_failures)
            + f"exit status {status}\n"
            f"--- stdout\n{norm(out.decode('utf-8', 'replace'))}\n"
            f"--- stderr\n{norm(err.decode('utf-8', 'replace'))}\n")


def expand(text, minor):
    return text.replace("{k}", str(minor))


def label(row, minor):
    """The 1.33 run is the row itself; an older client's is ROW@1.NN."""
    return row.id if minor == max(row.versions) else f"{row.id}@1.{minor}"


def verdict(rows, results, kept):
    """The runs that differ and are not listed, and the listed entries
    (ROW or ROW@1.NN) that no longer differ."""
    unlisted, stale = [], []
    for row in rows:
        for minor in row.versions:
            listed = f"{row.id}@1.{minor}" in kept or row.id in kept
            if not results[(row.id, minor)] and not listed:
                unlisted.append(label(row, minor))
        if row.id in kept and all(results[(row.id, v)] for v in row.versions):
            stale.append(row.id)
        stale += [f"{row.id}@1.{v}" for v in row.versions
                  if f"{row.id}@1.{v}" in kept and results[(row.id, v)]]
    return unlisted, stale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", required=True)
    ap.add_argument("--kept", required=True)
    ap.add_argument("--kubectl-dir", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--side", action="append", required=True)
    ap.add_argument("--verbose", action="store_true")
    # Two clusters of one kind: every row must be identical, the list aside.
    ap.add_argument("--no-kept", action="store_true")
    a = ap.parse_args()
    rows = parse_rows(a.rows)
    kept = parse_kept(a.kept)
    sides = []
    for s in a.side:
        name, _, d = s.partition("=")
        env = read_env(os.path.join(d, "env"))
        with open(env["KUBECONFIG"], encoding="utf-8") as f:
            port = re.search(r"server: https://[^\s:]+:(\d+)", f.read())
        sides.append(Side(name, d, env, port.group(1) if port else None))
    if len(sides) != 2:
        raise SystemExit("want two sides")

    known = {r.id for r in rows} | {f"{r.id}@1.{v}" for r in rows for v in r.versions}
    unknown = sorted(k for k in kept if k not in known)
    if unknown:
        raise SystemExit(f"{a.kept}: kept differences name no row of the table: {', '.join(unknown)}")
    if a.no_kept:
        kept = {}

    results = {}  # (row id, minor) -> identical
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    for row in rows:
        for minor in row.versions:
            kubectl = os.path.join(a.kubectl_dir, f"kubectl.1.{minor}")
            failures = ["", ""]
            for command in row.setup:
                # Once for the row, or for each release when it names one.
                if "{k}" not in command and minor != row.versions[0]:
                    continue
                out = list(pool.map(lambda s: run_setup(s, expand(command, minor), kubectl, a.root),
                                    sides))
                if out[0] and out[1]:
                    print(f"note: setup of {label(row, minor)} failed on both sides: {command}\n{out[0]}",
                          flush=True)
                failures = [f + o for f, o in zip(failures, out)]
            args = [expand(w, minor) for w in row.args]
            got = list(pool.map(lambda i: run_row(sides[i], kubectl, minor, args, row.stdin, a.root,
                                                  failures[i]), range(2)))
            name = label(row, minor)
            same = got[0] == got[1]
            results[(row.id, minor)] = same
            if a.verbose:
                print(f"{'same' if same else 'DIFF'} {name}: kubectl.1.{minor} {shlex.join(args)}",
                      flush=True)
            if not same:
                reason = kept.get(f"{row.id}@1.{minor}") or kept.get(row.id)
                print(f"=== {name} (kubectl 1.{minor}, line {row.line}): kubectl {shlex.join(args)}"
                      + (f"\n    kept: {reason}" if reason else ""))
                sys.stdout.writelines(difflib.unified_diff(
                    got[0].splitlines(True), got[1].splitlines(True), sides[0].name, sides[1].name))
                print(flush=True)

    unlisted, stale = verdict(rows, results, kept)
    same = sum(results.values())
    if unlisted:
        print(f"differences not listed in {os.path.relpath(a.kept, a.root)}: {' '.join(unlisted)}")
    if stale:
        print(f"listed in {os.path.relpath(a.kept, a.root)} but identical now (remove them): "
              f"{' '.join(stale)}")
    print(f"identical: {same} of {len(results)}")
    return 1 if unlisted or stale else 0


if __name__ == "__main__":
    sys.exit(main())
