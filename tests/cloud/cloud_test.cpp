// The cloud link's calls against a real HTTPS peer on 127.0.0.1 with a throwaway authority.

#include "cloud/cloud.h"
#include "cloud/account.h"
#include "cloud/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cloud_peer.h"

using namespace quarno;
using namespace quarno::test;
using namespace std::chrono_literals;

namespace {

// Every test trusts the test authority through SSL_CERT_FILE, and reaches the peers directly.
class CloudEnvironment : public testing::Environment {
 public:
  // Runs once before the first test, so this value is the baseline that a ScopedEnv in a test
  // replaces for its scope.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testCertificates().caFile.c_str(), 1);
    // CURL_CA_BUNDLE has to go because it outranks SSL_CERT_FILE, as the rows of the CloudTrust
    // table show: a value inherited from the developer's shell would make the peers untrusted. A
    // proxy variable would put another host between the calls and 127.0.0.1.
    for (const char* name : {"CURL_CA_BUNDLE", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists to get the registration run during static initialization, ahead of the test run.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new CloudEnvironment);

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Fields not set here keep their defaults, and zero-valued ones drop out of the JSON. Passing ""
// as the alias therefore leaves that member out too.
ConnectState stateWith(Reading value1, std::string alias = "QUARNO-1") {
  ConnectState state;
  state.Value1 = value1;
  state.Alias = std::move(alias);
  return state;
}

// A peer that the calls of the scope reach through QUARNO_CLOUD_URL.
struct CloudFixture : testing::Test {
  // Has to stay declared before url: members are built in order of declaration, and url's
  // initializer asks the peer for its address. Destruction runs the other way, so url goes while
  // the peer still exists.
  TlsPeer peer;
  ScopedEnv url{"QUARNO_CLOUD_URL", peer.base()};

  // Checks with EXPECT because GoogleTest's ASSERT macros need a function that returns void. With
  // no request received, the blank HttpRequest keeps front() off an empty list, and the caller's
  // checks then fail normally.
  HttpRequest onlyRequest() {
    auto requests = peer.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? HttpRequest{} : parseRequest(requests.front());
  }
};

using CloudReport = CloudFixture;
using CloudParallel = CloudFixture;

// The account calls are made blocking, or handed to the cloud thread and waited for.
enum class Mode { blocking, parallel };

// Turns a callback call into a blocking one: start gets a callback that fills a promise, and the
// future waits for it. The promise sits behind a shared_ptr so that the lambda can be copied, and
// so that a callback arriving after the timeout below still finds a live promise.
std::expected<CloudReply, CloudError> waitFor(std::function<void(CloudDone)> start) {
  auto result = std::make_shared<std::promise<std::expected<CloudReply, CloudError>>>();
  auto future = result->get_future();
  start([result](std::expected<CloudReply, CloudError> outcome) { result->set_value(std::move(outcome)); });
  // A callback that doesn't come fails the test after a minute instead of hanging the run. The
  // noReply returned then is just a filler, as ADD_FAILURE has already failed the test.
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the call never ended";
    return std::unexpected(CloudError::noReply);
  }
  return future.get();
}

std::expected<CloudReply, CloudError> userCall(Mode mode, const std::string& userId) {
  if (mode == Mode::blocking) return conuser(userId);
  // Capturing userId by reference is enough, because waitFor runs this lambda before it returns.
  return waitFor([&](CloudDone done) { conuserAsync(userId, std::move(done)); });
}

std::expected<CloudReply, CloudError> createCall(Mode mode) {
  if (mode == Mode::blocking) return concreate();
  return waitFor([](CloudDone done) { concreateAsync(std::move(done)); });
}

// The parameter picks how the call is made, so a TEST_P body is written once and run for both
// modes. Such a test should go through userCall or createCall with GetParam(); a direct conuser
// would test the blocking path twice.
struct CloudAccount : CloudFixture, testing::WithParamInterface<Mode> {};

// Becomes the suffix of the test name, which GoogleTest limits to letters, digits and underscores.
std::string modeName(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::blocking ? "blocking" : "parallel";
}

}  // namespace

// An invalid reading is written as null whatever its value, so {23.5, false} loses the 23.5. A
// valid one must read back as the same double, which is why 0.1 + 0.2 needs 17 digits and negative
// zero keeps its sign.
TEST(StateJson, Value1IsShortestRoundTripTextWithPlainAndExponentForms) {
  struct Case {
    Reading value1;
    const char* json;
  };
  // The first element names Case, which fixes the type of the list and lets the rest be bare
  // braces. The rows sit on both sides of the change of form: 0.00001 is plain and 5e-7 has an
  // exponent, 1e20 is written out in 21 digits and 1e21 is not.
  for (auto [value1, json] : {Case{{23.5, true}, "23.5"},
                              {{23, true}, "23"},
                              {{-5.25, true}, "-5.25"},
                              {{0.00001, true}, "0.00001"},
                              {{5e-7, true}, "5e-7"},
                              {{0.0000005, true}, "5e-7"},
                              {{1e21, true}, "1e+21"},
                              {{1e20, true}, "100000000000000000000"},
                              {{-0.0, true}, "-0"},
                              {{0.1 + 0.2, true}, "0.30000000000000004"},
                              {{0, false}, "null"},
                              {{23.5, false}, "null"}}) {
    EXPECT_EQ(connectStateJson(stateWith(value1, "")), std::string(R"({"type":1,"value1":)") + json + "}")
        << value1.value << " valid " << value1.valid;
  }
  // These readings are marked valid, so null would misstate them, and JSON has no number for them.
  // The result is no text at all, which consend turns into badRequest.
  for (double unwritable : {inf, -inf, notANumber}) {
    EXPECT_FALSE(connectStateJson(stateWith({unwritable, true}))) << unwritable;
  }
}

TEST(StateJson, MembersInOrderAndZeroValuedOnesLeftOut) {
  ConnectState full = stateWith({23.5, true}, "A&B \"<x>\" \xe2\x80\xa8");
  full.Value2 = -7;
  full.Alert = true;
  full.Alert_time = 1700000000;
  EXPECT_EQ(connectStateJson(full),
            R"({"type":1,"value1":23.5,"value2":-7,"alias":"A\u0026B \"\u003cx\u003e\" \u2028","alert":true,)"
            R"("alert_time":1700000000})");
  EXPECT_EQ(connectStateJson(stateWith({23.5, true})), R"({"type":1,"value1":23.5,"alias":"QUARNO-1"})");
  // The same 43 is expected as Content-Length in the report test below, so a change to the default
  // alias or the member order shows up in both places.
  EXPECT_EQ(connectStateJson(stateWith({23.5, true}))->size(), 43u);
}

