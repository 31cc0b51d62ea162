#include "base/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancel_fd.h"
#include "base/text.h"

namespace zelko {
namespace {

using Clock = std::chrono::steady_clock;

Error timedOut() { return Error("operation timed out", ErrorKind::kTimeout); }
Error woken() { return Error("operation cancelled", ErrorKind::kCanceled); }

// Waits until `fd` is ready for `events`, the deadline passes or the wake-up
// descriptor fires.
Result<void> waitFor(int fd, short events, const IoLimits& limits) {
  for (;;) {
    int timeout = -1;
    if (limits.deadline != Clock::time_point::max()) {
      const auto left = limits.deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail(timedOut());
      // Rounded up, so that a wait never ends just before the deadline.
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
    }
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = limits.wake_fd, .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, limits.wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::format("poll: {}", std::strerror(errno)));
    }
    if (limits.wake_fd >= 0 && fds[1].revents != 0) return fail(woken());
    // An error or hang-up is ready too: the next call on the socket says which.
    if (fds[0].revents != 0) return {};
  }
}

// ---- Names and addresses --------------------------------------------------

// What a lookup on its own thread hands back. The thread may outlive a
// caller that stopped waiting, so both hold it.
struct Lookup {
  UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // The descriptor only says when to look; the lock is what orders the
  // lookup's writes before the reads (and what the race detector sees).
  std::mutex mu;
  int status = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

using Addresses = std::vector<sockaddr_storage>;

Addresses collect(const addrinfo* list) {
  Addresses out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  return out;
}

// The addresses of `host`. An address literal needs no lookup; a name is
// looked up on a thread of its own, because the resolver cannot be
// interrupted and a request must still end at its deadline or when cancelled.
Result<Addresses> resolve(const HttpTarget& target, const IoLimits& limits) {
  const std::string service = std::to_string(target.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &numeric) == 0) {
    Addresses out = collect(numeric);
    ::freeaddrinfo(numeric);
    return out;
  }
  const Error unresolved = Error::format("Could not resolve host: {}", target.host);
  if (target.ipv6) return fail(unresolved);
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done) return fail(Error::format("eventfd: {}", std::strerror(errno)));
  try {
    std::thread([lookup, host = target.host, service] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      addrinfo* result = nullptr;
      const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      {
        std::lock_guard lock(lookup->mu);
        lookup->status = status;
        lookup->result = result;
      }
      signalEventfd(lookup->done.get());
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error::format("cannot start a name lookup: {}", e.what()));
  }
  ZELKO_RETURN_IF_ERROR(waitFor(lookup->done.get(), POLLIN, limits));
  std::lock_guard lock(lookup->mu);
  if (lookup->status != 0 || lookup->result == nullptr) return fail(unresolved);
  return collect(lookup->result);
}

std::string describeErrno(int err) { return std::strerror(err); }

// Writes all of `data` to the plain socket `fd`; an error reads "WHAT: reason".
Result<void> sendAll(int fd, std::string_view data, const IoLimits& limits,
                     std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      ZELKO_RETURN_IF_ERROR(waitFor(fd, POLLOUT, limits));
    } else {
      return fail(Error(fmt::format("{}: {}", what, describeErrno(errno)), ErrorKind::kOther, errno));
    }
  }
  return {};
}

// Reads what has arrived on the plain socket `fd`, at most `size` bytes,
// waiting for at least one; 0 when the peer closed it. An error reads
// "WHAT: reason".
Result<size_t> recvSome(int fd, char* buf, size_t size, const IoLimits& limits,
                        std::string_view what) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Error(fmt::format("{}: {}", what, describeErrno(errno)), ErrorKind::kOther, errno));
    }
    ZELKO_RETURN_IF_ERROR(waitFor(fd, POLLIN, limits));
  }
}

// How long a connection attempt may take while other addresses remain.
constexpr auto kConnectAttemptLimit = std::chrono::seconds(3);

}  // namespace

