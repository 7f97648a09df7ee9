/*
 * Decides how an exec upgrade request can be served and turns a finished command result into the
 * answer. ServeExec negotiates from the method and headers alone, puts the caller's deadline on
 * the stream, then hands over to Refuse or to the server of the chosen protocol. ChannelsOf and
 * ErrorChannelJson supply what holds for either protocol: the query's channel flags and the
 * wording of the exit status. No state is kept between calls; the deadline is the one setting
 * ServeExec has to undo.
 */
#include "sim/apiserver/stream/exec.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/apiserver/stream/internal/serve.h"

namespace sim::stream {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

constexpr std::string_view kV5 = "v5.channel.k8s.io";
constexpr std::string_view kV4 = "v4.channel.k8s.io";

// Every value of a header that may repeat and may hold a comma-separated
// list, trimmed, in order.
std::vector<std::string> Tokens(const http::request_header<>& req, std::string_view name) {
  std::vector<std::string> out;
  // The lookup ignores the case of the header name and yields repeated fields in the order they
  // were inserted.
  auto [begin, end] = req.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = begin; it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      // For "v4, ,v5" the rounds see "v4", a lone space and "v5". With no comma left, substr takes
      // the rest; an item trimmed to nothing is dropped below.
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Ignores case, as the Upgrade value needs ("WebSocket" matches "websocket"). Pick compares
// subprotocol names exactly instead.
bool HasToken(const http::request_header<>& req, std::string_view name, std::string_view want) {
  for (const std::string& t : Tokens(req, name)) {
    if (beast::iequals(t, beast::string_view(want.data(), want.size()))) return true;
  }
  return false;
}

// Leaves protocol at kNone and subprotocol empty, which is what sends ServeExec to Refuse.
Negotiation Reject(int status, std::string message) {
  Negotiation n;
  n.status = status;
  n.message = std::move(message);
  return n;
}

// The first of `ours` (in our order of preference) the client offers.
Negotiation Pick(ExecProtocol p, const std::vector<std::string>& offered,
                 std::initializer_list<std::string_view> ours) {
  for (std::string_view want : ours) {
    for (const std::string& o : offered) {
      if (o == want) return {p, std::string(want), 0, ""};
    }
  }
  // A client that offers no subprotocol at all ends here too, with "client supports []".
  return Reject(403, fmt::format("unable to upgrade: unable to negotiate protocol: client "
                                 "supports [{}], server supports [{}]",
                                 fmt::join(offered, " "), fmt::join(ours, " ")));
}

// The answer to a request that is no exec upgrade, as a Status like the API's own.
text::Error Refuse(boost::asio::io_context& ioc, beast::tcp_stream& stream, const Negotiation& n) {
  json status = {{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", json::object()},
                 {"status", "Failure"},
                 {"message", n.message},
                 {"reason", n.status == 403 ? "Forbidden" : "BadRequest"},
                 {"code", n.status}};
  // async_write keeps a reference to the message, so it has to live until the handler has run;
  // Await returns only after that, which also covers the captures by reference.
  auto res =
      std::make_shared<http::response<http::string_body>>(static_cast<http::status>(n.status), 11);
  res->set(http::field::content_type, "application/json");
  res->set(http::field::connection, "close");
  res->body() = status.dump() + "\n";
  // Derives Content-Length from the body, so it must come after the body is set.
  res->prepare_payload();
  boost::system::error_code ec = internal::Await(
      ioc, [&](auto handler) { http::async_write(stream, *res, std::move(handler)); });
  // Either way the caller gets an error: a refused request counts as failed even when the answer
  // went out.
  if (ec) return text::Errorf("exec: {}; answering {}: {}", n.message, n.status, ec.message());
  return text::Errorf("exec: {}", n.message);
}

// Accepts exactly six spellings. Anything else, such as "yes", "tRUE" or an empty value, is false
// rather than an error.
bool ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 5> kTrue = {"1", "t", "T", "true", "True"};
  for (std::string_view t : kTrue) {
    if (v == t) return true;
  }
  return v == "TRUE";
}

}  // namespace

namespace internal {

// For "/exec?command=x&stdout=true&tty" only out becomes true: "command" is skipped and "tty" has
// no value. When a key repeats, the last one wins. Keys and values are compared as they stand,
// without percent-decoding.
Channels ChannelsOf(std::string_view target) {
  Channels c;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return c;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Without the npos test, eq + 1 would wrap to 0 and the whole pair would be taken as its own
    // value.
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (key == "stdin") c.in = ParseBool(value);
    if (key == "stdout") c.out = ParseBool(value);
    if (key == "stderr") c.err = ParseBool(value);
    if (key == "tty") c.tty = ParseBool(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return c;
}

}  // namespace internal

Negotiation NegotiateExec(const http::request_header<>& req) {
  // Checked before SPDY, so a request naming both is treated as WebSocket, and a failure in this
  // branch does not fall back to SPDY.
  if (HasToken(req, "Upgrade", "websocket")) {
    if (req.method() != http::verb::get) {
      return Reject(400, "a WebSocket upgrade must be a GET request");
    }
    return Pick(ExecProtocol::kWebSocket, Tokens(req, "Sec-WebSocket-Protocol"), {kV5, kV4});
  }
  if (HasToken(req, "Upgrade", "SPDY/3.1")) {
    return Pick(ExecProtocol::kSpdy, Tokens(req, "X-Stream-Protocol-Version"), {kV4});
  }
  return Reject(400, "Upgrade request required");
}

std::string ErrorChannelJson(const ExecResult& result) {
  // Comes before the exit code, because a command that never started may still carry an exitCode,
  // which then means nothing.
  if (!result.startError.empty()) {
    return json{{"metadata", json::object()},
                {"status", "Failure"},
                {"message", "Internal error occurred: " + result.startError},
                {"reason", "InternalError"},
                {"details", {{"causes", {{{"message", result.startError}}}}}},
                {"code", 500}}
        .dump();
  }
  const int exitCode = result.exitCode;
  if (exitCode == 0) return json{{"metadata", json::object()}, {"status", "Success"}}.dump();
  // The extra braces around the cause make "causes" a list holding one object; with one level less
  // it would become the object itself.
  return json{
      {"metadata", json::object()},
      {"status", "Failure"},
      {"message",
       fmt::format("command terminated with non-zero exit code: exit status {}", exitCode)},
      {"reason", "NonZeroExitCode"},
      {"details", {{"causes", {{{"reason", "ExitCode"}, {"message", std::to_string(exitCode)}}}}}}}
      .dump();
}

text::Error ServeExec(boost::asio::io_context& ioc, beast::tcp_stream& stream,
                      const http::request_header<>& req, const ExecResult& result,
                      std::chrono::steady_clock::time_point deadline) {
  Negotiation n = NegotiateExec(req);
  // An absolute time, so all waits of this call share one budget instead of each starting a new
  // one. It covers the refusal as well.
  stream.expires_at(deadline);
  text::Error err;
  switch (n.protocol) {
    case ExecProtocol::kNone:
      err = Refuse(ioc, stream, n);
      break;
    case ExecProtocol::kWebSocket:
      err = internal::ServeWebSocket(ioc, stream, req, n.subprotocol, result);
      break;
    case ExecProtocol::kSpdy:
      err = internal::ServeSpdy(ioc, stream, req, n.subprotocol, result);
      break;
  }
  stream.expires_never();
  return err;
}

}  // namespace sim::stream