TEST(CloudBase, FixedHttpsAddressThatTheEnvironmentOverrides) {
  {
    // nullopt removes the variable for this block. The blocks keep the settings apart, so that one
    // ends before the next begins.
    ScopedEnv unset("QUARNO_CLOUD_URL", std::nullopt);
    EXPECT_EQ(cloudBaseAddress(), "https://cloud.quarno.example");
  }
  {
    // An empty value counts as unset and does not give an empty base address.
    ScopedEnv empty("QUARNO_CLOUD_URL", "");
    EXPECT_EQ(cloudBaseAddress(), "https://cloud.quarno.example");
  }
  // The trailing slash is dropped, so that appending a path such as "/state/dev-1" doesn't produce
  // a double slash.
  ScopedEnv own("QUARNO_CLOUD_URL", "https://cloud.lab.example:8443/");
  EXPECT_EQ(cloudBaseAddress(), "https://cloud.lab.example:8443");
}

TEST_F(CloudReport, PostsTheStateWithExactlyTheTableHeaders) {
  peer.answer(200, R"({"ignored":true})");
  ASSERT_TRUE(consend("u-1", peer.base() + "/state/dev-1", stateWith({23.5, true})));
  HttpRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/state/dev-1");
  EXPECT_EQ(request.body, R"({"type":1,"value1":23.5,"alias":"QUARNO-1"})");
  EXPECT_EQ(request.count("Content-Length"), 1u);
  EXPECT_EQ(request.value("Content-Length"), "43");
  EXPECT_EQ(request.count("Content-Type"), 1u);
  EXPECT_EQ(request.value("Content-Type"), "application/json");
  EXPECT_EQ(request.count("Id"), 1u);
  EXPECT_EQ(request.value("Id"), "u-1");
  // Compares the complete set of lower-case names, so an extra header the HTTP client adds by
  // itself, such as User-Agent, fails here. A set hides repeats, which is why the counts are
  // checked separately above.
  EXPECT_EQ(request.names(),
            (std::set<std::string>{"host", "accept", "content-type", "content-length", "id"}));
}

