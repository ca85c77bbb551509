/*
 * Makes throwaway certificates with the openssl command line and runs a TLS server on loopback
 * whose replies a test scripts. The peer's constructor listens and starts an accept thread, which
 * hands each connection to a thread running serve(). That thread copies the scripted settings
 * once, reads a request, records its raw bytes and replies. Tests and threads share the settings,
 * counters and stop_ under mutex_, and changed_ wakes those waiting for a connection or for the
 * stop. parseRequest turns recorded bytes into fields for the tests, and the reading side uses it
 * too, to learn the length of a body.
 */
#include "cloud_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device_sim.h"
#include "text/ascii.h"
#include "text/blanks.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace quarno::test {
namespace {

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// Throws unless the command exits with 0. An empty status fails as well, because an empty optional
// is unequal to 0. The log is opened for appending, so the text in the exception also holds the
// output of earlier commands in the same directory.
void run(const std::string& dir, const std::string& command) {
  std::optional<int> status;
  {
    quarno::test::Fd log(
        ::open((dir + "/openssl.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    quarno::test::SpawnOptions spawn;
    spawn.workingDir = dir;
    spawn.stdoutFd = log.get();
    spawn.stderrFd = log.get();
    quarno::test::Process openssl({"sh", "-c", command}, spawn);
    status = openssl.wait(std::chrono::seconds(60));
  }
  if (status != 0) {
    std::ifstream log(dir + "/openssl.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("openssl failed: " + command + "\n" + text.str());
  }
}

// An authority and a server certificate for IP:127.0.0.1 signed by it, named <prefix>ca.pem,
// <prefix>server.pem and <prefix>server.key. The certificate also names cloud-peer.test: an
// emulated machine reaches the peer through a forwarded address under that name.
void makeAuthorityAndServer(const std::string& dir, const std::string& prefix) {
  // With -nodes the keys are written unencrypted, so nothing asks for a passphrase when they are
  // loaded.
  const std::string ecKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run(dir, "openssl req -x509 -config ca.cnf -extensions v3_ca " + ecKey + " -keyout " + prefix +
               "ca.key -out " + prefix + "ca.pem -days 2");
  run(dir, "openssl req -new -config server.cnf " + ecKey + " -keyout " + prefix + "server.key -out " +
               prefix + "server.csr");
  // The extensions have to come from server.ext here: a plain x509 -req doesn't copy them from the
  // signing request, and without the subjectAltName the certificate wouldn't name the address.
  run(dir, "openssl x509 -req -in " + prefix + "server.csr -CA " + prefix + "ca.pem -CAkey " + prefix +
               "ca.key -CAcreateserial -days 2 -extfile server.ext -out " + prefix + "server.pem");
}

// Owns the temporary directory: the constructor fills it and the destructor removes it. The three
// configuration files must be written before makeAuthorityAndServer, whose commands read them by
// relative name.
struct CertificateFiles {
  TestCertificates files;

  CertificateFiles() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/quarno-cloud-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string dir = pattern;
    writeFile(dir + "/ca.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = quarno test CA\n"
              "[v3_ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    writeFile(dir + "/server.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = 127.0.0.1\n");
    writeFile(dir + "/server.ext",
              "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:cloud-peer.test\n"
              "authorityKeyIdentifier = keyid\n");
    makeAuthorityAndServer(dir, "");
    // Both authorities come from the same ca.cnf and so have the same subject name but different
    // keys. A client that trusts ca.pem can't tell other-server.pem by the issuer's name, just by
    // the key.
    makeAuthorityAndServer(dir, "other-");
    files = {dir,
             dir + "/ca.pem",
             dir + "/server.pem",
             dir + "/server.key",
             dir + "/other-server.pem",
             dir + "/other-server.key"};
  }
  ~CertificateFiles() {
    // With the error_code overload a failed removal is reported here instead of being thrown out
    // of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(files.dir, ignored);
  }
};

// Reads from the TLS connection until a whole request (header and Content-Length body) is
// there, the client stops sending, or the read fails.
std::string readRequest(SSL* ssl) {
  std::string raw;
  char buffer[16384];
  for (;;) {
    // Searched again after each read, since the blank line may arrive split over two of them.
    std::size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      // The blank line is passed along because parseRequest gives an empty request without it.
      HttpRequest head = parseRequest(raw.substr(0, headerEnd + 4));
      std::size_t length = 0;
      if (auto value = head.value("Content-Length")) length = std::strtoul(value->c_str(), nullptr, 10);
      // With the header's end found at 100 and a Content-Length of 20, the request is whole at 124
      // bytes. A missing or non-numeric length counts as 0.
      if (raw.size() >= headerEnd + 4 + length) return raw;
    }
    int n = SSL_read(ssl, buffer, sizeof buffer);
    // What came so far is returned, perhaps a partial request. An empty string means that nothing
    // came, and serve() then records no request.
    if (n <= 0) return raw;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

const TestCertificates& testCertificates() {
  // Made by the first call and removed at normal program exit. Initialisation of a local static is
  // thread-safe, and if it throws, the next call tries again.
  static CertificateFiles certificates;
  return certificates.files;
}

std::size_t HttpRequest::count(std::string_view name) const {
  std::string wanted = lowerAscii(name);
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return lowerAscii(header.first) == wanted;
  }));
}

std::optional<std::string> HttpRequest::value(std::string_view name) const {
  std::string wanted = lowerAscii(name);
  for (const auto& [headerName, headerValue] : headers) {
    if (lowerAscii(headerName) == wanted) return headerValue;
  }
  return std::nullopt;
}

std::set<std::string> HttpRequest::names() const {
  std::set<std::string> out;
  // Repeated headers collapse into one entry here; count() tells how often a header was sent.
  for (const auto& header : headers) out.insert(lowerAscii(header.first));
  return out;
}

HttpRequest parseRequest(const std::string& raw) {
  HttpRequest request;
  std::size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return request;
  // Whatever follows the blank line is the body; it isn't cut to Content-Length.
  request.body = raw.substr(headerEnd + 4);
  std::string_view head(raw.data(), headerEnd);

  std::size_t lineEnd = head.find("\r\n");
  std::string_view startLine = head.substr(0, lineEnd);
  std::size_t firstBlank = startLine.find(' ');
  std::size_t lastBlank = startLine.rfind(' ');
  // The target is what lies between the first and the last blank, so "GET /a b HTTP/1.1" gives "/a
  // b". With one blank or none the two positions are equal or missing, and method stays empty
  // although body is already set.
  if (firstBlank == std::string_view::npos || lastBlank == firstBlank) return request;
  request.method = startLine.substr(0, firstBlank);
  request.target = startLine.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  request.version = startLine.substr(lastBlank + 1);

  // lineEnd stands on the line break before the next header. For "GET / HTTP/1.1\r\nA: b" it is
  // 14, the header line starts at 16, and as no further break follows, the line runs to the end of
  // head and the loop stops.
  while (lineEnd != std::string_view::npos) {
    std::size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(
        lineEnd + 2, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A malformed line is kept under its whole text, so a test can still find it.
      request.headers.emplace_back(std::string(line), "<no colon>");
    } else {
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trimBlanks(line.substr(colon + 1))));
    }
    lineEnd = next;
  }
  return request;
}

// The context, the socket and a first reply must be ready before the thread starts, as it uses
// them at once. The destructor doesn't run when a constructor throws, so each failure branch frees
// by hand what exists by then.
TlsPeer::TlsPeer(const std::string& certFile, const std::string& keyFile) {
  // A client that goes away mid-reply must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("can't load the peer's certificate " + certFile);
  }
  context_ = context;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in address is still 0, so bind picks a free one and getsockname reads it back.
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 1024) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(context);
    throw std::runtime_error("can't listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  answer(200, "");
  thread_ = std::thread([this] { run(); });
}

