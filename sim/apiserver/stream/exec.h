// The server side of `kubectl exec` for a command whose whole result is known
// up front (stdout, stderr, exit code; no stdin, no terminal). It answers the
// client's upgrade request on an accepted connection, streams the result on
// the channels the client opened, reports the exit status the way the client
// prints it ("command terminated with exit code 3"), and closes. Both
// protocols the supported kubectl releases speak are served:
//   - WebSocket, subprotocol v5.channel.k8s.io (kubectl 1.30 and later) or
//     v4.channel.k8s.io: binary messages whose first byte is the channel
//     (0 stdin, 1 stdout, 2 stderr, 3 error, 4 resize; v5 adds 255, "close");
//   - SPDY/3.1 with X-Stream-Protocol-Version v4.channel.k8s.io (kubectl 1.27
//     to 1.29, and the later releases' fallback): one SPDY stream per channel,
//     opened by the client with a "streamtype" header.
// Routing, authentication and the lookup of pod and container stay with the
// caller; this only speaks the wire protocols.
//
// Example (on a connection whose request is already read, with its own io_context):
//   sim::stream::Negotiation n = sim::stream::NegotiateExec(req);
//   if (n.protocol == sim::stream::ExecProtocol::kNone) {
//     return Reply(n.status, n.message);  // 400 or 403 as a Status
//   }
//   text::Error err = sim::stream::ServeExec(ioc, stream, req, {"out\n", "", 3},
//                                            std::chrono::steady_clock::now() + 30s);
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <string>

#include "pkg/text/error.h"

namespace sim::stream {

struct ExecResult {
  std::string out{};  // the command's stdout
  std::string err{};  // its stderr
  int exitCode = 0;
  // Not empty when the command could not start: the runtime's words, sent as
  // an internal error in place of an exit status.
  std::string startError{};
};

enum class ExecProtocol {
  kNone,       // not an upgrade we serve; answer Negotiation::status
  kWebSocket,  // RFC 6455 with a channel.k8s.io subprotocol
  kSpdy,       // SPDY/3.1 with X-Stream-Protocol-Version
};

struct Negotiation {
  ExecProtocol protocol = ExecProtocol::kNone;
  // The subprotocol the answer will name, e.g. "v5.channel.k8s.io"; empty for kNone.
  std::string subprotocol;
  // kNone only: 400 when the request is no upgrade (or no GET for WebSocket),
  // 403 when client and server share no subprotocol, as Kubernetes answers;
  // `message` says which, in words fit for a Status.
  int status = 0;
  std::string message;
};

// What ServeExec would do with this request, without touching the connection.
// WebSocket prefers v5 over v4 whatever order the client lists them in; SPDY
// takes v4 (kubectl 1.29 and later also offer v5 there, which adds nothing
// over SPDY). Header names and the Upgrade value compare case-insensitively;
// a header repeated or a comma-separated list are both read.
Negotiation NegotiateExec(const boost::beast::http::request_header<>& req);

// The Status object the error channel carries: Success for exit status 0,
// otherwise a Failure with reason NonZeroExitCode and a cause {reason
// ExitCode, message "N"}; for a command that could not start, a Failure with
// reason InternalError that the client prints as its error.
std::string ErrorChannelJson(const ExecResult& result);

// Answers `req` on `stream` and serves `result` until the client has what it
// asked for and closed, or `deadline` passes. `stream` must be bound to `ioc`,
// no other thread may run `ioc`, and no operation may be pending on `stream`;
// the call runs `ioc` itself (restarting it before and after) and blocks until
// done. Afterwards the connection is finished either way: the caller closes it
// and reads no further request from it.
//
// Which channels get output follows the request's query: stdout=true and
// stderr=true (as kubectl sends them); output for a channel not asked for is
// dropped, input on stdin is read and ignored. Over WebSocket the first output
// waits for the client's answer to a ping and 20 ms more, because kubectl
// (seen with 1.31) drops messages that arrive before it has set up its channels.
//
// A request NegotiateExec rejects is answered with its status and a Status
// body, and gives an error; so does a WebSocket request the handshake finds
// incomplete (no Host, Connection, Sec-WebSocket-Key or -Version: a plain 400).
// `deadline` bounds every wait on the client (for it to read, to answer, to
// open its streams, to close); past it the connection is closed and the wait
// fails. Errors: "exec: <why>" for a rejected request, "exec over <protocol>:
// <what failed>: <cause>" for a client that went away before it had the
// result, a malformed frame, or the deadline ("... The socket was closed due
// to a timeout").
// Bytes the caller's parser read past the request are not seen here; the
// clients send nothing before the answer, so there are none.
[[nodiscard]] text::Error ServeExec(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                                    const boost::beast::http::request_header<>& req,
                                    const ExecResult& result,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace sim::stream