TEST_F(CloudReport, EmptyUserIdStillSendsTheIdHeader) {
  ASSERT_TRUE(consend("", peer.base() + "/state/dev-1", stateWith({23.5, true})));
  HttpRequest request = onlyRequest();
  EXPECT_EQ(request.count("Id"), 1u);
  // An absent header yields no value, which differs from "", so this tells a header sent empty
  // from one left out.
  EXPECT_EQ(request.value("Id"), "");
}

// True from consend means that the request could be formed, not that the cloud accepted or even
// received it. Callers can't use it as proof of delivery.
TEST_F(CloudReport, ReplyStatusAndTransferFailuresAreNoFailure) {
  peer.answer(500, "server trouble");
  EXPECT_TRUE(consend("u-1", peer.base() + "/state/dev-1", stateWith({23.5, true})));
  // A large reply is not read: the report ends at its first bytes.
  peer.answer(200, std::string(8u << 20, 'x'));
  // 8 MiB is twice what the account calls accept; a report that read its reply under their rule
  // would fail here.
  EXPECT_TRUE(consend("u-1", peer.base() + "/state/dev-1", stateWith({23.5, true})));
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(consend("u-1", "https://127.0.0.1:" + std::to_string(closedPort()) + "/state/dev-1",
                      stateWith({23.5, true})));
}