Result<UniqueFd> connectToAny(const HttpTarget& target, const Addresses& addresses,
                              const IoLimits& limits) {
  const auto start = Clock::now();
  int last_error = ECONNREFUSED;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const sockaddr_storage& address = addresses[i];
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last_error = errno;
      continue;
    }
    const socklen_t length =
        address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    if (rc != 0 && errno == EINPROGRESS) {
      // An address that does not answer (IPv6 without a route that says
      // so, say) must not use up the whole request while another may work:
      // each but the last gets a few seconds.
      IoLimits attempt = limits;
      if (i + 1 < addresses.size()) {
        attempt.deadline = std::min(limits.deadline, Clock::now() + kConnectAttemptLimit);
      }
      if (Result<void> ready = waitFor(fd.get(), POLLOUT, attempt); !ready) {
        if (!ready.error().is(ErrorKind::kTimeout) || attempt.deadline == limits.deadline) {
          return fail(ready.error());
        }
        last_error = ETIMEDOUT;
        continue;
      }
      int err = 0;
      socklen_t size = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_error = errno;
      continue;
    }
    // Requests go out as head and body; neither waits for the other's
    // acknowledgement.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return fail(Error(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to "
                                "server ({})",
                                target.host, target.port, ms.count(), describeErrno(last_error)),
                    ErrorKind::kOther, last_error));
}

namespace {

// ---- Proxies ---------------------------------------------------------------

// The first of the variables `names` that is set and not empty.
const char* firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}


// Whether the no_proxy list names `host`: the host itself, a domain above
// it (".example.com" and "example.com" both cover "api.example.com"), or "*".
bool bypassesProxy(const std::string& host) {
  const char* list = firstSet({"no_proxy", "NO_PROXY"});
  if (list == nullptr) return false;
  const std::string name = asciiLower(host);
  bool bypass = false;
  forEachListElement(list, [&](std::string_view entry) {
    if (entry == "*") bypass = true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) return;
    const std::string domain = asciiLower(entry);
    if (name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                           name[name.size() - domain.size() - 1] == '.')) {
      bypass = true;
    }
  });
  return bypass;
}

// Opens a tunnel to `target` through the proxy at the other end of `fd`.
Result<void> openTunnel(int fd, const HttpTarget& target, const HttpProxy& proxy,
                        const IoLimits& limits) {
  const std::string where = target.ipv6 ? fmt::format("[{}]:{}", target.host, target.port)
                                        : fmt::format("{}:{}", target.host, target.port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", where, where);
  if (!proxy.authorization.empty()) {
    request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  }
  request += "\r\n";
  ZELKO_RETURN_IF_ERROR(sendAll(fd, request, limits, "proxy"));
  // The proxy's answer, one byte at a time: whatever follows its head
  // belongs to the TLS handshake and must stay in the socket.
  std::string head;
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    if (head.size() >= 16 * 1024) return fail(Error("proxy: the answer to CONNECT is too long"));
    char c = 0;
    ZELKO_ASSIGN_OR_RETURN(size_t n, recvSome(fd, &c, 1, limits, "proxy"));
    if (n == 0) {
      return fail(Error("proxy: the proxy closed the connection before answering CONNECT"));
    }
    head.push_back(c);
  }
  // "HTTP/1.1 200 Connection established"
  const size_t space = head.find(' ');
  const bool ok = head.starts_with("HTTP/1.") && space != std::string::npos &&
                  head.size() > space + 3 && head[space + 1] == '2' &&
                  std::isdigit(static_cast<unsigned char>(head[space + 2])) &&
                  std::isdigit(static_cast<unsigned char>(head[space + 3]));
  if (!ok) {
    const std::string status = head.substr(0, std::min(head.find_first_of("\r\n"), size_t{64}));
    return fail(Error(fmt::format("CONNECT tunnel failed, response {}", quote(status))));
  }
  return {};
}

// ---- TLS -------------------------------------------------------------------

// The socket under a TLS connection, read and written so that a closed peer
// is an error rather than SIGPIPE, which OpenSSL's own socket BIO would raise.
struct SocketBio {
  int fd = -1;
  bool eof = false;
};

int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(s->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(s->fd, data, size, 0);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    s->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketBio*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelko socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The newest error in OpenSSL's queue of this thread, in its words.
std::string sslErrorText() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "connection closed during the TLS handshake";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", code);
}

// One set of trusted certificates and the sessions of the servers it has
// verified. Kept for the life of the process: parsing a system bundle of
// some 150 certificates costs tens of milliseconds.
struct TrustStore {
  SSL_CTX* ctx = nullptr;
  std::string error;  // the bundle could not be loaded; every connection fails with it
  std::mutex mu;      // guards sessions
  std::map<std::string, SSL_SESSION*> sessions;  // by "host:port"
};

