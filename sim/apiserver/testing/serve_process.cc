/*
 * Runs the server binary as a child and talks to it over TLS on loopback. The ServeProcess
 * constructor blocks until the child prints its first line, which yields the URL and so the port;
 * the token is read from the kubeconfig file on each call. HttpsClient sends blocking requests
 * over a connection it opens when first needed. StreamReader collects lines on its own thread, and
 * mutex_ guards what that thread shares with callers, among them the descriptor its destructor
 * shuts down to end a blocked read.
 */
#include "sim/apiserver/testing/serve_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <utility>  // before asio, which uses std::exchange
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace sim::api::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// A TLS connection to the server on loopback; the server's certificate is
// made afresh at each start, so it is not checked here.
std::unique_ptr<Stream> Connect(net::io_context& ioc, ssl::context& ctx, int port) {
  auto s = std::make_unique<Stream>(ioc, ctx);
  beast::error_code ec;
  beast::get_lowest_layer(*s).socket().connect(
      tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (!ec) s->handshake(ssl::stream_base::client, ec);
  if (ec) return nullptr;
  return s;
}

ssl::context ClientContext() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

}  // namespace

ServeProcess::ServeProcess(const std::string& binary, const std::string& home,
                           const std::string& scenario, rlim_t fdLimit) {
  kubeconfig_ = home + ".kubeconfig";
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (fdLimit > 0) {
      // Set after the fork, so the limit binds the child and not the test itself. Soft and hard
      // limit are the same, which keeps an unprivileged child from raising it again.
      rlimit lim{fdLimit, fdLimit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("WEXEL_SIM_HOME", home.c_str(), 1);
    if (scenario.empty()) {
      ::unsetenv("WEXEL_SIM_SCENARIO");
    } else {
      ::setenv("WEXEL_SIM_SCENARIO", scenario.c_str(), 1);
    }
    ::execl(binary.c_str(), binary.c_str(), "--kubeconfig", kubeconfig_.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so fgets meets end of file when the child exits
  // without printing, a failed execl included, instead of waiting forever.
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  if (std::fgets(line, sizeof line, f) != nullptr) url_ = line;
  std::fclose(f);
  const std::string prefix = "serving on ";
  // The URL is what follows the prefix, less the newline; a first line of another form leaves it
  // empty.
  url_ = url_.rfind(prefix, 0) == 0 ? url_.substr(prefix.size()) : "";
  while (!url_.empty() && url_.back() == '\n') url_.pop_back();
}

ServeProcess::~ServeProcess() { Kill(SIGTERM); }

void ServeProcess::Kill(int signal) {
  // Covers a failed fork as well as an earlier Kill. The guard matters because kill() with -1
  // would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ServeProcess::Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

// Reads the digits after the last colon, so a URL ending in ":8443" gives 8443. With an empty URL
// rfind returns npos, npos + 1 wraps to 0, and atoi of the empty text gives 0.
int ServeProcess::Port() const { return std::atoi(url_.c_str() + url_.rfind(':') + 1); }

std::string ServeProcess::Token() const {
  std::ifstream in(kubeconfig_);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("token:");
    if (at == std::string::npos) continue;
    // "token:" is 6 characters long. A line `  token: "abc"` leaves ` "abc"`, and trimming spaces
    // and quotes at both ends leaves `abc`.
    std::string t = line.substr(at + 6);
    t.erase(0, t.find_first_not_of(" \""));
    t.erase(t.find_last_not_of(" \"") + 1);
    return t;
  }
  return "";
}

double ServeProcess::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields count from the last ')'.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text after ") " starts at field 3 of the stat line, so i follows the numbering of proc(5),
  // where 14 is user time and 15 system time.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 150 user and 50 system ticks make 2.0
  // seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Members are destroyed in reverse order, so the stream goes before the context and the io_context
// it was built on. The buffer lasts from one request to the next because a read may take in bytes
// beyond the current answer; it is cleared with each new connection.
struct HttpsClient::Conn {
  net::io_context ioc;
  ssl::context ctx = ClientContext();
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
};

HttpsClient::HttpsClient(int port, std::string token)
    : port_(port), token_(std::move(token)), conn_(std::make_unique<Conn>()) {}

// Defined here, where Conn is a complete type, as the unique_ptr needs it to be to delete it.
HttpsClient::~HttpsClient() = default;

HttpsClient::Answer HttpsClient::Do(const std::string& method, const std::string& target,
                                    const std::string& body) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token_);
  req.set(http::field::accept, "application/json");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.keep_alive(true);
  req.body() = body;
  req.prepare_payload();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_->stream) {
      conn_->stream = Connect(conn_->ioc, conn_->ctx, port_);
      conn_->buffer.clear();
      if (!conn_->stream) return {};
    }
    beast::error_code ec;
    http::response<http::string_body> res;
    http::write(*conn_->stream, req, ec);
    if (!ec) http::read(*conn_->stream, conn_->buffer, res, ec);
    if (!ec) {
      // The server announced that it will close: dropping the stream now lets the next call
      // connect at once rather than spend its first attempt on a dead connection.
      if (!res.keep_alive()) conn_->stream.reset();
      return {static_cast<int>(res.result_int()), res.body()};
    }
    conn_->stream.reset();  // the server closed a kept-alive connection: once more on a new one
  }
  return {};
}

StreamReader::StreamReader(int port, const std::string& token, const std::string& target)
    : port_(port), token_(token) {
  // Started in the constructor's body, when all members exist, since Read uses them at once.
  thread_ = std::thread([this, target] { Read(target); });
}

StreamReader::~StreamReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes a read blocked in the other thread; the descriptor itself still belongs to that
    // thread's stream. The ended_ flag below stops a Read that has not yet stored its descriptor.
    // The lock must be released before the join, as Read takes it on its way out.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    ended_ = true;
  }
  thread_.join();
}

void StreamReader::Read(std::string target) {
  net::io_context ioc;
  ssl::context ctx = ClientContext();
  std::unique_ptr<Stream> s = Connect(ioc, ctx, port_);
  auto end = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  };
  if (!s) return end();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;  // cut before it began
    fd_ = beast::get_lowest_layer(*s).socket().native_handle();
  }
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token_);
  beast::error_code ec;
  http::write(*s, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A watch can run without end, and the parser's default limit would turn a long one into an
  // error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto onChunk = [this](std::uint64_t, beast::string_view data, beast::error_code&) {
    std::lock_guard<std::mutex> lock(mutex_);
    partial_.append(data.data(), data.size());
    // Chunks need not match lines: "ab\ncd" followed by "e\n" gives "ab" and "cde". Text without
    // its newline waits in partial_ and does not show in Lines().
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return data.size();
  };
  // The parser keeps a reference to the callback, not a copy, so it has to be a named variable
  // that lives as long as the reads.
  parser.on_chunk_body(onChunk);
  if (!ec) http::read_header(*s, buffer, parser, ec);
  if (!ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = static_cast<int>(parser.get().result_int());
  }
  while (!ec && !parser.is_done()) {
    http::read(*s, buffer, parser, ec);
    if (ec == http::error::end_of_chunk) ec = {};
  }
  end();
}

int StreamReader::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

std::vector<std::string> StreamReader::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool StreamReader::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool StreamReader::WaitForLines(size_t n, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before ended_, so a stream that ended with enough lines still counts as success.
      // The lock is dropped before each sleep, which lets Read add lines between polls.
      if (lines_.size() >= n) return true;
      if (ended_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sim::api::testing