TEST_F(CloudReport, NothingIsSentForAValueWithoutJsonForm) {
  for (double unwritable : {inf, -inf, notANumber}) {
    EXPECT_EQ(consend("u-1", peer.base() + "/state/dev-1", stateWith({unwritable, true})),
              std::unexpected(CloudError::badRequest))
        << unwritable;
  }
  // The value is checked before a connection is opened, not merely before the request is written.
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(CloudReport, DeviceIdIsAppendedUnchangedUnlessItCantFormAnAddress) {
  struct Case {
    std::string deviceId;
    const char* target;
  };  // target null: nothing is sent
  // Valid escapes and dot segments go out as given: %41 isn't decoded and a/../b isn't collapsed.
  // Broken escapes and control characters are refused. The literal K\xc3\xbc is split from "che"
  // because a hex escape takes in as many hex digits as follow, and c is one. The last row gives
  // its length of 5, since a plain literal would end at the zero byte.
  for (const auto& [deviceId, target] : {Case{"dev%41", "/state/dev%41"},
                                         {"a/../b", "/state/a/../b"},
                                         {"x@y:1", "/state/x@y:1"},
                                         // Bytes that can't stand in a request line travel percent-encoded.
                                         {"a b", "/state/a%20b"},
                                         {"K\xc3\xbc"
                                          "che",
                                          "/state/K%c3%bc"
                                          "che"},
                                         {"dev%zz", nullptr},
                                         {"dev%4", nullptr},
                                         {"dev%", nullptr},
                                         {"dev\x01", nullptr},
                                         {"dev\r\nX-Injected: 1", nullptr},
                                         {"dev\x7f", nullptr},
                                         {std::string("dev\0x", 5), nullptr}}) {
    SCOPED_TRACE(testing::PrintToString(deviceId));
    // Resets what the peer has counted; the rows with a null target expect zero connections
    // although earlier rows have connected.
    peer.clear();
    auto sent = consend("u-1", peer.base() + "/state/" + deviceId, stateWith({23.5, true}));
    if (target == nullptr) {
      EXPECT_EQ(sent, std::unexpected(CloudError::badRequest));
      EXPECT_EQ(peer.connections(), 0);
    } else {
      EXPECT_TRUE(sent);
      EXPECT_EQ(onlyRequest().target, target);
    }
  }
}

// The user id becomes a header value, where CR LF would end the line and start another header. Tab
// is the exception among control characters, as the account test with "a\tb" shows.
TEST_F(CloudReport, UserIdWithAControlCharacterFailsBeforeAnythingIsSent) {
  for (const std::string& userId :
       {std::string("u\x01"), std::string("u\r\nX-Injected: 1"), std::string("u\n"), std::string("u\r"),
        std::string("u\x7f"), std::string("u\0v", 3)}) {
    SCOPED_TRACE(testing::PrintToString(userId));
    EXPECT_EQ(consend(userId, peer.base() + "/state/dev-1", stateWith({23.5, true})),
              std::unexpected(CloudError::badRequest));
    EXPECT_EQ(conuser(userId), std::unexpected(CloudError::badRequest));
    // Answered at once, on the calling thread.
    std::optional<std::expected<CloudReply, CloudError>> parallel;
    // The callback writes a local by reference without a lock, and the check follows with no wait.
    // Both work because the refusal calls back before conuserAsync returns; handed to the cloud
    // thread, it would leave parallel empty here.
    conuserAsync(userId, [&](std::expected<CloudReply, CloudError> result) { parallel = result; });
    EXPECT_EQ(parallel, std::unexpected(CloudError::badRequest));
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST_P(CloudAccount, ReturnStatusAndWholeBody) {
  struct Case {
    bool create;
    int status;
    std::string body;
  };
  // Error statuses such as 402, 404 and 500 are ordinary replies: the call succeeds and the caller
  // has to look at status. The 404 body has a zero byte and a closing CR LF, 10 bytes in all, to
  // show that the body is kept by length and not trimmed.
  for (const auto& [create, status, body] : {Case{false, 200, R"({"balance":12.5})"},
                                             {false, 402, R"({"error":"payment required"})"},
                                             {false, 200, ""},
                                             {false, 404, std::string("not\0here\r\n", 10)},
                                             {true, 200, R"({"id":"4a0f6f2e-7c1d-4e7b-9a51-0c2f3d4e5f60"})"},
                                             {true, 500, "oops"},
                                             {true, 201, ""}}) {
    SCOPED_TRACE(testing::Message() << (create ? "concreate " : "conuser ") << status << " " << body);
    peer.clear();
    peer.answer(status, body);
    auto reply = create ? createCall(GetParam()) : userCall(GetParam(), "u-1");
    // Has to be ASSERT, since the next lines read through reply.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
    HttpRequest request = onlyRequest();
    if (create) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/user/create");
      EXPECT_EQ(request.count("Content-Length"), 1u);
      // A POST without a body still announces its length as 0, and it carries neither a content
      // type nor an id.
      EXPECT_EQ(request.value("Content-Length"), "0");
      EXPECT_EQ(request.body, "");
      EXPECT_EQ(request.names(), (std::set<std::string>{"host", "accept", "content-length"}));
    } else {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.target, "/user");
      EXPECT_EQ(request.value("Id"), "u-1");
      EXPECT_EQ(request.names(), (std::set<std::string>{"host", "accept", "id"}));
    }
  }
}

TEST_P(CloudAccount, IdHeaderTravelsEvenWhenEmptyOrBlank) {
  struct Case {
    std::string userId;
    const char* received;
  };
  // White space around a header value isn't part of it in HTTP, so " " and " \t" arrive as "". A
  // tab inside the value and UTF-8 bytes arrive unchanged.
  for (const auto& [userId, received] :
       {Case{"", ""}, {" ", ""}, {" \t", ""}, {"a\tb", "a\tb"}, {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
    SCOPED_TRACE(testing::PrintToString(userId));
    peer.clear();
    ASSERT_TRUE(userCall(GetParam(), userId));
    HttpRequest request = onlyRequest();
    EXPECT_EQ(request.count("Id"), 1u);
    EXPECT_EQ(request.value("Id"), received);
  }
}

TEST_P(CloudAccount, BodyThatCantBeReadIsAFailure) {
  // Cut short: the peer closes after 5 of 100 announced bytes.
  peer.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  // The status line did arrive, so the error is badBody; noReply is for calls that got no status
  // at all.
  EXPECT_EQ(userCall(GetParam(), "u-1"), std::unexpected(CloudError::badBody));
  // Up to 4 MiB is kept whole; one byte more is refused.
  std::string largest(4u << 20, 'b');
  peer.answer(200, largest);
  auto reply = createCall(GetParam());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, largest);
  // 4,194,305 bytes. The reply is refused as a whole, not cut down to the limit.
  peer.answer(200, largest + "!");
  EXPECT_EQ(createCall(GetParam()), std::unexpected(CloudError::badBody));
}

// Without this line the TEST_P bodies above would not run.
INSTANTIATE_TEST_SUITE_P(Calls, CloudAccount, testing::Values(Mode::blocking, Mode::parallel), modeName);

TEST_F(CloudParallel, CallsFailAsBlockingOnesDo) {
  ScopedTimeLimits limits({.connect = 700ms, .whole = 1000ms});
  TlsPeer silent, stalling, untrusted(testCertificates().otherServerCert, testCertificates().otherServerKey);
  silent.behave(TlsPeer::Behaviour::silent);
  // Announces 10 bytes and sends none; with the stall below, the call ends through its time limit
  // after a status has arrived, hence badBody.
  stalling.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  stalling.behave(TlsPeer::Behaviour::stall);
  struct Case {
    std::string base;
    CloudError error;
  };
  for (const auto& [base, error] :
       {Case{"https://127.0.0.1:" + std::to_string(closedPort()), CloudError::noReply},
        {silent.base(), CloudError::noReply},        // no reply within the whole limit
        {stalling.base(), CloudError::badBody},      // the status line, then nothing
        {untrusted.base(), CloudError::noReply}}) {  // a certificate of another authority
    SCOPED_TRACE(base);
    // Hides the fixture's url for one round, so the calls go to this row's address instead of the
    // fixture's peer.
    ScopedEnv url("QUARNO_CLOUD_URL", base);
    EXPECT_EQ(userCall(Mode::parallel, "u-1"), std::unexpected(error));
    EXPECT_EQ(createCall(Mode::parallel), std::unexpected(error));
  }
  // The certificate is refused during the handshake, before the request with its user id is
  // written.
  EXPECT_TRUE(untrusted.requests().empty());
}

// Each call waits 1 s for its reply; sixteen at a time (cloudBounds.transfers), 50 of them take
// four rounds, about 4 s, where one after the other they would take 50 s.
TEST_F(CloudParallel, FiftyCallsRunSixteenAtATimeOnOneThread) {
  constexpr int calls = 50;
  // Ties the round count and the time bound below to the constant: another bound fails the build
  // here instead of making the timing check misleading.
  static_assert(cloudBounds.transfers == 16);
  peer.delay(1s);
  peer.answer(200, R"({"balance":3})");
  std::mutex mutex;
  std::condition_variable ended;
  int good = 0, finished = 0;
  std::set<std::thread::id> threads;

  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    // One set of counters serves both kinds of call, so they are captured by reference and changed
    // under the mutex. The test must outwait the callbacks before these locals go.
    auto done = [&](std::expected<CloudReply, CloudError> reply) {
      std::lock_guard lock(mutex);
      // Adds 1 or 0; testing reply first keeps a failed call from being dereferenced.
      good += reply && reply->status == 200 && reply->body == R"({"balance":3})";
      ++finished;
      threads.insert(std::this_thread::get_id());
      ended.notify_all();
    };
    // Mixing the two calls shows that they share one bound of sixteen rather than having one each.
    if (i % 2 == 0) {
      conuserAsync("u-" + std::to_string(i), done);
    } else {
      concreateAsync(done);
    }
  }
  std::unique_lock lock(mutex);
  // The lock is held again once the wait returns and stays held to the end of the test, which
  // covers the reads of good and threads below.
  ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return finished == calls; })) << finished << " ended";
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(good, calls);
  // Equality checks both directions: more than 16 would break the bound, fewer would mean that
  // free places weren't used.
  EXPECT_EQ(peer.mostAwaitingReply(), static_cast<int>(cloudBounds.transfers))
      << "as many side by side as the bound allows";
  // Three times the expected 4 s leaves room for a slow machine, yet stays far from the 50 s of
  // calls made in turn.
  EXPECT_LT(took, 12s) << "took " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(threads.size(), 1u) << "one cloud thread hands every result back";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(calls));
}