// Where in an SSL a connection keeps what the session callback needs.
struct SessionSlot {
  TrustStore* store;
  std::string key;
};
int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps a copy of the newest session a server hands out, for the next
// connection to it. TLS 1.3 servers send their tickets after the handshake,
// while the response is read. The connection's own session object is not
// kept: OpenSSL marks it as not to be resumed when the connection ends
// without a TLS close, as a connection closed early does.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
  SSL_SESSION* copy = slot != nullptr ? SSL_SESSION_dup(session) : nullptr;
  if (copy == nullptr) return 0;
  std::lock_guard lock(slot->store->mu);
  SSL_SESSION*& kept = slot->store->sessions[slot->key];
  if (kept != nullptr) SSL_SESSION_free(kept);
  kept = copy;
  return 0;  // OpenSSL keeps its reference to the original
}

// The system's bundle: the file that OpenSSL's defaults name (or
// SSL_CERT_FILE), read once. Only when there is no such file are the
// defaults used as they are, with their hashed directory, which is read
// again for every connection.
void loadSystemStore(TrustStore& store) {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  if (::access(file.c_str(), R_OK) == 0 && SSL_CTX_load_verify_file(store.ctx, file.c_str()) == 1) {
    return;
  }
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(store.ctx) != 1) {
    store.error = "cannot load the system's trusted certificates: " + sslErrorText();
  }
}

TrustStore* trustStore(const std::string& ca_file) {
  static std::mutex mu;
  // Never freed: connections may still point at a store while the process
  // ends, and OpenSSL tears itself down at exit.
  static auto* const stores = new std::map<std::string, TrustStore*>;
  std::lock_guard lock(mu);
  TrustStore*& store = (*stores)[ca_file];
  if (store != nullptr) return store;
  store = new TrustStore;
  store->ctx = SSL_CTX_new(TLS_client_method());
  if (store->ctx == nullptr) {
    store->error = "cannot create a TLS context: " + sslErrorText();
    return store;
  }
  SSL_CTX_set_min_proto_version(store->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(store->ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without a TLS close_notify ends a response framed
  // by the close; responses with a length or chunks still detect a short read.
  SSL_CTX_set_options(store->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(store->ctx,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(store->ctx, onNewSession);
  if (ca_file.empty()) {
    loadSystemStore(*store);
  } else if (SSL_CTX_load_verify_file(store->ctx, ca_file.c_str()) != 1) {
    ERR_clear_error();
    store->error = fmt::format("error setting certificate file: {}", ca_file);
  }
  return store;
}

}  // namespace

std::string basicCredentials(std::string_view url) {
  const std::optional<TextSpan> span = userinfoSpan(url);
  if (!span) return {};
  const std::string_view userinfo = url.substr(span->pos, span->size);
  const size_t colon = userinfo.find(':');
  const std::string plain =
      percentDecode(userinfo.substr(0, colon)) + ":" +
      (colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1)));
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

Result<std::optional<HttpProxy>> proxyFor(const HttpTarget& target) {
  const char* url = target.tls ? firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                               : firstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (url == nullptr || bypassesProxy(target.host)) return std::optional<HttpProxy>();
  std::string text(url);
  const bool bare = text.find("://") == std::string::npos;
  if (bare) text = "http://" + text;
  // Never echoed: a proxy URL may hold a password.
  if (asciiLower(text.substr(0, 7)) != "http://") {
    return fail(Error("unsupported proxy: only http:// proxies can be used"));
  }
  Result<HttpTarget> server = httpTarget(text);
  if (!server) return fail(Error("the proxy URL does not parse"));
  // A proxy named without a port is at curl's default one.
  const bool port_written = server->ipv6 ? !server->authority.ends_with("]")
                                         : server->authority.find(':') != std::string::npos;
  if (!port_written) server->port = 1080;
  return std::optional<HttpProxy>(HttpProxy{*server, basicCredentials(text)});
}

struct HttpConnection::Tls {
  SocketBio socket;
  SessionSlot slot;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Runs one TLS operation to its end, waiting for the socket as it asks.
  // `op` returns SSL's result for one attempt; 1 or more is success.
  template <typename Op>
  Result<int> drive(Op op, const IoLimits& limits) {
    for (;;) {
      ERR_clear_error();
      const int rc = op();
      if (rc > 0) return rc;
      const int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ) {
        ZELKO_RETURN_IF_ERROR(waitFor(socket.fd, POLLIN, limits));
      } else if (err == SSL_ERROR_WANT_WRITE) {
        ZELKO_RETURN_IF_ERROR(waitFor(socket.fd, POLLOUT, limits));
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return 0;
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (socket.eof) return 0;
        return fail(Error(fmt::format("TLS connection failed: {}", describeErrno(errno)),
                          ErrorKind::kOther, errno));
      } else {
        return fail(Error("TLS connection failed: " + sslErrorText()));
      }
    }
  }
};

HttpConnection::HttpConnection(UniqueFd fd, std::unique_ptr<Tls> tls)
    : fd_(std::move(fd)), tls_(std::move(tls)) {}

HttpConnection::~HttpConnection() = default;

Result<std::unique_ptr<HttpConnection>> HttpConnection::Open(const HttpTarget& target,
                                                             const std::string& ca_file,
                                                             const IoLimits& limits,
                                                             const HttpProxy* proxy) {
  const HttpTarget& peer = proxy != nullptr ? proxy->server : target;
  ZELKO_ASSIGN_OR_RETURN(Addresses addresses, resolve(peer, limits));
  ZELKO_ASSIGN_OR_RETURN(UniqueFd fd, connectToAny(peer, addresses, limits));
  if (proxy != nullptr && target.tls) {
    ZELKO_RETURN_IF_ERROR(openTunnel(fd.get(), target, *proxy, limits));
  }
  if (!target.tls) {
    return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(fd), nullptr));
  }
  TrustStore* store = trustStore(ca_file);
  if (!store->error.empty()) return fail(Error(store->error));
  auto tls = std::make_unique<Tls>();
  tls->socket.fd = fd.get();
  tls->slot = {store, target.host + ":" + std::to_string(target.port)};
  tls->ssl = SSL_new(store->ctx);
  BIO* bio = tls->ssl != nullptr ? BIO_new(socketBioMethod()) : nullptr;
  if (bio == nullptr) return fail(Error("cannot set up TLS: " + sslErrorText()));
  BIO_set_data(bio, &tls->socket);
  SSL_set_bio(tls->ssl, bio, bio);
  SSL_set_ex_data(tls->ssl, sessionSlotIndex(), &tls->slot);
  // The certificate must be for the host the URL names: a name, or an
  // address literal that only an IP entry of the certificate matches. Only
  // names go out as SNI.
  const bool literal = target.ipv6 || [&] {
    in_addr v4;
    return ::inet_pton(AF_INET, target.host.c_str(), &v4) == 1;
  }();
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), target.host.c_str());
  } else {
   
    SSL_set1_host(tls->ssl, target.host.c_str());
  }
  {
    std::lock_guard lock(store->mu);
    auto it = store->sessions.find(tls->slot.key);
    if (it != store->sessions.end()) {
      // A copy: OpenSSL marks the session of a connection that ends
      // without a TLS close as not to be resumed.
      SSL_SESSION* copy = SSL_SESSION_dup(it->second);
      if (copy != nullptr) {
        SSL_set_session(tls->ssl, copy);
        SSL_SESSION_free(copy);
      }
    }
  }
  SSL* ssl = tls->ssl;
  Result<int> handshake = tls->drive([ssl] { return SSL_connect(ssl); }, limits);
  if (!handshake || *handshake == 0) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      // Untrusted, expired or for another name: asking again cannot help.
      return fail(Error(fmt::format("SSL certificate problem: {}",
                                    X509_verify_cert_error_string(verdict)),
                        ErrorKind::kCertificate));
    }
    if (!handshake) return fail(handshake.error());
    return fail(Error("TLS connection failed: the server closed the connection"));
  }
  return std::unique_ptr<HttpConnection>(new HttpConnection(std::move(fd), std::move(tls)));
}

