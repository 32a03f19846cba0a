// OpenSSL over any Stream through a custom BIO, so the same TLS code runs over TCP, a usbmux
// descriptor or a tunnel stream.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "ios/io/io.h"

namespace zelvor::ios::io {

struct TlsStream::Impl {
  StreamPtr inner;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Deadline deadline = NO_DEADLINE;
  std::exception_ptr failure;  // thrown by the inner stream inside a BIO callback
  Bytes psk;
  bool closed = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

std::string ssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

TlsStream::Impl* impl_of(BIO* b) { return static_cast<TlsStream::Impl*>(BIO_get_data(b)); }

int bio_read(BIO* b, char* out, int len) {
  auto* im = impl_of(b);
  BIO_clear_retry_flags(b);
  try {
    std::size_t n = im->inner->read_some(out, static_cast<std::size_t>(len), im->deadline);
    return static_cast<int>(n);  // 0: end of stream
  } catch (...) {
    im->failure = std::current_exception();
    return -1;
  }
}

int bio_write(BIO* b, const char* in, int len) {
  auto* im = impl_of(b);
  BIO_clear_retry_flags(b);
  try {
    im->inner->write_all(in, static_cast<std::size_t>(len), im->deadline);
    return len;
  } catch (...) {
    im->failure = std::current_exception();
    return -1;
  }
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* stream_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelvor-stream");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

unsigned int psk_client_cb(SSL* ssl, const char*, char* identity, unsigned int max_identity_len,
                           unsigned char* psk, unsigned int max_psk_len) {
  auto* im = static_cast<TlsStream::Impl*>(SSL_get_app_data(ssl));
  if (max_identity_len < 1 || im->psk.size() > max_psk_len) return 0;
  identity[0] = '\0';
  std::memcpy(psk, im->psk.data(), im->psk.size());
  return static_cast<unsigned int>(im->psk.size());
}

unsigned int psk_server_cb(SSL* ssl, const char*, unsigned char* psk, unsigned int max_psk_len) {
  auto* im = static_cast<TlsStream::Impl*>(SSL_get_app_data(ssl));
  if (im->psk.size() > max_psk_len) return 0;
  std::memcpy(psk, im->psk.data(), im->psk.size());
  return static_cast<unsigned int>(im->psk.size());
}

void load_identity(SSL_CTX* ctx, const TlsOptions& o) {
  if (o.certificate_pem.empty() && o.private_key_pem.empty()) return;
  BIO* cb = BIO_new_mem_buf(o.certificate_pem.data(), static_cast<int>(o.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(o.private_key_pem.data(), static_cast<int>(o.private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw value_error("The pair record's certificate or key cannot be used: " + ssl_errors());
}

// Runs one SSL call with the inner stream's failure surfacing as itself.
template <class F>
int ssl_call(TlsStream::Impl& im, Deadline deadline, F&& f, const char* what) {
  im.deadline = deadline;
  im.failure = nullptr;
  ERR_clear_error();
  int r = f();
  if (r > 0) return r;
  int err = SSL_get_error(im.ssl, r);
  if (im.failure) std::rethrow_exception(im.failure);
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer closed without close_notify
  throw connection_failed(std::string("TLS ") + what + " failed: " + ssl_errors());
}

}  // namespace

TlsStream::TlsStream(StreamPtr inner, const TlsOptions& o, Deadline deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->inner = std::move(inner);
  impl_->psk = o.psk;
  impl_->ctx = SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method());
  if (!impl_->ctx) throw runtime_error("Cannot create a TLS context.");
  SSL_CTX* ctx = impl_->ctx;
  // Phones present self-signed chains and we never verify them; a server (fake phone) asks for the
  // client's certificate so a test can check which one was used.
  if (o.server) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // No post-handshake tickets: a client that drops back to plain text would read them as data.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  } else
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // As libimobiledevice: old phones know no secure renegotiation (RFC 5746), which OpenSSL 3 demands of a
  // server by default, and phones often close without close_notify, which is the end of the stream here.
  SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (o.psk.empty()) {
    // Phones speak old TLS with self-signed RSA chains.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ALL:!aNULL:!eNULL:@SECLEVEL=0");
    load_identity(ctx, o);
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "PSK");
    if (o.server)
      SSL_CTX_set_psk_server_callback(ctx, psk_server_cb);
    else
      SSL_CTX_set_psk_client_callback(ctx, psk_client_cb);
  }
  impl_->ssl = SSL_new(ctx);
  SSL_set_app_data(impl_->ssl, impl_.get());
  BIO* bio = BIO_new(stream_method());
  BIO_set_data(bio, impl_.get());
  SSL_set_bio(impl_->ssl, bio, bio);
  Impl& im = *impl_;
  int r = ssl_call(
      im, deadline, [&] { return o.server ? SSL_accept(im.ssl) : SSL_connect(im.ssl); }, "handshake");
  if (r <= 0) throw connection_failed("The phone closed the connection during the TLS handshake.");
}

TlsStream::~TlsStream() = default;

std::size_t TlsStream::read_some(void* buffer, std::size_t n, Deadline deadline) {
  if (impl_->closed) throw connection_failed("The connection is closed.");
  if (n == 0) return 0;
  int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  int r = ssl_call(
      *impl_, deadline, [&] { return SSL_read(impl_->ssl, buffer, want); }, "read");
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

void TlsStream::write_all(const void* data, std::size_t n, Deadline deadline) {
  if (impl_->closed) throw connection_failed("The connection is closed.");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    int r = ssl_call(
        *impl_, deadline, [&] { return SSL_write(impl_->ssl, p, chunk); }, "write");
    if (r <= 0) throw connection_failed("The phone closed the connection.");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void TlsStream::close() noexcept {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->inner->close();
}

int TlsStream::native_fd() const noexcept { return impl_->inner ? impl_->inner->native_fd() : -1; }

std::string TlsStream::peer_certificate_pem() const {
  X509* cert = SSL_get1_peer_certificate(impl_->ssl);
  if (!cert) return {};
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(b);
  X509_free(cert);
  return out;
}

StreamPtr TlsStream::shutdown_and_release(Deadline deadline, bool notify) {
  if (impl_->closed) throw connection_failed("The connection is closed.");
  impl_->deadline = deadline;
  if (!notify) SSL_set_quiet_shutdown(impl_->ssl, 1);
  SSL_shutdown(impl_->ssl);  // one way: the peer's answer, if any, is not awaited
  if (impl_->failure) std::rethrow_exception(impl_->failure);
  impl_->closed = true;
  return std::move(impl_->inner);
}

}  // namespace zelvor::ios::io