// A plain TEST_F on a parameterized fixture: it runs once and has no parameter, so GetParam()
// can't be used here.
TEST_F(CloudAccount, ConcurrentCallsRunSideBySide) {
  peer.answer(200, R"({"balance":1})");
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto reply = conuser("u-1");
      if (reply && reply->status == 200 && reply->body == R"({"balance":1})") ++good;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(peer.requests().size(), 4u);
}

TEST(CloudUnreachable, AccountCallsFailAndReportsGoOn) {
  ScopedEnv url("QUARNO_CLOUD_URL", "https://127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(conuser("u-1"), std::unexpected(CloudError::noReply));
  EXPECT_EQ(concreate(), std::unexpected(CloudError::noReply));
  // Goes to the same closed port as the two calls above and still counts as a success.
  EXPECT_TRUE(consend("u-1", cloudBaseAddress() + "/state/dev-1", stateWith({23.5, true})));
}

TEST(CloudTrust, OnlyTheSystemsAuthoritiesOrTheNamedBundleAreTrusted) {
  const std::string testCa = testCertificates().caFile;
  struct Case {
    std::optional<std::string> curlCaBundle, sslCertFile;
    bool trusted;
  };
  // CURL_CA_BUNDLE, when set and not empty, wins over SSL_CERT_FILE: row two is trusted and row
  // three isn't, with the same two files swapped. With neither set, the system's authorities
  // apply, and the test authority isn't among them.
  for (const auto& [curlCaBundle, sslCertFile, trusted] : {Case{std::nullopt, testCa, true},
                                                           {testCa, systemCaBundle, true},
                                                           {systemCaBundle, testCa, false},
                                                           {"", testCa, true},
                                                           {std::nullopt, std::nullopt, false},
                                                           {std::nullopt, systemCaBundle, false}}) {
    SCOPED_TRACE(testing::Message() << "CURL_CA_BUNDLE " << curlCaBundle.value_or("(unset)")
                                    << ", SSL_CERT_FILE " << sslCertFile.value_or("(unset)"));
    TlsPeer peer;
    peer.answer(200, "hello");
    ScopedEnv url("QUARNO_CLOUD_URL", peer.base());
    ScopedEnv bundle("CURL_CA_BUNDLE", curlCaBundle);
    ScopedEnv certFile("SSL_CERT_FILE", sslCertFile);
    auto reply = conuser("u-1");
    if (trusted) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "hello");
    } else {
      EXPECT_EQ(reply, std::unexpected(CloudError::noReply));
      // Shows that the peer was reached, so that the empty request list means a refused
      // certificate and not a call that went nowhere. It waits because the peer may note the
      // connection later than the client gives up.
      ASSERT_TRUE(peer.waitForConnections(1));
      EXPECT_TRUE(peer.requests().empty());
    }
  }
}

