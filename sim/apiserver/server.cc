#include "sim/apiserver/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/apiserver/auth.h"
#include "sim/apiserver/connection.h"
#include "sim/apiserver/encode.h"
#include "sim/apiserver/exec.h"
#include "sim/apiserver/http.h"
#include "sim/apiserver/pod_subresources.h"
#include "sim/apiserver/router.h"
#include "sim/apiserver/storage.h"
#include "sim/apiserver/tls.h"
#include "sim/apiserver/watch.h"

namespace sim::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kStampPollMs = 50;        // without inotify: how often the state file's stamp is read
constexpr auto kAcceptBackoff = 100ms;  // after a failed accept
constexpr auto kRoomWait = 2s;          // for connections made to give way to end
// Descriptors per connection (socket, socket pair, the session's and pump's
// polling, a stream's wake-up), with room to spare, and those kept back for
// the state files and the clock's thread.
constexpr size_t kFdsPerConnection = 9;
constexpr size_t kFdsReserved = 64;
constexpr size_t kMaxConnections = 512;

// As many connections as the descriptor limit leaves room for.
size_t ConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  size_t fds = lim.rlim_cur;
  size_t room = fds > kFdsReserved ? (fds - kFdsReserved) / kFdsPerConnection : 0;
  return std::clamp<size_t>(room, 4, kMaxConnections);
}

// The loopback endpoint --listen names; says why not on standard error.
std::optional<tcp::endpoint> LoopbackEndpoint(const std::string& listen) {
  size_t colon = listen.rfind(':');
  boost::system::error_code ec;
  net::ip::address host = net::ip::make_address(listen.substr(0, colon), ec);
  int port = colon == std::string::npos ? -1 : std::atoi(listen.c_str() + colon + 1);
  if (ec || port < 0 || port > 65535) {
    std::fprintf(stderr, "wexel-sim serve: --listen wants HOST:PORT, got %s\n", listen.c_str());
    return std::nullopt;
  }
  // A local tool: never reachable from another machine.
  if (!host.is_loopback()) {
    std::fprintf(stderr, "wexel-sim serve: %s is not a loopback address\n", listen.c_str());
    return std::nullopt;
  }
  return tcp::endpoint(host, static_cast<unsigned short>(port));
}

