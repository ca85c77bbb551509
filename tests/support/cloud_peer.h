#pragma once
// Test doubles for the cloud link: a throwaway certificate authority made with the openssl
// command line, an HTTPS peer on 127.0.0.1 that records the raw requests it gets, a parsed
// form of such a request, and scoped changes of environment variables and time limits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud.h"

namespace quarno::test {

// Certificates in a temporary directory, made once per test binary. The server certificates
// name IP:127.0.0.1. `otherServer*` is signed by a second authority that no test trusts.
struct TestCertificates {
  std::string dir;
  std::string caFile;
  std::string serverCert, serverKey;
  std::string otherServerCert, otherServerKey;
};
const TestCertificates& testCertificates();
void removeTestCertificates();

// The path of the system's bundle of trusted authorities.
inline constexpr const char* systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// One HTTP/1.1 request as the peer received it.
struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values without blanks around
  std::string body;

  // How often a header occurs, and its first value; names are compared without case.
  std::size_t count(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  // The lower-case names of all headers.
  std::set<std::string> names() const;
};
// Parses the raw bytes of one request; an unparsable text gives an empty method.
HttpRequest parseRequest(const std::string& raw);

// An HTTPS peer on 127.0.0.1 (HTTP/1.1, one request per connection, each connection served on
// a thread of its own) that records each request's raw bytes and answers as told.
class TlsPeer {
 public:
  enum class Behaviour {
    answer,       // sends the reply and closes
    stall,        // sends the reply, then holds the connection until the client goes
    silent,       // reads the request, then says nothing until the client goes
    noHandshake,  // accepts TCP and never starts TLS
  };

  TlsPeer(const std::string& certFile, const std::string& keyFile);
  TlsPeer() : TlsPeer(testCertificates().serverCert, testCertificates().serverKey) {}
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The reply for later requests: a status with a body, or the raw bytes of a whole reply.
  void answer(int status, std::string body);
  void answerRaw(std::string reply);
  void behave(Behaviour behaviour);
  // How long later connections wait between the request and the reply.
  void delay(std::chrono::milliseconds wait);
  // Later replies go out one byte at a time with this pause after each (0: all at once).
  void trickle(std::chrono::milliseconds perByte);

  // The raw bytes of every request received so far.
  std::vector<std::string> requests();
  // TCP connections accepted so far, and a wait (up to 10 s) until there are at least n.
  int connections();
  bool waitForConnections(int n);
  // The most connections that were open at the same time. A connection counts until the
  // peer has noticed its end, so a client's next connection may overlap its last one here.
  int mostAtOnce();
  // The most requests that had arrived and were not yet answered at the same time: exactly the
  // most calls that a client had waiting on the peer at once.
  int mostAwaitingReply();
  void clear();

 private:
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  std::condition_variable changed_;
  Behaviour behaviour_ = Behaviour::answer;
  std::string reply_;
  std::vector<std::string> requests_;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds trickle_{0};
  int connections_ = 0;
  int open_ = 0;
  int mostAtOnce_ = 0;
  int awaiting_ = 0;
  int mostAwaiting_ = 0;
  bool stop_ = false;
  std::thread thread_;
  std::vector<std::thread> servers_;
};

// A TCP port on 127.0.0.1 where nothing listens.
int closedPort();

// Sets (or, with nullopt, removes) an environment variable for the scope. Only while no other
// thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Shorter time limits for the scope; the product's limits afterwards.
class ScopedTimeLimits {
 public:
  explicit ScopedTimeLimits(CloudTimeLimits limits) { setCloudTimeLimits(limits); }
  ~ScopedTimeLimits() { setCloudTimeLimits({}); }
};

}  // namespace quarno::test