TEST(CloudTrust, CertificateOfAnotherAuthorityGetsNoRequestBytes) {
  TlsPeer peer(testCertificates().otherServerCert, testCertificates().otherServerKey);
  ScopedEnv url("QUARNO_CLOUD_URL", peer.base());
  EXPECT_TRUE(consend("u-1", peer.base() + "/state/dev-1", stateWith({23.5, true})));
  EXPECT_EQ(conuser("u-1"), std::unexpected(CloudError::noReply));
  EXPECT_EQ(concreate(), std::unexpected(CloudError::noReply));
  // Three calls, three connections. The report's success above says nothing about trust, so the
  // peer's record has to show that it sent nothing either.
  ASSERT_TRUE(peer.waitForConnections(3));
  EXPECT_TRUE(peer.requests().empty());
}

TEST(CloudTimeLimit, SilentPeerEndsTheCallAtTheLimit) {
  ScopedTimeLimits limits({.connect = 700ms, .whole = 1000ms});
  struct Case {
    TlsPeer::Behaviour behaviour;
    const char* raw;
    CloudError error;
  };
  for (auto [behaviour, raw, error] :
       {Case{TlsPeer::Behaviour::noHandshake, nullptr, CloudError::noReply},
        {TlsPeer::Behaviour::silent, nullptr, CloudError::noReply},
        // The status line came, the body never does.
        {TlsPeer::Behaviour::stall, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", CloudError::badBody}}) {
    SCOPED_TRACE(static_cast<int>(behaviour));
    TlsPeer peer;
    // The first two rows have no raw answer, since their peers don't get as far as sending one.
    if (raw != nullptr) peer.answerRaw(raw);
    peer.behave(behaviour);
    ScopedEnv url("QUARNO_CLOUD_URL", peer.base());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(conuser("u-1"), std::unexpected(error));
    EXPECT_TRUE(consend("u-1", peer.base() + "/state/dev-1", stateWith({23.5, true})));
    // Two calls ended by the shorter limit would take 2 x 700 = 1400 ms, so the lower bound of
    // 1300 ms holds with a little slack whichever limit ends them.
    auto took = std::chrono::steady_clock::now() - started;
    // Two calls, each ended by a limit (not by the peer), well before the product's 15 s.
    EXPECT_GE(took, 1300ms);
    EXPECT_LT(took, 14s);
  }
}

namespace {

// Starts `count` account queries and counts their results by kind as they end.
struct CallCounter {
  // Guards ended and kinds, which callbacks change on the cloud thread while the test thread reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  std::map<std::string, int> kinds;  // "200", "noReply", "busy", ...

  // Must not hold the mutex around conuserAsync: a call that finds no room calls back inside it,
  // on this same thread, and locking a std::mutex twice would deadlock.
  void start(int count) {
    for (int i = 0; i < count; ++i) {
      // The callback keeps a bare pointer to the counter, which therefore has to outlive the calls
      // it started.
      conuserAsync("u-" + std::to_string(i), [this](std::expected<CloudReply, CloudError> reply) {
        std::lock_guard lock(mutex);
        ++ended;
        ++kinds[!reply ? errorName(reply.error()) : std::to_string(reply->status)];
        changed.notify_all();
      });
    }
  }
  // count is the total over all start() calls so far, not the number of ends since the last wait.
  bool waitForEnds(int count, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended >= count; });
  }
  // Looking up a kind that hasn't occurred adds it with 0, so the answer is right but the method
  // can't be const.
  int count(const std::string& kind) {
    std::lock_guard lock(mutex);
    return kinds[kind];
  }

  static std::string errorName(CloudError error) {
    switch (error) {
      case CloudError::badRequest:
        return "badRequest";
      case CloudError::noReply:
        return "noReply";
      case CloudError::badBody:
        return "badBody";
      case CloudError::busy:
        return "busy";
    }
    return "?";
  }
};

}  // namespace

