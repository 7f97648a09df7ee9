#!/usr/bin/env python3
"""diff_table.py's own rules: what the normaliser rewrites and what it must
leave alone (a difference it hid would pass unseen), the table's syntax, and
the verdict on the kept list."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import diff_table  # noqa: E402


class NormaliserTest(unittest.TestCase):
    CASES = [
        # name, input, want
        ("a pod and its ReplicaSet share the hash; the suffix is numbered",
         "pod/postgres-7c6b9d8f5-x2k4q\nreplicaset.apps/postgres-7c6b9d8f5",
         "pod/postgres-<hash-1>-<suffix-1>\nreplicaset.apps/postgres-<hash-1>"),
        ("two Deployments' hashes stay two",
         "redis-5d8f7c9b4 postgres-7c6b9d8f5 pod-template-hash: 5d8f7c9b4",
         "redis-<hash-1> postgres-<hash-2> pod-template-hash: <hash-1>"),
        ("a suffix outside the generated-name alphabet stays",
         "postgres-5d8f7c9b4-00026", "postgres-5d8f7c9b4-00026"),
        ("names made of words stay",
         "wexel-simple-wexel-setup-client kind-control-plane files-33 wexel-test-apply",
         "wexel-simple-wexel-setup-client kind-control-plane files-33 wexel-test-apply"),
        ("uids are numbered, so an owner reference still points at its owner",
         "uid: 0a1b2c3d-1111-2222-3333-444455556666 owner: 0a1b2c3d-1111-2222-3333-444455556666"
         " other: ffffffff-1111-2222-3333-444455556666",
         "uid: <uid-1> owner: <uid-1> other: <uid-2>"),
        ("resource versions, in YAML, JSON and a query",
         'resourceVersion: "12" "resourceVersion": "99" ?resourceVersion=7',
         'resourceVersion: "<rv>" "resourceVersion": "<rv>" ?resourceVersion=<rv>'),
        ("timestamps as the API and describe write them",
         'creationTimestamp: "2025-12-17T13:29:00Z" at 2025-12-17T13:29:00.123456Z\n'
         "Start Time:   Wed, 17 Dec 2025 13:29:00 +0000",
         'creationTimestamp: "<time>" at <time>\nStart Time:   <time>'),
        ("ages and the event's repeat span; not a CPU quantity or a version",
         "Running   0   2m10s\n(x2 over 5d3h) cpu: 100m v1.33.13 redis:7-alpine",
         "Running   0   <age>\n(x2 over <age>) cpu: 100m v1.33.13 redis:7-alpine"),
        ("IPs numbered; the server's address and the side's directory",
         "10.96.0.1 10.96.0.1 10.244.0.5 https://127.0.0.1:41235 /tmp/w/real/kubeconfig",
         "<ip-1> <ip-1> <ip-2> https://<server> <dir>/kubeconfig"),
        ("a pod's generateName, and a describe's resource version",
         "generateName: postgres-568bf86556-\n  Resource Version:   771",
         "generateName: postgres-<hash-1>-\n  Resource Version:   <rv>"),
        ("the server's port where a Service names it, not in other numbers",
         "targetPort: 24503\nport: 443\nid: 245031", "targetPort: <server-port>\nport: 443\nid: 245031"),
        ("kubectl's websocket noise is no part of the answer",
         "E1217 14:25:36.452051   11282 websocket.go:297] Unknown stream id 1, discarding message\nreal\n",
         "real\n"),
        ("container and image ids, also when empty",
         '    Container ID:\n    Image ID:   kwok://postgres:16\n  imageID: ""\n  "containerID": "containerd://ab12",',
         '    Container ID: <id>\n    Image ID: <id>\n  imageID: <id>\n  "containerID": "<id>",'),
        ("an event's name",
         "event/postgres.1881f2a6b2c3d4e5", "event/postgres.<event-1>"),
        ("a Secret's keys as describe lists them, in any order",
         "Data\n====\nb:  3 bytes\na:  1 bytes\n\nEvents:  <none>",
         "Data\n====\na:   1 bytes\nb:   3 bytes\n\nEvents:   <none>"),
        ("column padding, not indentation",
         "NAME      AGE\n    key:    value   \n", "NAME   AGE\n    key:   value\n"),
    ]

    def test_cases(self):
        for name, text, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(diff_table.Normaliser("/tmp/w/real", "24503")(text), want)


class TableTest(unittest.TestCase):
    def write(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        f.write(text)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_rows_carry_their_setup_stdin_and_releases(self):
        rows = diff_table.parse_rows(self.write(
            "# comment\n> make install\n> kubectl wait x\n"
            "one 33,27 get pods -o 'jsonpath={.items[*]}' -l 'app in (a,b)'\n"
            "two 33 create -f - < inputs/x.yaml\n"))
        self.assertEqual([r.id for r in rows], ["one", "two"])
        self.assertEqual(rows[0].setup, ["make install", "kubectl wait x"])
        self.assertEqual(rows[0].versions, [33, 27])
        self.assertEqual(rows[0].args, ["get", "pods", "-o", "jsonpath={.items[*]}", "-l", "app in (a,b)"])
        self.assertEqual((rows[1].setup, rows[1].args, rows[1].stdin),
                         ([], ["create", "-f", "-"], "inputs/x.yaml"))

    def test_bad_tables_are_refused(self):
        for name, text in [("no versions", "one get pods\n"),
                           ("a row twice", "one 33 get pods\none 33 get ns\n"),
                           ("setup with no row after it", "one 33 get pods\n> make install\n")]:
            with self.subTest(name), self.assertRaises(SystemExit):
                diff_table.parse_rows(self.write(text))

    def test_kept_block(self):
        kept = diff_table.parse_kept(self.write(
            "text\n```sh\nnot: this\n```\n```kept-differences\nrow-a: a reason\nrow-b@1.27: another\n```\n"))
        self.assertEqual(kept, {"row-a": "a reason", "row-b@1.27": "another"})
        with self.assertRaises(SystemExit):
            diff_table.parse_kept(self.write("no block here\n"))


class VerdictTest(unittest.TestCase):
    rows = [diff_table.Row("a", [33, 27], [], None, [], 1),
            diff_table.Row("b", [33, 27], [], None, [], 2)]

    def test_verdicts(self):
        cases = [
            # name, (a@33, a@27, b@33, b@27) identical, kept, (unlisted, stale)
            ("all identical, nothing listed", (1, 1, 1, 1), {}, ([], [])),
            ("an unlisted difference, named by release", (1, 0, 0, 1), {}, (["a@1.27", "b"], [])),
            ("a row listed for every release", (0, 0, 1, 1), {"a": "r"}, ([], [])),
            ("a row listed for 1.27 only still fails with 1.33", (0, 0, 1, 1), {"a@1.27": "r"}, (["a"], [])),
            ("a listed row identical with every release is stale", (1, 1, 1, 1), {"a": "r"}, ([], ["a"])),
            ("a release-listed entry identical is stale", (1, 1, 0, 1), {"b": "r", "a@1.27": "r"}, ([], ["a@1.27"])),
        ]
        for name, same, kept, want in cases:
            with self.subTest(name):
                results = {("a", 33): same[0], ("a", 27): same[1], ("b", 33): same[2], ("b", 27): same[3]}
                self.assertEqual(diff_table.verdict(self.rows, results, kept), want)


if __name__ == "__main__":
    unittest.main()
