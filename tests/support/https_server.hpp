#pragma once
// Test support: an HTTPS server on 127.0.0.1 with a self-signed certificate made on the spot, so
// download code can be tested over real TLS with nothing from outside the test.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvoreen::testing {

// A fresh P-256 key and a self-signed certificate for "127.0.0.1" (valid one day), written as PEM
// to `cert_path` and `key_path`. The certificate is its own authority: a client that trusts the
// file `cert_path` accepts the server.
inline void make_self_signed(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make a test key or certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign the test certificate");
  auto write = [](const std::string& path, const auto& fn) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    const bool ok = fn(f);
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path);
  };
  write(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write(key_path, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

// A file a test server publishes. Handlers serve snapshots, so the test may replace the file
// while the server runs.
class PublishedFile {
 public:
  explicit PublishedFile(std::string bytes = {}) { set(std::move(bytes)); }
  std::shared_ptr<const std::string> get() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void set(std::string bytes) {
    auto fresh = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(mu_);
    bytes_ = std::move(fresh);
  }

 private:
  mutable std::mutex mu_;  // guards bytes_
  std::shared_ptr<const std::string> bytes_;
};

// A reply that announces `length` bytes, sends only `sent`, then drops the connection.
inline void reply_cut_off(httplib::Response& res, size_t length, std::string sent) {
  res.set_content_provider(length, "application/octet-stream",
                           [sent = std::move(sent)](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= sent.size()) return false;
                             sink.write(sent.data() + offset, sent.size() - offset);
                             return true;
                           });
}

// Serves the routes the test adds to server() before start(), over TLS on a free port.
class HttpsServer {
 public:
  explicit HttpsServer(const std::string& dir)
      : cert_(dir + "/test-cert.pem"), key_(dir + "/test-key.pem") {
    make_self_signed(cert_, key_);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the TLS test server cannot start");
  }
  ~HttpsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the TLS test server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // "https://127.0.0.1:<port>", no trailing "/".
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The file a client must trust to accept this server.
  const std::string& ca_file() const { return cert_; }

 private:
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace talvoreen::testing