// Sixteen calls run; 1,024 more wait for their turn, and the next ones find no room and fail
// busy at once, on the calling thread. A call that doesn't get its turn within the whole time
// limit fails busy too.
TEST_F(CloudParallel, CallsBeyondTheQueueOrTheirTurnFailBusy) {
  ScopedTimeLimits limits({.connect = 700ms, .whole = 1000ms});
  peer.behave(TlsPeer::Behaviour::silent);
  CallCounter calls;
  calls.start(static_cast<int>(cloudBounds.transfers));
  // Once sixteen connections exist, the transfers are taken and the queue is empty. Without this
  // wait, some of the first calls could still occupy queue places and the busy count below would
  // be off.
  ASSERT_TRUE(peer.waitForConnections(static_cast<int>(cloudBounds.transfers)));

  // 1,034 calls for 1,024 places leave exactly 10 without room.
  calls.start(static_cast<int>(cloudBounds.waiting) + 10);
  // Needs no wait, because those refusals were delivered before start returned.
  EXPECT_EQ(calls.count("busy"), 10) << "no room to wait: answered at once";
  const int all = static_cast<int>(cloudBounds.transfers + cloudBounds.waiting) + 10;
  ASSERT_TRUE(calls.waitForEnds(all, 30s)) << calls.ended << " ended";
  EXPECT_EQ(calls.count("noReply") + calls.count("busy"), all);
  // At least and not exactly sixteen: when the first calls reach their limit, places come free,
  // and a waiting call may still get its turn and then meet the same silence.
  EXPECT_GE(calls.count("noReply"), static_cast<int>(cloudBounds.transfers));
  EXPECT_GT(calls.count("busy"), static_cast<int>(cloudBounds.waiting) / 2) << "the rest waited too long";
  EXPECT_LE(peer.mostAwaitingReply(), static_cast<int>(cloudBounds.transfers));
}

