/*
 * Makes HTTPS calls to an API server that another thread can break off. ApiClient loads the
 * certificates once; each Call or Stream then opens a Connection of its own, sends one request and
 * reads the reply whole or line by line. Every network step is asynchronous but waited for in
 * Await, which runs the connection's io_context through Interrupt::Run, so Stop ends whichever
 * step is under way. Failures come back in the result's err, and nothing here clears a stop.
 */
#include "sim/controller/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

namespace sim::controller {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

void Interrupt::Stop() {
  // The same lock guards Run's check and registration, so a Run either sees the flag or has its
  // context stopped here.
  std::lock_guard<std::mutex> hold(mu_);
  stopped_ = true;
  for (net::io_context* ioc : running_) ioc->stop();
  wake_.notify_all();
}

bool Interrupt::Stopped() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stopped_;
}

bool Interrupt::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> hold(mu_);
  // The condition is checked on each wake, so a spurious one does not cut the sleep short. Zero or
  // less only asks whether Stop was called.
  if (d.count() > 0) wake_.wait_for(hold, d, [&] { return stopped_; });
  return !stopped_;
}

bool Interrupt::Run(net::io_context& ioc) {
  {
    // Registered before it runs, so a Stop from now on reaches it.
    std::lock_guard<std::mutex> hold(mu_);
    if (stopped_) return false;
    // A context that ran out of work returns at once from run until restarted. Doing it under the
    // lock, before Stop can find the context, keeps it from undoing a stop.
    ioc.restart();
    running_.insert(&ioc);
  }
  ioc.run();
  std::lock_guard<std::mutex> hold(mu_);
  running_.erase(&ioc);
  return !stopped_;
}

struct ApiClient::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

constexpr size_t kBodyLimit = size_t{64} << 20;
constexpr size_t kErrorBodyLimit = size_t{1} << 20;
constexpr const char* kUserAgent = "wexel-sim-operator";

text::Error Failed(const char* what, const ErrorCode& ec) {
  return text::Errorf("{}: {}", what, ec.message());
}

// One TLS connection with its own io_context. After any failed operation it is
// not used again: an interrupted operation may still hold its handler.
class Connection {
 public:
  Connection(ssl::context& ctx, Interrupt& interrupt) : interrupt_(interrupt), stream_(ioc_, ctx) {}

