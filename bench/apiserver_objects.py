#!/usr/bin/env python3
"""State and streams for the API server figures (bench/apiserver).
  apiserver_objects.py KUBECONFIG fill N
      creates namespace bench and N objects in it, a quarter each Deployments,
      Jobs, ConfigMaps and Services, over one kept-alive connection
  apiserver_objects.py KUBECONFIG idle-cpu PID SECONDS
      holds ten watches open (stored and derived kinds, one namespace and all)
      and prints the CPU seconds the process PID used over SECONDS while they idle"""
import http.client, json, os, ssl, sys, tempfile, time

from apiserver_load import connect

def objects(n):
    pod = {"containers": [{"name": "main", "image": "busybox:1"}]}
    for i in range(n):
        labels = {"app": f"bench-{i}"}
        yield [
            ("/apis/apps/v1/namespaces/bench/deployments",
             {"metadata": {"name": f"d-{i}", "labels": labels},
              "spec": {"replicas": 1, "selector": {"matchLabels": labels},
                       "template": {"metadata": {"labels": labels}, "spec": pod}}}),
            ("/apis/batch/v1/namespaces/bench/jobs",
             {"metadata": {"name": f"j-{i}"}, "spec": {"template": {"spec": pod}}}),
            ("/api/v1/namespaces/bench/configmaps",
             {"metadata": {"name": f"c-{i}", "labels": labels}, "data": {"payload": "x" * 256}}),
            ("/api/v1/namespaces/bench/services",
             {"metadata": {"name": f"s-{i}"},
              "spec": {"selector": labels, "ports": [{"port": 80}]}}),
        ][i % 4]

def fill(config, n):
    new, token = connect(config)
    c = new()
    def post(path, body):
        c.request("POST", path, json.dumps(body),
                  {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        if r.status != 201:
            raise SystemExit(f"POST {path}: status {r.status}")
    post("/api/v1/namespaces", {"metadata": {"name": "bench"}})
    for path, body in objects(n):
        post(path, body)

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def idle_cpu(config, pid, seconds):
    new, token = connect(config)
    paths = ["/api/v1/namespaces/bench/configmaps", "/apis/apps/v1/namespaces/bench/deployments",
             "/apis/batch/v1/namespaces/bench/jobs", "/api/v1/namespaces/bench/services",
             "/api/v1/namespaces", "/api/v1/namespaces/bench/pods",
             "/api/v1/namespaces/bench/events", "/api/v1/configmaps",
             "/apis/apps/v1/deployments", "/api/v1/pods"]
    watches = []
    for path in paths:
        c = new()
        c.request("GET", path, headers={"Authorization": "Bearer " + token})
        r = c.getresponse()
        version = json.loads(r.read())["metadata"]["resourceVersion"]
        c.request("GET", f"{path}?watch=true&resourceVersion={version}",
                  headers={"Authorization": "Bearer " + token})
        r = c.getresponse()
        if r.status != 200:
            raise SystemExit(f"watch {path}: status {r.status}")
        watches.append((c, r))
    time.sleep(1)  # the starts' own work done
    before = cpu_seconds(pid)
    time.sleep(seconds)
    print(f"{cpu_seconds(pid) - before:.3f}")
    for c, _ in watches:
        c.close()

def main():
    config, what = sys.argv[1], sys.argv[2]
    if what == "fill":
        fill(config, int(sys.argv[3]))
    elif what == "idle-cpu":
        idle_cpu(config, int(sys.argv[3]), float(sys.argv[4]))
    else:
        raise SystemExit(__doc__)

if __name__ == "__main__":
    main()
