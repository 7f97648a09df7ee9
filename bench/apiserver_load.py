#!/usr/bin/env python3
"""Load on `wexel-sim serve`: GET of one Deployment over kept-alive TLS
connections, from CONNS threads at once for SECONDS. Prints requests per second
and the 99th percentile latency in milliseconds.
  apiserver_load.py KUBECONFIG PATH CONNS SECONDS"""
import base64, http.client, ssl, sys, tempfile, threading, time

def read_kubeconfig(path):
    server = token = ca = None
    for line in open(path):
        line = line.strip()
        if line.startswith("server:"):
            server = line.split(":", 1)[1].strip()
        elif line.startswith("token:"):
            token = line.split(":", 1)[1].strip()
        elif line.startswith("certificate-authority-data:"):
            ca = base64.b64decode(line.split(":", 1)[1].strip())
    return server, token, ca

def connect(config):
    """A maker of connections to the kubeconfig's server, trusting its CA, and its token."""
    server, token, ca = read_kubeconfig(config)
    host, port = server[len("https://"):].rsplit(":", 1)
    with tempfile.NamedTemporaryFile(suffix=".pem") as f:
        f.write(ca)
        f.flush()
        context = ssl.create_default_context(cafile=f.name)
    return lambda: http.client.HTTPSConnection(host, int(port), context=context), token

def main():
    config, path, conns, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    new_connection, token = connect(config)
    latencies, lock = [], threading.Lock()
    deadline = time.monotonic() + seconds
    def worker():
        c = new_connection()
        mine = []
        while time.monotonic() < deadline:
            t0 = time.perf_counter()
            c.request("GET", path, headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit(f"status {r.status}")
            mine.append(time.perf_counter() - t0)
        with lock:
            latencies.extend(mine)
    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(conns)]
    for t in threads: t.start()
    for t in threads: t.join()
    elapsed = time.monotonic() - start
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
    print(f"{len(latencies) / elapsed:.1f} {p99:.2f}")

if __name__ == "__main__":
    main()
