// TLS for the API server. kubectl sends its credentials only over TLS, so the
// server makes a fresh key and a self-signed certificate for 127.0.0.1 at each
// start, hands the certificate to clients as their trusted authority (in the
// kubeconfig), and terminates TLS in front of the plain HTTP sessions: each
// connection's decrypted bytes go through a socket pair to the session, which
// never sees TLS.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/text/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace sim::api {

class TlsIdentity {
 public:
  // A P-256 key and a certificate valid for 127.0.0.1, ::1 and localhost for 30 days.
  [[nodiscard]] static text::Error Create(std::unique_ptr<TlsIdentity>& out);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // The certificate in PEM, for a kubeconfig's certificate-authority-data.
  const std::string& CertificatePem() const { return certPem_; }
  SSL_CTX* Context() const { return ctx_; }

 private:
  TlsIdentity() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string certPem_;
};

// Serves one accepted connection: the TLS handshake on `net`, then bytes both
// ways between it and `plain` until either side closes, a peer stalls past
// the handshake timeout, or `stopping` is set. Closes both descriptors.
void PumpTls(const TlsIdentity& id, int net, int plain, const std::atomic<bool>& stopping);

// Base64 of `data`, as kubeconfig's *-data fields hold it.
std::string Base64(const std::string& data);

}  // namespace sim::api