// Opens, binds and listens; says why not on standard error.
bool Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep, const std::string& listen) {
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "wexel-sim serve: listen on %s: %s\n", listen.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

std::string Header(const HttpRequest& in, http::field f) {
  auto v = in[f];
  return std::string(v.data(), v.size());
}

// The HTTP status a result was answered with; `ok` when it succeeded.
template <class T>
int StatusOf(const Result<T>& r, int ok) {
  return r ? ok : r.Error().code;
}

class Server {
 public:
  Server(Store& store, const Scenario& scenario, std::string token,
         std::unique_ptr<TlsIdentity> tls)
      : storage_(store, scenario), token_(std::move(token)), tls_(std::move(tls)) {}

  int Run(const ServeOptions& options);

 private:
  // Connections: each a TLS pump and a session thread, joined once both ended.
  void Accept(tcp::acceptor& acceptor, const sigset_t& block);
  void Stop(tcp::acceptor& acceptor);
  void Reap(bool all);

  // One connection, one request after another, each through the stages of Exchange.
  void Session(int fd, std::atomic<bool>& asked);
  bool Exchange(Connection& conn, std::atomic<bool>& asked);
  // Room for one more connection; false when the new one must be turned away.
  bool MakeRoom(std::unique_lock<std::mutex>& lock);
  void AcceptLater(tcp::acceptor& acceptor, const sigset_t& block);
  Response Act(const Request& req, const Route& route, const std::string& agent);
  void ServeWatch(Connection& conn, const Request& req, const Route& route,
                  const std::string& agent);
  void ServeFollow(Connection& conn, const Request& req, const Route& route,
                   const std::string& agent);
  void ServeExec(Connection& conn, const HttpRequest& in, const Request& req, const Route& route,
                 const std::string& agent);

  // Appends to the log of what clients asked; called under the state lock.
  void Record(const Request& req, const Route& route, int status, const std::string& agent);
  // Until the cluster changed (kNotified), the client left (kFd) or `deadline`
  // passed (kTimeout); kFd as well once the server is stopping.
  Notifier::Woke AwaitChange(Notifier::Waiter& waiter, Connection& conn,
                             std::chrono::steady_clock::time_point deadline);
  // The cluster's own clock and other processes' saves, brought in without
  // polling: at the moment the model changes by itself next, and when the
  // state file is saved by someone else, one empty transaction takes the
  // change in, and the streams waiting hear of it.
  void Pulse();

  Storage storage_;
  std::string token_;
  std::unique_ptr<TlsIdentity> tls_;
  std::atomic<bool> stopping_{false};
  std::mutex sessions_;
  std::condition_variable ended_;  // a connection's thread ended
  struct Conn {
    std::thread pump;     // TLS on the network side
    std::thread session;  // plain HTTP on the socket pair
    int fd = -1;
    int running = 2;
    std::atomic<bool> asked{false};  // a request head came in: no longer idle
    bool shut = false;               // made to give way to a newer one
  };
  // Connections at once: past it the longest-idle one gives way, or the new one is closed.
  size_t cap_ = 0;
  std::list<Conn> conns_;
};

void Server::Record(const Request& req, const Route& route, int status, const std::string& agent) {
  std::string op = Operation(req, route);
  if (op.empty()) return;
  json query = json::object();
  for (const auto& [k, v] : req.query) {
    if (!query.contains(k)) query[k] = json::array();
    query[k].push_back(v);
  }
  (void)storage_.State().AppendRequest(
      {{"time", Iso(NowMs())}, {"op", op}, {"query", query}, {"status", status}, {"agent", agent}});
}

Notifier::Woke Server::AwaitChange(Notifier::Waiter& waiter, Connection& conn,
                                   std::chrono::steady_clock::time_point deadline) {
  if (stopping_) return Notifier::Woke::kFd;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Notifier::Woke::kTimeout;
  int ms = static_cast<int>(std::min<int64_t>(left.count(), 3'600'000));
  Notifier::Woke woke = waiter.Wait(conn.Fd(), POLLRDHUP, ms);
  return stopping_ ? Notifier::Woke::kFd : woke;
}

void Server::Pulse() {
  Notifier::Waiter changed(storage_.Changed());  // a transaction may move the next moment
  StateWatch state(storage_.State());
  auto takeIn = [&] { (void)storage_.Transact([](Cluster&, int64_t) { return Ok{}; }); };
  // Until the first request the state is left alone: its next moment is not known yet.
  while (!stopping_) {
    int timeout = -1;
    if (std::optional<int64_t> next = storage_.NextChangeMs()) {
      timeout = static_cast<int>(std::clamp<int64_t>(*next - WallMs(), 0, 3'600'000));
    }
    if (!state.Valid()) timeout = timeout < 0 ? kStampPollMs : std::min(timeout, kStampPollMs);
    Notifier::Woke woke = changed.Wait(state.Fd(), POLLIN, timeout);
    if (stopping_) break;
    switch (woke) {
      case Notifier::Woke::kNotified:
        break;  // only the next moment to look at again
      case Notifier::Woke::kFd:
        if (state.Drain() && storage_.FileChanged()) takeIn();
        break;
      case Notifier::Woke::kTimeout: {
        std::optional<int64_t> next = storage_.NextChangeMs();
        if ((next && *next <= WallMs()) || (!state.Valid() && storage_.FileChanged())) takeIn();
        break;
      }
    }
  }
}

void Server::Session(int fd, std::atomic<bool>& asked) {
  std::optional<Connection> conn;
  try {
    conn.emplace(fd);
  } catch (const std::exception& e) {
    // Out of descriptors for its poller, say: this connection ends, the server goes on.
    std::fprintf(stderr, "wexel-sim serve: connection: %s\n", e.what());
    ::close(fd);
    return;
  }
  if (!conn->Open()) return;
  try {
    while (!stopping_ && Exchange(*conn, asked)) {
    }
  } catch (const std::exception& e) {
    // No stage throws by design; should one, the client learns it and the server lives on.
    conn->Write(Encode(InternalError(e.what())), false);
  }
}

// One request, stage by stage: read the head, authenticate, read the body,
// decode, route, act on the store and encode. False when the connection is done.
bool Server::Exchange(Connection& conn, std::atomic<bool>& asked) {
  HttpParser parser;
  Bound(parser);
  auto refuse = [&](const StatusError& e) {
    // What the client still sends is read away, so it reads the answer, not a reset.
    if (conn.Write(Encode(e), false)) conn.Drain();
    return false;
  };
  auto received = [&](const Result<Connection::Read>& read) {
    if (!read) return refuse(read.Error());
    return *read == Connection::Read::kComplete;
  };
  if (!received(conn.ReadHead(parser))) return false;
  asked = true;
  const HttpRequest& in = parser.get();
  // A body in a coding of unknown length would be read as the next request.
  if (Result<Ok> head = CheckHead(in); !head) return refuse(head.Error());
  bool keepAlive = in.keep_alive();
  if (Result<Ok> who = Authenticate(in, token_); !who) {
    // A body left unread would pass for the next request: that connection ends here.
    bool more = keepAlive && parser.is_done();
    return conn.Write(Encode(who.Error()), more) && more;
  }
  if (!received(conn.ReadBody(parser))) return false;
  Result<Request> req = ToApiRequest(in);
  if (!req) {
    conn.Write(Encode(req.Error()), false);
    return false;
  }
  Route route = ParseRoute(req->path);
  std::string agent = Header(in, http::field::user_agent);
  switch (StreamOf(*req, route)) {
    case Stream::kExec:
      ServeExec(conn, in, *req, route, agent);
      return false;
    case Stream::kWatch:
      ServeWatch(conn, *req, route, agent);
      return false;
    case Stream::kFollow:
      ServeFollow(conn, *req, route, agent);
      return false;
    case Stream::kNone:
      break;
  }
  Response r = Act(*req, route, agent);
  // A failure of the server's own (its state unreadable) ends the connection.
  keepAlive = keepAlive && r.status < 500;
  return conn.Write(r, keepAlive) && keepAlive;
}

Response Server::Act(const Request& req, const Route& route, const std::string& agent) {
  return Encode(storage_.Transact([&](Cluster& c, int64_t now) {
    Response out = WithWarnings(Encode(Dispatch(c, req, route, now)), route);
    Record(req, route, out.status, agent);
    return out;
  }));
}

void Server::ServeWatch(Connection& conn, const Request& req, const Route& route,
                        const std::string& agent) {
  Result<Watch> w = storage_.Transact([&](Cluster& c, int64_t) {
    Result<Watch> started = StartWatch(c, req, route, &storage_.Changes());
    Record(req, route, StatusOf(started, 200), agent);
    return started;
  });
  if (!w) {
    conn.Write(Encode(w.Error()), false);
    return;
  }
  if (!conn.StartChunks("application/json", true)) return;
  long seconds = std::atol(req.Query("timeoutSeconds", "1800").c_str());
  if (seconds <= 0 || seconds > 3600) seconds = 1800;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Waiting before the first look: a change saved in between still wakes it.
  Notifier::Waiter changed(storage_.Changed());
  for (;;) {
    auto events = storage_.Transact([&](Cluster& c, int64_t) { return WatchEvents(c, *w); });
    // A state that went unreadable ends the stream unfinished, as a client sees a broken watch.
    if (!events) return;
    std::string all;
    for (const std::string& e : *events) all += e;
    if (!all.empty() && !conn.WriteChunk(all)) return;
    if (w->expired || AwaitChange(changed, conn, deadline) != Notifier::Woke::kNotified) break;
  }
  conn.EndChunks();
}

void Server::ServeFollow(Connection& conn, const Request& req, const Route& route,
                         const std::string& agent) {
  size_t start = 0, written = 0;
  bool headerSent = false;
  Notifier::Waiter changed(storage_.Changed());
  auto forever = std::chrono::steady_clock::time_point::max();
  for (bool first = true;; first = false) {
    Result<LogAnswer> a = storage_.Transact([&](Cluster& c, int64_t) {
      Result<LogAnswer> answer = Logs(c, req, route);
      if (first) Record(req, route, StatusOf(answer, 200), agent);
      return answer;
    });
    if (!a) {
      if (!headerSent) conn.Write(Encode(a.Error()), false);
      return;
    }
    if (!headerSent) {
      // Sent as it always was: without Cache-Control.
      if (!conn.StartChunks("text/plain", false)) return;
      headerSent = true;
    }
    // The first answer fixes where the asked lines start (tailLines).
    if (first) start = written = a->skip;
    size_t end = a->limit > 0 ? std::min(a->text.size(), start + a->limit) : a->text.size();
    if (end > written) {
      std::string more = a->text.substr(written, end - written);
      written = end;
      if (!conn.WriteChunk(more)) return;
    }
    if ((a->finished && !a->forever) || (a->limit > 0 && written >= start + a->limit)) break;
    if (AwaitChange(changed, conn, forever) != Notifier::Woke::kNotified) return;
  }
  conn.EndChunks();
}

void Server::ServeExec(Connection& conn, const HttpRequest& in, const Request& req,
                       const Route& route, const std::string& agent) {
  Result<ExecAnswer> a = storage_.Transact([&](Cluster& c, int64_t) {
    Result<ExecAnswer> answer = Exec(c, req, route);
    Record(req, route, StatusOf(answer, 101), agent);
    return answer;
  });
  if (!a) {
    conn.Write(Encode(a.Error()), false);
    return;
  }
  // A client that leaves early is its own business; the server goes on.
  (void)StreamExec(conn.Context(), conn.Stream(), in, *a);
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

void Server::Stop(tcp::acceptor& acceptor) {
  stopping_ = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  std::lock_guard<std::mutex> lock(sessions_);
  for (Conn& c : conns_) {
    if (c.running > 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  storage_.Changed().Notify();  // streams and the clock look at stopping_ again
}

// At the cap, shuts the oldest connection that never sent a request: idle
// sockets can't starve a client that asks. Those shut hold descriptors until
// their threads end, within a margin; past it the new connection waits a
// moment for them, then is turned away.
bool Server::MakeRoom(std::unique_lock<std::mutex>& lock) {
  auto running = [&](bool countShut) {
    size_t n = 0;
    for (const Conn& c : conns_) n += c.running > 0 && (countShut || !c.shut) ? 1 : 0;
    return n;
  };
  size_t most = cap_ + cap_ / 4;
  ended_.wait_for(lock, kRoomWait, [&] { return stopping_ || running(true) < most; });
  if (stopping_ || running(true) >= most) return false;
  if (running(false) < cap_) return true;
  for (Conn& c : conns_) {
    // Both threads alive: the network socket is still the pump's, not reused.
    if (c.running == 2 && !c.asked && !c.shut) {
      ::shutdown(c.fd, SHUT_RDWR);
      c.shut = true;
      return true;
    }
  }
  return false;
}

// After a failed accept (out of descriptors, say): a pause, then accepting again.
void Server::AcceptLater(tcp::acceptor& acceptor, const sigset_t& block) {
  auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), kAcceptBackoff);
  timer->async_wait([this, timer, &acceptor, &block](boost::system::error_code) {
    if (!stopping_) Accept(acceptor, block);
  });
}

// Accepts connections until stopped: each gets a TLS pump and a session,
// started with SIGINT and SIGTERM blocked so only the accepting thread takes them.
void Server::Accept(tcp::acceptor& acceptor, const sigset_t& block) {
  acceptor.async_accept([this, &acceptor, &block](boost::system::error_code e, tcp::socket sock) {
    if (stopping_ || e == net::error::operation_aborted) return;
    Reap(false);
    if (e) {
      std::fprintf(stderr, "wexel-sim serve: accept: %s\n", e.message().c_str());
      AcceptLater(acceptor, block);
      return;
    }
    int fd = sock.release(e);
    int pair[2];
    std::unique_lock<std::mutex> lock(sessions_);
    if (e || !MakeRoom(lock)) {
      // Closed at once: the client sees the connection end and may try again.
      if (!e) ::close(fd);
    } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ::close(fd);
    } else {
      conns_.emplace_back();
      Conn& c = conns_.back();
      c.fd = fd;
      auto finished = [this, &c] {
        std::lock_guard<std::mutex> done(sessions_);
        --c.running;
        ended_.notify_all();
      };
      sigset_t before;
      pthread_sigmask(SIG_BLOCK, &block, &before);
      c.pump = std::thread([this, fd, plain = pair[0], finished] {
        try {
          PumpTls(*tls_, fd, plain, stopping_);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "wexel-sim serve: connection: %s\n", e.what());
        }
        finished();
      });
      c.session = std::thread([this, plain = pair[1], finished, &c] {
        Session(plain, c.asked);
        finished();
      });
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    lock.unlock();
    Accept(acceptor, block);
  });
}

int Server::Run(const ServeOptions& options) {
  std::optional<tcp::endpoint> ep = LoopbackEndpoint(options.listen);
  if (!ep) return 2;
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (!Listen(acceptor, *ep, options.listen)) return 1;
  cap_ = ConnectionCap();
  tcp::endpoint bound = acceptor.local_endpoint();
  std::string url = fmt::format("https://{}:{}", bound.address().to_string(), bound.port());
  if (auto err =
          WriteKubeconfig(options.kubeconfig, Kubeconfig(url, tls_->CertificatePem(), token_))) {
    std::fprintf(stderr, "wexel-sim serve: %s\n", err.Message().c_str());
    return 1;
  }

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  signals.async_wait([&](boost::system::error_code e, int) {
    if (!e) Stop(acceptor);
  });
  Accept(acceptor, block);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &block, &before);
  std::thread pulse([this] { Pulse(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::printf("serving on %s\n", url.c_str());
  std::fflush(stdout);
  ioc.run();
  pulse.join();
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
  std::optional<std::string> token = RandomToken();
  if (!token) {
    std::fprintf(stderr, "wexel-sim serve: no random bytes for the access token\n");
    return 1;
  }
  std::unique_ptr<TlsIdentity> tls;
  if (auto err = TlsIdentity::Create(tls)) {
    std::fprintf(stderr, "wexel-sim serve: %s\n", err.Message().c_str());
    return 1;
  }
  Server server(store, scenario, *std::move(token), std::move(tls));
  return server.Run(options);
}

}  // namespace sim::api
