// A small HTTPS client for the Kubernetes API, enough for a controller: one
// request and its whole answer, or a streamed answer read line by line (a
// watch). The server's certificate is always verified against the kubeconfig's
// authority and the server's host name or IP address; there is no way to skip
// that. Every call can be cut short from another thread through an Interrupt.
//
// Example:
//   sim::controller::Interrupt stop;
//   sim::controller::ApiClient api(kubeconfig, stop);
//   sim::controller::HttpResult r = api.Call("GET", "/api/v1/namespaces/default");
//   if (r.status == 200) ... r.body ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "pkg/text/error.h"
#include "sim/controller/kubeconfig.h"

namespace boost::asio {
class io_context;
}

namespace sim::controller {

// Stops blocking network calls and sleeps from any thread. Once stopped it
// stays stopped; a second Stop does nothing.
class Interrupt {
 public:
  void Stop();
  bool Stopped() const;
  // Waits `d` or until Stop; false when stopped (at once if already stopped).
  // A non-positive `d` only checks.
  bool Sleep(std::chrono::milliseconds d);
  // Runs `ioc` until its work is done; false when Stop ended it early (or had
  // already been called, in which case nothing runs).
  bool Run(boost::asio::io_context& ioc);

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::set<boost::asio::io_context*> running_;
};

struct HttpResult {
  int status = 0;    // the HTTP status; 0 when no answer came (err says why)
  std::string body;  // for a stream: only what an error answer carried
  text::Error err;
};

// One request and its whole answer: what a reconcile needs of a server, so a
// test can stand in for one.
class Caller {
 public:
  virtual ~Caller() = default;
  [[nodiscard]] virtual HttpResult Call(
      std::string_view method, const std::string& target, const std::string& body = "",
      std::chrono::seconds timeout = std::chrono::seconds(30)) = 0;
};

class ApiClient : public Caller {
 public:
  ApiClient(const Kubeconfig& config, Interrupt& interrupt);
  ~ApiClient() override;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The TLS set-up failed (a CA or key that OpenSSL cannot read); calls fail with it.
  const text::Error& SetupError() const { return setupErr_; }

  // One request (a JSON body when not empty) on its own connection. Gives up
  // after `timeout` without an answer.
  [[nodiscard]] HttpResult Call(std::string_view method, const std::string& target,
                                const std::string& body = "",
                                std::chrono::seconds timeout = std::chrono::seconds(30)) override;

  // A GET whose answer streams: each line of a 200 answer goes to `onLine`
  // (without its newline) as it arrives, until the server ends the answer,
  // `onLine` returns false, nothing arrives for `idle`, or Stop. An answer other
  // than 200 is read whole into the result's body.
  [[nodiscard]] HttpResult Stream(const std::string& target,
                                  const std::function<bool(std::string_view)>& onLine,
                                  std::chrono::seconds idle);

 private:
  struct Tls;
  Kubeconfig config_;
  Interrupt& interrupt_;
  std::unique_ptr<Tls> tls_;
  text::Error setupErr_;
};

}  // namespace sim::controller
