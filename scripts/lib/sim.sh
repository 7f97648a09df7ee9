# Shell functions shared by scripts/run-sim and bench/run: which real kubectl
# to take, and a `wexel-sim serve` started, awaited and stopped. Source it
# from bash; it sets no shell options and changes no directory.
#
#   . "$root/scripts/lib/sim.sh"
#   kubectl_bin="$(sim_newest_kubectl)"          # "" when none is found
#   sim_serve "$sim" "$dir" || exit 1            # sets sim_server, writes $dir/kubeconfig
#   ...
#   sim_stop_server

# The oldest kubectl release the suite is known to pass with.
sim_kubectl_floor=27

# Prints the newest real kubectl release (kubectl.1.NN, NN >= the floor,
# executable) beside the kubectl on PATH, following its symbolic links;
# prints nothing when there is no kubectl or no such release.
sim_newest_kubectl() {
  local onpath dir best="" bestminor=0 f minor
  onpath="$(command -v kubectl 2>/dev/null)" || return 0
  dir="$(dirname "$(readlink -f "$onpath")")"
  for f in "$dir"/kubectl.1.*; do
    [[ -x "$f" ]] || continue
    minor="${f##*/kubectl.1.}"
    [[ "$minor" =~ ^[0-9]+$ ]] || continue
    # Numeric order: 1.100 is newer than 1.33, whatever the glob's order.
    if ((minor >= sim_kubectl_floor && minor > bestminor)); then best="$f" bestminor="$minor"; fi
  done
  echo "$best"
}

# sim_serve SIM DIR: starts `SIM serve --kubeconfig DIR/kubeconfig` with its
# output in DIR/serve.out and DIR/serve.err and waits (at most 10 s) until it
# serves. It runs in a session of its own, so no signal a terminal sends (a
# Ctrl-C to the whole foreground group) reaches it: it stays up until
# sim_stop_server, after whatever still needs it has finished. Sets
# sim_server to its pid; returns 1, its error output on stderr, when it
# did not start.
sim_server=""
sim_serve() {
  local sim=$1 dir=$2
  setsid "$sim" serve --kubeconfig "$dir/kubeconfig" >"$dir/serve.out" 2>"$dir/serve.err" </dev/null &
  sim_server=$!
  local _
  for _ in $(seq 100); do
    grep -q '^serving on' "$dir/serve.out" 2>/dev/null && return 0
    if ! kill -0 "$sim_server" 2>/dev/null; then
      cat "$dir/serve.err" >&2
      wait "$sim_server" 2>/dev/null || true
      sim_server=""
      return 1
    fi
    sleep 0.1
  done
  echo "wexel-sim serve did not start within 10 s; its error output:" >&2
  cat "$dir/serve.err" >&2
  sim_stop_server
  return 1
}

# Stops the server sim_serve started (TERM, then waits for it); does nothing
# when none runs, so calling it twice is harmless.
sim_stop_server() {
  [[ -n "$sim_server" ]] || return 0
  kill -TERM "$sim_server" 2>/dev/null || true
  wait "$sim_server" 2>/dev/null || true
  sim_server=""
}
