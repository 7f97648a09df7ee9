// `wexel-sim serve` as a child process for tests, and a small HTTPS client for
// it: requests over one kept-alive TLS connection, and watches read as they
// stream. The server starts on a state directory of the test's choosing, its
// URL read from its first line and its token from the kubeconfig it writes;
// it is stopped (TERM) when the object goes.
//
// Example:
//   ServeProcess server(WEXEL_SIM_SERVE, "/tmp/x/home");
//   HttpsClient client(server.Port(), server.Token());
//   HttpsClient::Answer a = client.Do("GET", "/api/v1/namespaces");   // a.status == 200
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::api::testing {

class ServeProcess {
 public:
  // Starts `binary` with WEXEL_SIM_HOME=home (and WEXEL_SIM_SCENARIO=scenario
  // unless empty), under `fdLimit` open descriptors unless 0, and waits for its
  // first line; Url() is empty when it did not start.
  ServeProcess(const std::string& binary, const std::string& home, const std::string& scenario = "",
               rlim_t fdLimit = 0);
  // TERM, then waits for it; nothing when it was killed already.
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  const std::string& Url() const { return url_; }
  int Port() const;
  // The access token the kubeconfig carries.
  std::string Token() const;
  pid_t Pid() const { return pid_; }
  // The CPU time (user and system) the process has used so far, in seconds.
  double CpuSeconds() const;
  // True while the process runs.
  bool Alive() const;
  // Sends `signal` and waits for the process to end.
  void Kill(int signal);

 private:
  std::string kubeconfig_, url_;
  pid_t pid_ = -1;
};

class HttpsClient {
 public:
  struct Answer {
    int status = 0;  // 0: no answer (the connection failed)
    std::string body;
  };
  HttpsClient(int port, std::string token);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One request on the kept-alive connection, made again when it was lost.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  struct Conn;
  int port_;
  std::string token_;
  std::unique_ptr<Conn> conn_;
};

// A watch (or any streamed GET) read on a thread of its own, line by line.
class StreamReader {
 public:
  StreamReader(int port, const std::string& token, const std::string& target);
  // Cuts the connection and waits for the thread.
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The HTTP status of the answer's head, once read; 0 before (or without) one.
  int Status() const;
  // The complete lines read so far.
  std::vector<std::string> Lines() const;
  // True once the stream ended (the server closed it, or the connection failed).
  bool Ended() const;
  // Waits until `n` lines came or the stream ended, at most `seconds`; true with `n`.
  bool WaitForLines(size_t n, double seconds) const;

 private:
  void Read(std::string target);

  int port_;
  std::string token_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  int status_ = 0;
  bool ended_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace sim::api::testing