  text::Error Open(const Kubeconfig& k, std::chrono::seconds timeout) {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    ErrorCode ec = Await([&](auto done) {
      resolver.async_resolve(
          k.host, k.port, [&endpoints, done](ErrorCode e, tcp::resolver::results_type r) mutable {
            endpoints = r;
            done(e);
          });
    });
    if (ec) return Failed("resolve", ec);
    // One deadline for the connect and the TLS handshake together.
    Lowest().expires_after(timeout);
    ec = Await([&](auto done) { Lowest().async_connect(endpoints, done); });
    if (ec) return Failed("connect", ec);
    SSL* ssl = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ErrorCode notIp;
    net::ip::make_address(k.host, notIp);
    // The certificate must name the address we dialled: an IP SAN for an IP.
    bool named = notIp ? X509_VERIFY_PARAM_set1_host(param, k.host.c_str(), 0) == 1 &&
                             SSL_set_tlsext_host_name(ssl, k.host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_ip_asc(param, k.host.c_str()) == 1;
    if (!named) return text::Errorf("tls: cannot check the server's name {}", k.host);
    stream_.set_verify_mode(ssl::verify_peer);
    ec = Await([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    if (ec) return Failed("tls handshake", ec);
    return {};
  }

  // Opens the connection and sends the request: the first half of every call.
  text::Error Start(const Kubeconfig& k, http::verb verb, const std::string& target,
                    const std::string& body, std::chrono::seconds timeout) {
    if (auto err = Open(k, timeout)) return err;
    // A new deadline for the send. Call does not renew it, so there it also covers reading the
    // whole reply.
    Lowest().expires_after(timeout);
    return Send(k, verb, target, body);
  }

  text::Error Send(const Kubeconfig& k, http::verb verb, const std::string& target,
                   const std::string& body) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, k.host);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::accept, "application/json");
    if (!k.token.empty()) req.set(http::field::authorization, "Bearer " + k.token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = body;
    req.prepare_payload();
    ErrorCode ec = Await([&](auto done) { http::async_write(stream_, req, done); });
    return ec ? Failed("send", ec) : text::Error{};
  }

  // Runs one asynchronous step to its end on the calling thread. The handler writes to locals here
  // by reference, which is why a connection is dropped after an interrupted step. `auto&&...`
  // swallows the byte counts or endpoint that some steps add.
  template <class Start>
  ErrorCode Await(Start&& start) {
    ErrorCode out = net::error::operation_aborted;
    bool finished = false;
    start([&out, &finished](ErrorCode ec, auto&&...) {
      out = ec;
      finished = true;
    });
    if (!interrupt_.Run(ioc_) || !finished) return net::error::operation_aborted;
    return out;
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  beast::ssl_stream<beast::tcp_stream>& Stream() { return stream_; }

 private:
  Interrupt& interrupt_;
  net::io_context ioc_;  // before the stream: outlives it
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

ApiClient::ApiClient(const Kubeconfig& config, Interrupt& interrupt)
    : config_(config), interrupt_(interrupt), tls_(std::make_unique<Tls>()) {
  ErrorCode ec;
  tls_->ctx.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) tls_->ctx.add_certificate_authority(net::buffer(config_.caPem), ec);
  if (ec) {
    // Kept rather than thrown: Call and Stream return it before touching the network.
    setupErr_ = Failed("certificate authority", ec);
    return;
  }
  if (!config_.certPem.empty()) {
    tls_->ctx.use_certificate_chain(net::buffer(config_.certPem), ec);
    if (!ec) tls_->ctx.use_private_key(net::buffer(config_.keyPem), ssl::context::pem, ec);
    if (ec) setupErr_ = Failed("client certificate", ec);
  }
}

ApiClient::~ApiClient() = default;

HttpResult ApiClient::Call(std::string_view method, const std::string& target,
                           const std::string& body, std::chrono::seconds timeout) {
  HttpResult r;
  Connection c(tls_->ctx, interrupt_);
  http::verb verb = http::string_to_verb(beast::string_view(method.data(), method.size()));
  if ((r.err = setupErr_ ? setupErr_ : c.Start(config_, verb, target, body, timeout))) return r;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  ErrorCode ec = c.Await([&](auto done) { http::async_read(c.Stream(), buffer, parser, done); });
  if (ec) {
    r.err = Failed("read", ec);
    return r;
  }
  // Any status counts as a completed call: a 404 leaves err empty, so a caller has to look at
  // both.
  r.status = parser.get().result_int();
  r.body = std::move(parser.get().body());
  return r;
}

HttpResult ApiClient::Stream(const std::string& target,
                             const std::function<bool(std::string_view)>& onLine,
                             std::chrono::seconds idle) {
  HttpResult r;
  Connection c(tls_->ctx, interrupt_);
  if ((r.err = setupErr_ ? setupErr_ : c.Start(config_, http::verb::get, target, "", idle))) {
    return r;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // A watch can run without end, and Beast's default body limit would cut it off.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ErrorCode ec =
      c.Await([&](auto done) { http::async_read_header(c.Stream(), buffer, parser, done); });
  if (ec) {
    r.err = Failed("read", ec);
    return r;
  }
  int status = parser.get().result_int();
  std::string pending;
  char chunk[16384];
  while (!parser.is_done()) {
    // The parser uses up this space, so it is set again for each read; `got` is what was used, 100
    // bytes if 16,284 of 16,384 are left.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // Renewed for each read, so it limits silence, not the life of the stream.
    c.Lowest().expires_after(idle);
    // read_some hands over what has arrived: a watch event must not wait for more.
    ec = c.Await([&](auto done) { http::async_read_some(c.Stream(), buffer, parser, done); });
    // Only means the chunk is full; the loop offers it again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      r.err = Failed("read", ec);
      break;
    }
    size_t got = sizeof chunk - parser.get().body().size;
    if (status != 200) {
      if (r.body.size() < kErrorBodyLimit) r.body.append(chunk, got);
      continue;
    }
    // A line may span reads. From "ab\ncd\nef" the loop hands over "ab" and "cd" and keeps "ef"
    // for the next chunk.
    pending.append(chunk, got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!onLine(std::string_view(pending).substr(start, nl - start))) {
        r.status = status;
        return r;
      }
    }
    pending.erase(0, start);
  }
  r.status = status;
  // A last line without a newline is handed over only after a proper end; after an error it may be
  // cut short.
  if (status == 200 && !pending.empty() && !r.err) onLine(pending);
  return r;
}

}  // namespace sim::controller