// Replies that together would hold more than the byte budget: each of sixteen replies sends
// 3 MiB of its 4 MiB and stalls. At most eight fit in the budget; the others fail busy at once,
// and once all have ended the budget is whole again for a full 4 MiB reply.
TEST_F(CloudParallel, RepliesBeyondTheByteBudgetFailBusy) {
  static_assert(cloudBounds.replyBytes == 32u << 20);
  // Longer limits than in the other tests, to give the 3 MiB parts time to arrive and press on the
  // budget before the time limit ends the calls.
  ScopedTimeLimits limits({.connect = 5000ms, .whole = 8000ms});
  peer.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(3u << 20, 'x'));
  peer.behave(TlsPeer::Behaviour::stall);
  CallCounter calls;
  calls.start(static_cast<int>(cloudBounds.transfers));
  ASSERT_TRUE(calls.waitForEnds(static_cast<int>(cloudBounds.transfers)));
  // 32 MiB holds eight replies at their full 4 MiB. Counting just the 3 MiB that arrive would
  // admit ten, 30 MiB, and leave six busy, so this also checks that a reply takes more of the
  // budget than it has sent so far.
  EXPECT_GE(calls.count("busy"), 8);
  // Replies that did get room end as badBody when the limit cuts off their missing last MiB.
  EXPECT_EQ(calls.count("busy") + calls.count("badBody"), static_cast<int>(cloudBounds.transfers));

  const std::string largest(4u << 20, 'y');
  peer.answer(200, largest);
  // Eight shares of 4 MiB not given back would use up the whole budget, and this call would fail
  // busy.
  auto reply = conuser("u-1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), largest.size());
}