TlsPeer::~TlsPeer() {
  {
    // stop_ changes under the lock so that a thread between checking it and going to sleep can't
    // miss the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();  // accepts no more, so servers_ is complete
  // Joined without holding mutex_, because each of these threads locks it once more to lower
  // open_.
  for (std::thread& server : servers_) server.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// The length is taken from the body: answer(402, "{}") sends "402 Payment Required" with
// Content-Length 2. Statuses other than 200 and 402 get the reason "Status".
void TlsPeer::answer(int status, std::string body) {
  std::string reason = status == 200 ? "OK" : status == 402 ? "Payment Required" : "Status";
  answerRaw("HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body);
}

void TlsPeer::answerRaw(std::string reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  // Setting a reply also returns to Behaviour::answer, so behave() has to be called after answer()
  // or answerRaw(), not before.
  behaviour_ = Behaviour::answer;
}

void TlsPeer::behave(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

void TlsPeer::delay(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  delay_ = wait;
}

void TlsPeer::trickle(std::chrono::milliseconds perByte) {
  std::lock_guard lock(mutex_);
  trickle_ = perByte;
}

int TlsPeer::mostAwaitingReply() {
  std::lock_guard lock(mutex_);
  return mostAwaiting_;
}

int TlsPeer::mostAtOnce() {
  std::lock_guard lock(mutex_);
  return mostAtOnce_;
}

std::vector<std::string> TlsPeer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TlsPeer::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TlsPeer::waitForConnections(int n) {
  std::unique_lock lock(mutex_);
  // Returns at once if enough connections were already counted, and false after 10 s. The count
  // starts anew with clear().
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_ >= n; });
}

void TlsPeer::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  connections_ = 0;
  // The maxima restart from the present values, not from 0: with one connection still open,
  // mostAtOnce_ begins at 1. The reply and the other settings stay as they are.
  mostAtOnce_ = open_;
  mostAwaiting_ = awaiting_;
}

void TlsPeer::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd listening{listenFd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to check stop_ even when no client connects.
    if (::poll(&listening, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      mostAtOnce_ = std::max(mostAtOnce_, ++open_);
    }
    changed_.notify_all();
    // servers_ needs no lock: this thread alone adds to it, and the destructor reads it after
    // joining this thread. The lambda owns fd and closes it once serve() is done.
    servers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
      std::lock_guard lock(mutex_);
      --open_;
    });
  }
}