Result<void> HttpConnection::Write(std::string_view data, const IoLimits& limits) {
  if (!tls_) return sendAll(fd_.get(), data, limits, "Send failure");
  SSL* ssl = tls_->ssl;
  while (!data.empty()) {
    size_t written = 0;
    ZELKO_ASSIGN_OR_RETURN(int rc, tls_->drive([&] {
      return SSL_write_ex(ssl, data.data(), data.size(), &written);
    }, limits));
    if (rc == 0) return fail(Error("Send failure: the server closed the connection"));
    data.remove_prefix(written);
  }
  return {};
}

Result<size_t> HttpConnection::Read(char* buf, size_t size, const IoLimits& limits) {
  if (tls_) {
    size_t got = 0;
    SSL* ssl = tls_->ssl;
    ZELKO_ASSIGN_OR_RETURN(int rc,
                           tls_->drive([&] { return SSL_read_ex(ssl, buf, size, &got); }, limits));
    return rc == 0 ? 0 : got;
  }
  return recvSome(fd_.get(), buf, size, limits, "Recv failure");
}

bool HttpConnection::StillOpen() const {
  if (tls_ && SSL_pending(tls_->ssl) > 0) return false;
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // Readable while idle means the server closed it (or sent what nobody
  // asked for); either way it must not carry a request.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace zelko
