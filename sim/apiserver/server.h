// `wexel-sim serve`: the simulated cluster as a Kubernetes API server on
// loopback, for the real kubectl. It works on the same state directory, under
// the same lock, as the other front ends, so what `make deploy` does through
// the simulated make is visible at once, and the lazy controllers move the
// cluster exactly as they do for the kubectl imitation.
//
// Access needs the bearer token generated at start and written, with the
// server's address, into a kubeconfig of mode 0600; any other request gets 401.
//
// A request passes these stages in order, one file each: TLS (tls.h) ->
// read the head, bounded (connection.h, http.h) -> authenticate, before any
// body is read (auth.h) -> read the body, bounded, and decode it (http.h) ->
// route (router.h) -> the handler (discovery.h, openapi.h, crud.h with patch.h,
// selectors.h and tables.h, watch.h, pod_subresources.h) acting on the cluster
// that the storage step loaded under the state lock and saves (storage.h) ->
// encode, JSON or Status (encode.h). Every stage yields a Result (result.h).
#pragma once

#include <string>

#include "sim/model/scenario.h"
#include "sim/model/store.h"

namespace sim::api {

struct ServeOptions {
  std::string listen = "127.0.0.1:0";  // loopback only; port 0 picks a free one
  std::string kubeconfig;              // required
};

// Serves until SIGINT or SIGTERM; prints "serving on http://HOST:PORT" once
// the kubeconfig is written and connections are accepted. Returns the exit status.
int Serve(const ServeOptions& options, Store& store, const Scenario& scenario);

}  // namespace sim::api
