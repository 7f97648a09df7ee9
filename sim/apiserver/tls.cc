/*
 * Makes the server's TLS identity and carries bytes between a TLS client and a plain socket.
 * Create builds key, certificate, PEM text and SSL_CTX in one go and hands them over only when
 * every step it checks succeeded. PumpTls then opens one SSL per connection from that shared
 * context and, on the calling thread, loops over both descriptors with poll until one side ends or
 * stopping is set.
 */
#include "sim/apiserver/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sim::api {

namespace {

// Set as the socket's receive and send timeout, so it stays in force after the handshake too.
constexpr int kHandshakeSeconds = 10;

// Takes the oldest entry off the calling thread's OpenSSL error queue and puts `what` in front of
// it.
std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

text::Error TlsIdentity::Create(std::unique_ptr<TlsIdentity>& out) {
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return text::Errorf("{}", OpenSslError("key"));
  X509* cert = X509_new();
  std::string err;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) err = OpenSslError("serial");
  // Clears the top bit, which keeps the 16-byte serial below 2^127.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  X509_NAME* name = X509_get_subject_name(cert);
  // The order matters at the end: the signature covers all that was set before, so X509_sign comes
  // last. Version 2 encodes X.509 v3, which extensions require. Validity starts an hour back, so a
  // client whose clock is slightly behind still accepts the certificate.
  if (err.empty() &&
      (X509_set_version(cert, 2) != 1 ||
       BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr ||
       X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
       X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) == nullptr ||
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("wexel-sim"), -1, -1,
                                  0) != 1 ||
       X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1 ||
       !AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") ||
       !AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
       !AddExtension(cert, NID_ext_key_usage, "serverAuth") ||
       !AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
       X509_sign(cert, key, EVP_sha256()) == 0)) {
    err = OpenSslError("certificate");
  }
  BN_free(bn);
  if (err.empty()) {
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    id->certPem_.assign(data, static_cast<size_t>(n));
    BIO_free(mem);
    id->ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to certificate and key, so the frees below do not pull
    // them away from it.
    if (id->ctx_ == nullptr || SSL_CTX_set_min_proto_version(id->ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(id->ctx_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(id->ctx_, key) != 1) {
      err = OpenSslError("tls context");
    }
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!err.empty()) return text::Errorf("{}", err);
  out = std::move(id);
  return {};
}

// SSL_CTX_free accepts null, which is what ctx_ is when Create gave up before making the context.
TlsIdentity::~TlsIdentity() { SSL_CTX_free(ctx_); }

void PumpTls(const TlsIdentity& id, int net, int plain, const std::atomic<bool>& stopping) {
  SSL* ssl = SSL_new(id.Context());
  // A client that never finishes the handshake does not hold a thread for long.
  timeval tv{kHandshakeSeconds, 0};
  ::setsockopt(net, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(net, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (ssl != nullptr && SSL_set_fd(ssl, net) == 1 && SSL_accept(ssl) == 1) {
    char buf[16384];
    bool open = true;
    while (open && !stopping) {
      pollfd fds[2] = {{net, POLLIN, 0}, {plain, POLLIN, 0}};
      // Bytes already decrypted inside the SSL object are invisible to poll, so waiting is skipped
      // while some are pending. Otherwise the 500 ms limit bounds how long a set `stopping` goes
      // unnoticed.
      if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 500) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          int e = SSL_get_error(ssl, n);
          // A read timeout on an idle connection is not an end; anything else is.
          if (!(e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN))) break;
        } else if (!WriteAll(plain, buf, static_cast<size_t>(n))) {
          break;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(plain, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
        } else if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) {
          break;
        }
      }
    }
    // Only an end on the plain side clears `open`, so the closing alert is sent then and not after
    // a TLS failure, where SSL_shutdown must not be called.
    if (!open) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // The queue belongs to the thread; entries left in it could mislead a later SSL_get_error there.
  ERR_clear_error();
  ::close(net);
  ::close(plain);
}

std::string Base64(const std::string& data) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 4 * 2 + 1 = 9. It returns 8, and the resize drops the NUL. Empty data gives an empty
  // string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace sim::api
