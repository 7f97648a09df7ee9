#include "sim/apiserver/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "sim/apiserver/api.h"
#include "sim/apiserver/exec.h"
#include "sim/apiserver/http.h"
#include "sim/apiserver/tls.h"
#include "sim/model/cluster.h"

namespace sim::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 90s;    // between requests on a kept-alive connection
constexpr auto kBodyTimeout = 30s;    // the rest of a request once its headers are in
constexpr auto kWriteTimeout = 30s;   // a client that stops reading
constexpr auto kPollInterval = 50ms;  // watches and followed logs look again this often

int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Iso(int64_t ms) {
  std::string s = Rfc3339(ms);
  s.pop_back();
  return fmt::format("{}.{:03d}Z", s, static_cast<int>(ms % 1000));
}

// Runs one asynchronous operation of a connection's private io_context to its end.
template <class Start>
boost::system::error_code Await(net::io_context& ioc, Start&& start) {
  boost::system::error_code out;
  start([&out](boost::system::error_code ec, std::size_t) { out = ec; });
  ioc.restart();
  ioc.run();
  return out;
}

std::string RandomToken() {
  unsigned char raw[32];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < sizeof raw) {
    ssize_t n = ::read(fd, raw + got, sizeof raw - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (got != sizeof raw) return "";
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// True once the peer closed its end (or reset it): a watcher that left.
bool PeerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

text::Error LoadCluster(const Store& store, const Scenario& scenario, Cluster& cluster) {
  cluster = Cluster(scenario);
  auto [state, err] = store.Load();
  if (err) return err;
  if (state.is_null()) return {};
  return Cluster::FromJson(std::move(state), cluster);
}

class Server {
 public:
  Server(Store& store, const Scenario& scenario, std::string token,
         std::unique_ptr<TlsIdentity> tls)
      : store_(store), scenario_(scenario), token_(std::move(token)), tls_(std::move(tls)) {}

  int Run(const ServeOptions& options);

 private:
  void Session(int fd);
  void Reap(bool all);

  // Runs `f` on the cluster as of now, under the state lock, and saves what it changed.
  template <class F>
  auto WithCluster(F&& f) -> decltype(f(std::declval<Cluster&>(), int64_t{}));

  void Record(const Request& req, const Route& route, int status, const std::string& agent);
  bool Write(net::io_context& ioc, beast::tcp_stream& stream, const Response& r, bool keepAlive);
  void Watch(net::io_context& ioc, beast::tcp_stream& stream, const Request& req,
             const Route& route, const std::string& agent);
  void Follow(net::io_context& ioc, beast::tcp_stream& stream, const Request& req,
              const Route& route, const std::string& agent);
  bool Sleep();

  Store& store_;
  const Scenario& scenario_;
  std::string token_;
  std::unique_ptr<TlsIdentity> tls_;
  std::mutex model_;  // one request at a time works on the model
  std::atomic<bool> stopping_{false};
  std::mutex sessions_;
  std::condition_variable wake_;
  struct Conn {
    std::thread pump;     // TLS on the network side
    std::thread session;  // plain HTTP on the socket pair
    int fd = -1;
    int running = 2;
  };
  std::list<Conn> conns_;
};

template <class F>
auto Server::WithCluster(F&& f) -> decltype(f(std::declval<Cluster&>(), int64_t{})) {
  std::lock_guard<std::mutex> hold(model_);
  int64_t now = WallMs();
  Cluster cluster(scenario_);
  struct Unlock {
    Store& s;
    ~Unlock() { s.Unlock(); }
  };
  if (auto err = store_.Lock()) throw std::runtime_error(err.Message());
  Unlock unlock{store_};
  if (auto err = LoadCluster(store_, scenario_, cluster)) throw std::runtime_error(err.Message());
  cluster.Seed(now);
  cluster.Reconcile(now);
  auto result = f(cluster, now);
  if (auto err = store_.SaveText(cluster.Dump())) throw std::runtime_error(err.Message());
  return result;
}

void Server::Record(const Request& req, const Route& route, int status, const std::string& agent) {
  std::string op = Operation(req, route);
  if (op.empty()) return;
  json query = json::object();
  for (const auto& [k, v] : req.query) {
    if (!query.contains(k)) query[k] = json::array();
    query[k].push_back(v);
  }
  (void)store_.AppendRequest({{"time", Iso(WallMs())},
                              {"op", op},
                              {"query", query},
                              {"status", status},
                              {"agent", agent}});
}

bool Server::Write(net::io_context& ioc, beast::tcp_stream& stream, const Response& r,
                   bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  res.set(http::field::content_type, r.contentType);
  res.set(http::field::cache_control, "no-cache, private");
  res.keep_alive(keepAlive);
  res.body() = r.body;
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  return !Await(ioc, [&](auto h) { http::async_write(stream, res, h); });
}

bool Server::Sleep() {
  std::unique_lock<std::mutex> lock(sessions_);
  wake_.wait_for(lock, kPollInterval, [&] { return stopping_.load(); });
  return !stopping_;
}

void Server::Watch(net::io_context& ioc, beast::tcp_stream& stream, const Request& req,
                   const Route& route, const std::string& agent) {
  api::Watch w;
  Response start = WithCluster([&](Cluster& c, int64_t) {
    Response r = StartWatch(c, req, route, w);
    Record(req, route, r.status, agent);
    return r;
  });
  if (start.status != 200) {
    Write(ioc, stream, start, false);
    return;
  }
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-cache, private");
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  stream.expires_after(kWriteTimeout);
  if (Await(ioc, [&](auto h) { http::async_write_header(stream, sr, h); })) return;
  long seconds = std::atol(req.Query("timeoutSeconds", "1800").c_str());
  if (seconds <= 0 || seconds > 3600) seconds = 1800;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int fd = stream.socket().native_handle();
  for (;;) {
    std::vector<std::string> events =
        WithCluster([&](Cluster& c, int64_t) { return WatchEvents(c, w); });
    std::string all;
    for (const std::string& e : events) all += e;
    if (!all.empty()) {
      stream.expires_after(kWriteTimeout);
      if (Await(ioc,
                [&](auto h) { net::async_write(stream, http::make_chunk(net::buffer(all)), h); })) {
        return;
      }
    }
    if (PeerGone(fd) || std::chrono::steady_clock::now() >= deadline || !Sleep()) break;
  }
  stream.expires_after(kWriteTimeout);
  Await(ioc, [&](auto h) { net::async_write(stream, http::make_chunk_last(), h); });
}

void Server::Follow(net::io_context& ioc, beast::tcp_stream& stream, const Request& req,
                    const Route& route, const std::string& agent) {
  size_t start = 0, written = 0;
  int fd = stream.socket().native_handle();
  bool headerSent = false;
  http::response<http::empty_body> res{http::status::ok, 11};
  http::response_serializer<http::empty_body> sr{res};
  for (bool first = true;; first = false) {
    LogAnswer a = WithCluster([&](Cluster& c, int64_t) {
      LogAnswer answer = Logs(c, req, route);
      if (first) Record(req, route, answer.error.status, agent);
      return answer;
    });
    if (a.error.status != 200) {
      if (!headerSent) Write(ioc, stream, a.error, false);
      return;
    }
    if (!headerSent) {
      res.set(http::field::content_type, "text/plain");
      res.chunked(true);
      stream.expires_after(kWriteTimeout);
      if (Await(ioc, [&](auto h) { http::async_write_header(stream, sr, h); })) return;
      headerSent = true;
    }
    // The first answer fixes where the asked lines start (tailLines).
    if (first) start = written = a.skip;
    size_t end = a.limit > 0 ? std::min(a.text.size(), start + a.limit) : a.text.size();
    if (end > written) {
      std::string more = a.text.substr(written, end - written);
      written = end;
      stream.expires_after(kWriteTimeout);
      if (Await(ioc, [&](auto h) {
            net::async_write(stream, http::make_chunk(net::buffer(more)), h);
          })) {
        return;
      }
    }
    if ((a.finished && !a.forever) || (a.limit > 0 && written >= start + a.limit)) break;
    if (PeerGone(fd) || !Sleep()) return;
  }
  stream.expires_after(kWriteTimeout);
  Await(ioc, [&](auto h) { net::async_write(stream, http::make_chunk_last(), h); });
}

void Server::Session(int fd) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  boost::system::error_code ec;
  stream.socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  try {
    while (!stopping_) {
      HttpParser parser;
      Bound(parser);
      stream.expires_after(kIdleTimeout);
      ec = Await(ioc, [&](auto h) { http::async_read_header(stream, buffer, parser, h); });
      if (!ec && !parser.is_done()) {
        stream.expires_after(kBodyTimeout);
        ec = Await(ioc, [&](auto h) { http::async_read(stream, buffer, parser, h); });
      }
      if (ec) {
        int status = ReadErrorStatus(ec);
        if (status != 0)
          Write(
              ioc, stream,
              Status(status, status == 400 ? "BadRequest" : "RequestEntityTooLarge", ec.message()),
              false);
        break;
      }
      const HttpRequest& in = parser.get();
      bool keepAlive = in.keep_alive();
      auto header = [&](http::field f) {
        auto v = in[f];
        return std::string(v.data(), v.size());
      };
      std::string agent = header(http::field::user_agent);
      std::string auth = header(http::field::authorization);
      if (auth.rfind("Bearer ", 0) != 0 || !SameSecret(auth.substr(7), token_)) {
        if (!Write(ioc, stream, Status(401, "Unauthorized", "Unauthorized"), keepAlive) ||
            !keepAlive)
          break;
        continue;
      }
      Request req;
      std::string why;
      if (int status = ToApiRequest(in, req, why); status != 0) {
        Write(ioc, stream,
              Status(status, status == 415 ? "UnsupportedMediaType" : "BadRequest", why), false);
        break;
      }
      Route route = ParseRoute(req.path);
      if (IsExec(req, route)) {
        ExecAnswer a = WithCluster([&](Cluster& c, int64_t) {
          ExecAnswer answer = Exec(c, req, route);
          Record(req, route, answer.error.status == 200 ? 101 : answer.error.status, agent);
          return answer;
        });
        if (a.error.status != 200) {
          Write(ioc, stream, a.error, false);
        } else {
          // A client that leaves early is its own business; the server goes on.
          (void)StreamExec(ioc, stream, in, a);
        }
        break;
      }
      if (IsWatch(req, route)) {
        Watch(ioc, stream, req, route, agent);
        break;
      }
      if (IsFollow(req, route)) {
        Follow(ioc, stream, req, route, agent);
        break;
      }
      Response r = WithCluster([&](Cluster& c, int64_t now) {
        Response out = Handle(c, req, now);
        Record(req, route, out.status, agent);
        return out;
      });
      if (!Write(ioc, stream, r, keepAlive) || !keepAlive) break;
    }
  } catch (const std::exception& e) {
    // The state could not be read or written: the client learns it, the server lives on.
    Write(ioc, stream, Status(500, "InternalError", e.what()), false);
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

void Server::Reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(sessions_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->running == 0 || all) {
        finished.splice(finished.end(), conns_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Conn& c : finished) {
    c.pump.join();
    c.session.join();
  }
}

int Server::Run(const ServeOptions& options) {
  size_t colon = options.listen.rfind(':');
  boost::system::error_code ec;
  net::ip::address host = net::ip::make_address(options.listen.substr(0, colon), ec);
  int port = colon == std::string::npos ? -1 : std::atoi(options.listen.c_str() + colon + 1);
  if (ec || port < 0 || port > 65535) {
    std::fprintf(stderr, "wexel-sim serve: --listen wants HOST:PORT, got %s\n",
                 options.listen.c_str());
    return 2;
  }
  // A local tool: never reachable from another machine.
  if (!host.is_loopback()) {
    std::fprintf(stderr, "wexel-sim serve: %s is not a loopback address\n", options.listen.c_str());
    return 2;
  }
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(host, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "wexel-sim serve: listen on %s: %s\n", options.listen.c_str(),
                 ec.message().c_str());
    return 1;
  }
  tcp::endpoint bound = acceptor.local_endpoint();
  std::string url = fmt::format("https://{}:{}", bound.address().to_string(), bound.port());
  std::string config = fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: wexel-sim\n  cluster:\n    server: {}\n"
      "    certificate-authority-data: {}\n"
      "users:\n- name: wexel-sim\n  user:\n    token: {}\ncontexts:\n- name: wexel-sim\n"
      "  context:\n    cluster: wexel-sim\n    user: wexel-sim\ncurrent-context: wexel-sim\n",
      url, Base64(tls_->CertificatePem()), token_);
  int cfd = ::open(options.kubeconfig.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (cfd < 0 || ::fchmod(cfd, 0600) != 0 ||
      ::write(cfd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    std::fprintf(stderr, "wexel-sim serve: write %s: %s\n", options.kubeconfig.c_str(),
                 std::strerror(errno));
    if (cfd >= 0) ::close(cfd);
    return 1;
  }
  ::close(cfd);

  // Only the accepting thread takes the signals: connection threads start with them blocked.
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  auto stop = [&] {
    stopping_ = true;
    acceptor.close(ec);
    std::lock_guard<std::mutex> lock(sessions_);
    for (Conn& c : conns_) {
      if (c.running > 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    wake_.notify_all();
  };
  signals.async_wait([&](boost::system::error_code e, int) {
    if (!e) stop();
  });
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code e, tcp::socket sock) {
      if (e || stopping_) return;
      int fd = sock.release(e);
      int pair[2];
      if (!e && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(fd);
      } else if (!e) {
        std::lock_guard<std::mutex> lock(sessions_);
        conns_.emplace_back();
        Conn& c = conns_.back();
        c.fd = fd;
        auto finished = [this, &c] {
          std::lock_guard<std::mutex> done(sessions_);
          --c.running;
        };
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &block, &before);
        c.pump = std::thread([this, fd, plain = pair[0], finished] {
          PumpTls(*tls_, fd, plain, stopping_);
          finished();
        });
        c.session = std::thread([this, plain = pair[1], finished] {
          Session(plain);
          finished();
        });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
      }
      Reap(false);
      accept();
    });
  };
  accept();
  std::printf("serving on %s\n", url.c_str());
  std::fflush(stdout);
  ioc.run();
  Reap(true);
  ::unlink(options.kubeconfig.c_str());
  return 0;
}

}  // namespace

int Serve(const ServeOptions& options, Store& store, const Scenario& scenario) {
  if (options.kubeconfig.empty()) {
    std::fprintf(stderr, "wexel-sim serve: --kubeconfig FILE is required\n");
    return 2;
  }
  std::string token = RandomToken();
  if (token.empty()) {
    std::fprintf(stderr, "wexel-sim serve: no random bytes for the access token\n");
    return 1;
  }
  std::unique_ptr<TlsIdentity> tls;
  if (auto err = TlsIdentity::Create(tls)) {
    std::fprintf(stderr, "wexel-sim serve: %s\n", err.Message().c_str());
    return 1;
  }
  Server server(store, scenario, token, std::move(tls));
  return server.Run(options);
}

}  // namespace sim::api