void TlsPeer::serve(int fd) {
  Behaviour behaviour;
  std::string reply;
  std::chrono::milliseconds delay;
  std::chrono::milliseconds trickle;
  {
    // One copy under one lock: changes that a test makes later don't touch this connection.
    std::lock_guard lock(mutex_);
    behaviour = behaviour_;
    reply = reply_;
    delay = delay_;
    trickle = trickle_;
  }
  // Waits until the client closes the connection or the peer stops.
  auto waitForClient = [&](SSL* ssl) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd client{fd, POLLIN, 0};
      if (::poll(&client, 1, 50) <= 0) continue;
      char scrap[4096];
      // What the client sends is thrown away; its close, an error or a timeout ends the wait.
      // Without TLS the bytes are read straight from the socket.
      long n = ssl ? SSL_read(ssl, scrap, sizeof scrap) : ::recv(fd, scrap, sizeof scrap, 0);
      if (n <= 0) return;
    }
  };
  if (behaviour == Behaviour::noHandshake) return waitForClient(nullptr);

  // Bounds each blocking receive to 10 s, so a client that connects and sends nothing can't hold
  // up the destructor's join for good.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // A failed handshake still counts as a connection but leaves no request.
  if (SSL_accept(ssl) == 1) {
    std::string raw = readRequest(ssl);
    bool awaiting = !raw.empty();
    auto answered = [&] {
      std::lock_guard lock(mutex_);
      // The flag makes the decrement happen at most once, though answered() is called both before
      // the reply and at the end.
      if (std::exchange(awaiting, false)) --awaiting_;
    };
    if (!raw.empty()) {
      std::lock_guard lock(mutex_);
      requests_.push_back(raw);
      mostAwaiting_ = std::max(mostAwaiting_, ++awaiting_);
    }
    if (delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waits on changed_ instead of sleeping so that the destructor can cut the delay short. A
      // new connection notifies too, but the predicate then sends the wait back to sleep.
      changed_.wait_for(lock, delay, [&] { return stop_; });
    }
    if (behaviour != Behaviour::silent) {
      // Lowered before the first byte goes out. Otherwise a client could read the reply and send
      // its next request while this one still counted, and mostAwaiting_ would show 2 for calls
      // made one after another.
      answered();
      std::size_t sent = 0;
      while (sent < reply.size()) {
        // When trickling, each byte is a write of its own: 500 bytes at 10 ms take at least 5 s.
        std::size_t piece = trickle.count() > 0 ? 1 : reply.size() - sent;
        int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(piece));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
        if (trickle.count() > 0) {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, trickle, [&] { return stop_; })) break;
        }
      }
    }
    if (behaviour == Behaviour::answer) {
      SSL_shutdown(ssl);
    } else {
      waitForClient(ssl);
    }
    // Matters for Behaviour::silent, whose request counts as waiting until the client goes or the
    // peer stops.
    answered();
  }
  ERR_clear_error();
  // This doesn't close the socket, as SSL_set_fd leaves its ownership with the caller; the lambda
  // in run() closes it.
  SSL_free(ssl);
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening, and now free: connecting is refused
  return ntohs(address.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because the change below may invalidate the pointer from getenv. An unset variable
  // leaves old_ empty, which differs from a variable set to "", so the destructor knows whether to
  // restore or remove it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quarno::test
