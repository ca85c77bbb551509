// The web API of the real program, against the device simulator and an HTTPS peer that plays
// the cloud service: what each request answers, what settings.json and GET /settings hold
// afterwards, what was logged, and what the device and the cloud service received.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "app/models.h"
#include "cloud_peer.h"
#include "private_tmpfs.h"
#include "web_quarno.h"

namespace quarno {
namespace {

using namespace std::chrono_literals;
using test::ask;
using test::request;
using test::requestWithBody;
using test::TlsPeer;
using test::WebQuarno;
using webtest::Answer;

// The children trust the test authority and reach the peer directly.
class CloudEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"CURL_CA_BUNDLE", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
};
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new CloudEnvironment);

// "gzip" (the gzip wrapper) or "deflate" (the zlib wrapper) of `text`.
std::string zlibCompress(std::string_view text, bool gzip) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// The gzip form of `head`, `blanks` blanks and `tail`, made piece by piece.
std::string gzipWithBlanks(std::string_view head, std::size_t blanks, std::string_view tail) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  const std::string piece(1u << 20, ' ');
  auto feed = [&](std::string_view input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    char buffer[65536];
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (std::size_t left = blanks; left > 0;) {
    std::size_t n = std::min(left, piece.size());
    feed(std::string_view(piece).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  feed(tail, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

std::string brotliCompress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli failed");
  }
  out.resize(size);
  return out;
}

// The record the table stores, in every body form.
const Settings lab{true, "u-1", "d-1", "Lab & Co", true, -3, 2, 15};
const std::string labJson = settingsJson(lab);
const std::string labForm =
    "ConEn=on&ConUID=u-1&ConDev=d-1&ConAlias=Lab+%26+Co&ConAlert=true&ConAlertVal=-3&ConAlertSens=2&"
    "ConAlertTimeout=15";
const std::string labXml =
    "<?xml version=\"1.0\"?><Settings><ConEn>true</ConEn><ConUID>u-1</ConUID><ConDev>d-1</ConDev>"
    "<ConAlias>Lab &amp; Co</ConAlias><ConAlert>1</ConAlert><ConAlertVal>-3</ConAlertVal>"
    "<ConAlertSens>2</ConAlertSens><ConAlertTimeout>15</ConAlertTimeout></Settings>";
// A file part named like a field is no text field: it is skipped.
const std::string labMultipart =
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConEn\"\r\n\r\ntrue\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConUID\"\r\n\r\nu-1\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConDev\"\r\n\r\nd-1\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlias\"\r\n\r\nLab & Co\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlert\"\r\n\r\nyes\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlertVal\"\r\n\r\n-3\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlertSens\"\r\n\r\n2\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlertTimeout\"\r\n\r\n15\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"ConAlias\"; filename=\"alias.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\nfrom a file\r\n"
    "--XyZ--\r\n";

// What each case starts from, so that "nothing changed" shows.
const Settings baseline{false, "base-uid", "base-dev", "Base", false, 1, 0, 5};

std::size_t lineCount(const std::string& text) { return test::lines(text).size(); }

class WebApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new TlsPeer;
    quarno_ = new WebQuarno({.environment = environmentFor(*peer_)});
  }
  static void TearDownTestSuite() {
    delete quarno_;
    delete peer_;
    quarno_ = nullptr;
    peer_ = nullptr;
  }

  static std::vector<std::string> environmentFor(const TlsPeer& peer) {
    // Unset in this process, so the child sees this one only.
    return {"QUARNO_CLOUD_URL=" + peer.base(), "CURL_CA_BUNDLE=" + test::testCertificates().caFile};
  }

  static void store(const Settings& settings) {
    Answer answer = ask(
        requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", settingsJson(settings)));
    ASSERT_EQ(answer.status(), 200);
    ASSERT_EQ(quarno_->settingsFile(), settingsJson(settings));
  }

  // The file and GET /settings agree; returns the file.
  static std::string storedSettings() {
    std::string file = quarno_->settingsFile();
    Answer answer = ask(request("GET", "/settings"));
    EXPECT_EQ(answer.body, file);
    return file;
  }

  // The requests that reached the peer since the last clear().
  static std::vector<test::HttpRequest> cloudRequests() {
    std::vector<test::HttpRequest> out;
    for (const std::string& raw : peer_->requests()) out.push_back(test::parseRequest(raw));
    return out;
  }

  static TlsPeer* peer_;
  static WebQuarno* quarno_;
};
TlsPeer* WebApi::peer_ = nullptr;
WebQuarno* WebApi::quarno_ = nullptr;

TEST_F(WebApi, StoreSettingsByContentTypeAndEncoding) {
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    std::optional<Settings> stored;          // nullopt: refused with 500 and nothing changes
    std::optional<std::string> logged = {};  // a part of the one log line of a refusal
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string xml = "Content-Type: text/xml\r\n";
  const Settings zero{};
  Settings aliasOnly;
  aliasOnly.ConAlias = "x";
  const std::vector<Case> cases = {
      {"empty object: every field at zero, the device id too", json, "{}", zero},
      {"whole record", json, labJson, lab},
      {"null alert value stored as 0", json, R"({"ConAlias":"x","ConAlertVal":null})", aliasOnly},
      {"top-level null", json, "null", zero},
      {"keys in other letter case", json, R"({"conalias":"x","CONALERTVAL":0})", aliasOnly},
      {"alert value as a string", json, R"({"ConAlias":"x","ConAlertVal":"5"})", std::nullopt, "ConAlertVal"},
      {"alert value 2.5", json, R"({"ConAlertVal":2.5})", std::nullopt, "ConAlertVal"},
      {"JSON cut short", json, R"({"ConAlias":"x")", std::nullopt, ""},
      {"no content type", "", labJson, std::nullopt, "Unprocessable Entity"},
      {"plain text", "Content-Type: text/plain\r\n", labJson, std::nullopt, "Unprocessable Entity"},
      {"charset parameter", "Content-Type: application/json; charset=utf-8\r\n", labJson, lab},
      {"+json suffix", "Content-Type: Application/VND.api+JSON; charset=utf-8\r\n", labJson, lab},
      {"form fields", "Content-Type: application/x-www-form-urlencoded\r\n", labForm, lab},
      {"form field that doesn't convert", "Content-Type: application/x-www-form-urlencoded\r\n",
       "ConAlias=x&ConAlertVal=1.5", std::nullopt, ""},
      {"multipart text fields", "Content-Type: multipart/form-data; boundary=XyZ\r\n", labMultipart, lab},
      {"text/xml", xml, labXml, lab},
      {"application/xml", "Content-Type: application/xml\r\n", labXml, lab},
      {"XML with a nested field element", xml, "<s><ConAlias><b>x</b></ConAlias></s>", std::nullopt, ""},
      {"XML not well-formed", xml, "<s><ConAlias>x</s>", std::nullopt, ""},
      {"gzip JSON", json + "Content-Encoding: gzip\r\n", zlibCompress(labJson, true), lab},
      {"deflate JSON", json + "Content-Encoding: deflate\r\n", zlibCompress(labJson, false), lab},
      {"br JSON", json + "Content-Encoding: br\r\n", brotliCompress(labJson), lab},
      {"brotli XML", xml + "Content-Encoding: brotli\r\n", brotliCompress(labXml), lab},
      {"gzip XML", xml + "Content-Encoding: gzip\r\n", zlibCompress(labXml, true), lab},
      {"corrupt gzip", json + "Content-Encoding: gzip\r\n",
       [] {
         std::string body = zlibCompress(labJson, true);
         for (std::size_t i = 12; i < body.size() - 8; i += 3) body[i] = static_cast<char>(body[i] ^ 0x5A);
         return body;
       }(),
       std::nullopt, ""},
      {"gzip cut short", json + "Content-Encoding: gzip\r\n", zlibCompress(labJson, true).substr(0, 20),
       std::nullopt, ""},
      {"gzip header on a plain body", json + "Content-Encoding: gzip\r\n", labJson, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(baseline);
    std::size_t linesBefore = lineCount(quarno_->stderrText());

    Answer answer = ask(requestWithBody("POST", "/settings", c.headers, c.body));
    EXPECT_EQ(answer.status(), c.stored ? 200 : 500);
    EXPECT_EQ(answer.body, c.stored ? "OK" : "Internal Server Error");
    EXPECT_EQ(storedSettings(), settingsJson(c.stored.value_or(baseline)));

    std::vector<std::string> newLines = test::lines(quarno_->stderrText());
    newLines.erase(newLines.begin(), newLines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    if (c.logged) {
      ASSERT_EQ(newLines.size(), 1u);
      EXPECT_NE(newLines[0].find(*c.logged), std::string::npos) << newLines[0];
    } else {
      EXPECT_EQ(newLines, std::vector<std::string>{});
    }
  }
}

// Resident memory at its highest so far, in KiB.
long peakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(WebApi, DecompressionBombIsRefusedWithoutGrowingMemory) {
  store(baseline);
  // 256 MiB of blanks inside a JSON object, a quarter of a MiB compressed.
  std::string bomb = gzipWithBlanks("{\"ConAlias\":\"x\"", 256u << 20, "}");
  ASSERT_LT(bomb.size(), 1u << 20);
  long before = peakResidentKiB(quarno_->process->pid());
  ASSERT_GT(before, 0);

  Answer answer = ask(requestWithBody("POST", "/settings",
                                      "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", bomb));
  EXPECT_EQ(answer.status(), 500);
  EXPECT_EQ(storedSettings(), settingsJson(baseline));
  // Expanding the bomb would take its 256 MiB; the request and a body at the decompression cap
  // stay far below half of that, even with a sanitizer's shadow memory on top.
  EXPECT_LT(peakResidentKiB(quarno_->process->pid()) - before, 128 * 1024);
}

TEST_F(WebApi, DeviceCommandsReachTheDeviceAsSent) {
  struct Case {
    std::string request;
    std::string sent;  // what the device received
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {request("GET", "/cmd/~I"), "~I", "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3"},
      {request("GET", "/CMD/~I/"), "~I", "~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3"},
      {request("GET", "/cmd/~g"), "~g", std::nullopt},
      {request("GET", "/cmd/%7EG"), "%7EG", std::nullopt},
      {request("HEAD", "/cmd/~I"), "~I", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Answer answer = ask(c.request, c.request.starts_with("HEAD"));
    EXPECT_EQ(answer.status(), 200);
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body);
    }
    auto commands = quarno_->simulator().commands();
    // The poller's "~G" may come in between; the last other command is this one.
    auto last = std::find_if(commands.rbegin(), commands.rend(),
                             [](const std::string& command) { return command != "~G"; });
    ASSERT_NE(last, commands.rend());
    EXPECT_EQ(*last, c.sent);
  }
}

const std::string canonicalId = "0e0b8c1e-9a4d-4e7b-b1c2-0d5e6f7a8b9c";

TEST_F(WebApi, AccountQueryLinksUuidsAndRelaysTheReply) {
  struct Case {
    std::string name;
    std::optional<std::string> idHeader;
    int cloudStatus;
    std::string cloudBody;
    std::string sentId;              // the "id" that the cloud service received
    std::optional<Settings> stored;  // nullopt: nothing changes
    std::string method = "GET";
  };
  Settings linked = baseline;
  linked.ConEn = true;
  linked.ConUID = canonicalId;
  const std::vector<Case> cases = {
      {"32 capital digits", "0E0B8C1E9A4D4E7BB1C20D5E6F7A8B9C", 200, R"({"balance":12})", canonicalId,
       linked},
      {"canonical", canonicalId, 200, R"({"balance":12})", canonicalId, linked},
      {"braces", "{0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C}", 200, "{}", canonicalId, linked},
      {"urn prefix in capitals", "URN:UUID:0E0B8C1E-9A4D-4E7B-B1C2-0D5E6F7A8B9C", 200, "{}", canonicalId,
       linked},
      {"no UUID: the stored id is asked for", "abc", 200, "{}", "base-uid", std::nullopt},
      {"no header", std::nullopt, 200, "{}", "base-uid", std::nullopt},
      {"an error status passes with its body", "abc", 402, R"({"error":"no balance"})", "base-uid",
       std::nullopt},
      {"an empty body passes as it is", "abc", 404, "", "base-uid", std::nullopt},
      {"HEAD links and asks too", "urn:uuid:" + canonicalId, 200, R"({"balance":12})", canonicalId, linked,
       "HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(baseline);
    peer_->clear();
    peer_->answer(c.cloudStatus, c.cloudBody);

    const bool head = c.method == "HEAD";
    Answer answer =
        ask(request(c.method, "/con/user", c.idHeader ? "id: " + *c.idHeader + "\r\n" : ""), head);
    EXPECT_EQ(answer.status(), c.cloudStatus);
    EXPECT_EQ(answer.body, head ? "" : c.cloudBody);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.cloudBody.size()));
    EXPECT_EQ(answer.header("Content-Type"),
              c.cloudBody.empty() ? std::nullopt : std::optional<std::string>("text/plain; charset=utf-8"));
    EXPECT_EQ(storedSettings(), settingsJson(c.stored.value_or(baseline)));

    auto received = cloudRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/user");
    EXPECT_EQ(received[0].value("id"), c.sentId);
  }
}

TEST_F(WebApi, AccountCreationKeepsTheIdOfAJsonReply) {
  struct Case {
    std::string cloudBody;
    std::optional<std::string> storedId;  // nullopt: nothing changes
  };
  const std::vector<Case> cases = {
      {R"({"id":"New-Id 7","balance":0})", "New-Id 7"},  // kept as sent, without a test of its form
      {R"({"ID":"upper"})", "upper"},
      {R"({"balance":0})", ""},
      {"null", ""},
      {R"({"id":null})", ""},
      {R"({"id":5})", std::nullopt},
      {R"(["id"])", std::nullopt},
      {"created", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloudBody);
    store(baseline);
    peer_->clear();
    peer_->answer(201, c.cloudBody);

    Answer answer = ask(requestWithBody("POST", "/con/create", "Content-Type: text/plain\r\n", "ignored"));
    EXPECT_EQ(answer.status(), 201);
    EXPECT_EQ(answer.body, c.cloudBody);
    Settings expected = baseline;
    if (c.storedId) expected.ConUID = *c.storedId;
    EXPECT_EQ(storedSettings(), settingsJson(expected));

    auto received = cloudRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/user/create");
    EXPECT_EQ(received[0].body, "");
  }
}

TEST_F(WebApi, ClientsPostingAtOnceLeaveTheFileEqualToTheRecord) {
  constexpr int clients = 20;
  std::vector<std::string> posted;
  for (int i = 0; i < clients; ++i) {
    Settings settings = lab;
    settings.ConAlias = "client " + std::to_string(i);
    settings.ConAlertVal = i;
    posted.push_back(settingsJson(settings));
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> statuses(clients);
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        statuses[i] =
            ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", posted[i]))
                .status();
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<int>(clients, 200));
    std::string stored = storedSettings();
    EXPECT_NE(std::find(posted.begin(), posted.end(), stored), posted.end()) << stored;
  }
}

// The account calls wait for the cloud service without a thread each, sixteen side by side
// (cloudBounds.transfers). 50 of them to a service that answers after 1 s end in four rounds,
// about 4 s (one after the other they would take 50 s), and the temperature keeps answering at
// once meanwhile.
TEST(WebApiAccountCalls, FiftyRunSideBySideWhileTheTemperatureAnswers) {
  TlsPeer peer;
  peer.delay(1s);
  const std::string reply = R"({"id":")" + canonicalId + R"(","balance":12})";
  peer.answer(200, reply);
  WebQuarno quarno({.environment = {"QUARNO_CLOUD_URL=" + peer.base(),
                                    "CURL_CA_BUNDLE=" + test::testCertificates().caFile},
                    .settings = settingsJson(baseline)});
  ASSERT_TRUE(test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; }));

  // Links with a UUID (a file write before the call), queries for the stored id, creations.
  constexpr int calls = 50;
  auto requestOf = [](int i) {
    if (i % 3 == 0) return request("GET", "/con/user", "id: {" + canonicalId + "}\r\n");
    if (i % 3 == 1) return request("GET", "/con/user", "id: abc\r\n");
    return request("POST", "/con/create");
  };
  std::vector<int> statuses(calls);
  std::vector<std::string> bodies(calls);
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    clients.emplace_back([&, i] {
      try {
        Answer answer = ask(requestOf(i));
        statuses[i] = answer.status();
        bodies[i] = answer.body;
      } catch (const std::exception&) {
      }
      ++ended;
    });
  }
  std::chrono::steady_clock::duration slowestTemperature{};
  int temperatures = 0;
  while (ended.load() < calls && std::chrono::steady_clock::now() - started < 60s) {
    auto asked = std::chrono::steady_clock::now();
    Answer temperature = ask(request("GET", "/cmd/~G"));
    slowestTemperature = std::max(slowestTemperature, std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(temperature.status(), 200);
    ++temperatures;
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& client : clients) client.join();
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(statuses, std::vector<int>(calls, 200));
  EXPECT_EQ(bodies, std::vector<std::string>(calls, reply));
  // The poller's state report reaches the same peer.
  std::vector<std::string> received = peer.requests();
  auto accountRequests = std::count_if(received.begin(), received.end(), [](const std::string& raw) {
    return test::parseRequest(raw).target.starts_with("/user");
  });
  EXPECT_EQ(accountRequests, calls);
  EXPECT_EQ(peer.mostAwaitingReply(), static_cast<int>(cloudBounds.transfers))
      << "as many side by side as the bound allows";
  EXPECT_LT(took, 12s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_GT(temperatures, 10);
  EXPECT_LT(slowestTemperature, 1s) << "slowest /cmd/~G: "
                                    << std::chrono::duration<double, std::milli>(slowestTemperature).count()
                                    << " ms";
  RecordProperty("slowest_temperature_ms",
                 std::to_string(std::chrono::duration<double, std::milli>(slowestTemperature).count()));
  RecordProperty("fifty_calls_s", std::to_string(std::chrono::duration<double>(took).count()));

  Settings linked = baseline;
  linked.ConEn = true;
  linked.ConUID = canonicalId;
  EXPECT_EQ(quarno.settingsFile(), settingsJson(linked));
  EXPECT_EQ(ask(request("GET", "/settings")).body, settingsJson(linked));
}

// With the cloud service unreachable, a UUID id is linked and stored all the same.
TEST(WebApiWithoutCloud, LinkingStandsAndTheRelaysAnswer500) {
  WebQuarno quarno(
      {.environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
       .settings = settingsJson(baseline)});
  Answer create = ask(request("POST", "/con/create"));
  EXPECT_EQ(create.status(), 500);
  EXPECT_EQ(create.body, "Internal Server Error");
  EXPECT_EQ(quarno.settingsFile(), settingsJson(baseline));

  Answer user = ask(request("GET", "/con/user", "Id: {" + canonicalId + "}\r\n"));
  EXPECT_EQ(user.status(), 500);
  EXPECT_EQ(user.body, "Internal Server Error");
  Settings linked = baseline;
  linked.ConEn = true;
  linked.ConUID = canonicalId;
  EXPECT_EQ(quarno.settingsFile(), settingsJson(linked));
  EXPECT_EQ(ask(request("GET", "/settings")).body, settingsJson(linked));
}

// settings.json that can't be written: the store is refused with 500 and changes nothing, in the
// file or in memory, and logs nothing; a link changes the record in memory only.
TEST(WebApiFailedWrite, RefusedWithoutAnyChange) {
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    std::function<void(const test::TempDir&)> prepare;
  };
  const std::vector<Case> cases = {
      // A file system without room, as the kernel reports it to a process over its file size
      // limit (EFBIG): the new text can't be written whole.
      {"file size limit", {"prlimit", "--fsize=100", "--"}, [](const test::TempDir&) {}},
      {"settings.json read-only to the program's user",
       ::geteuid() == 0
           ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{},
       [](const test::TempDir& dir) {
         ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
         ASSERT_EQ(::chmod((dir / "settings.json").c_str(), 0444), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebQuarno quarno(
        {.environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
         .wrapper = c.wrapper,
         .settings = settingsJson(baseline),
         .prepare = c.prepare});
    std::size_t linesBefore = lineCount(quarno.stderrText());

    Answer answer = ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", labJson));
    EXPECT_EQ(answer.status(), 500);
    EXPECT_EQ(answer.body, "Internal Server Error");
    EXPECT_EQ(quarno.settingsFile(), settingsJson(baseline));
    EXPECT_EQ(ask(request("GET", "/settings")).body, settingsJson(baseline));
    EXPECT_EQ(lineCount(quarno.stderrText()), linesBefore) << quarno.stderrText();

    ask(request("GET", "/con/user", "id: " + canonicalId + "\r\n"));
    Settings linked = baseline;
    linked.ConEn = true;
    linked.ConUID = canonicalId;
    EXPECT_EQ(ask(request("GET", "/settings")).body, settingsJson(linked));
    EXPECT_EQ(quarno.settingsFile(), settingsJson(baseline));
    EXPECT_EQ(quarno.process->wait(0ms), std::nullopt) << "still running";
  }
}

// settings.json on a tmpfs without a free inode or byte (in a mount namespace of the test's
// own): a store of a long alias answers 500 and leaves the file byte for byte and the record as
// it was.
TEST(WebApiFailedWrite, FullTmpfsLeavesTheFileByteForByte) {
  if (std::string why = test::enterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  Settings stored = baseline;
  stored.ConEn = true;
  stored.ConUID = canonicalId;
  // Declared first, gone last: the tmpfs is detached before the program's directory goes.
  std::optional<WebQuarno> quarno;
  std::optional<test::Tmpfs> tmpfs;
  quarno.emplace(test::WebQuarnoOptions{
      .environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
      .prepare = [&](const test::TempDir& dir) {
        tmpfs.emplace(dir.path(), "size=1m,nr_inodes=16,mode=0755");
        test::writeFile(dir / "settings.json", settingsJson(stored));
        test::writeFile(dir / "stderr.txt", "");  // the program's standard error, made before the inodes go
        test::useUpSpace(dir.path());
        test::useUpInodes(dir.path());
      }});
  const std::string before = quarno->settingsFile();
  ASSERT_EQ(before, settingsJson(stored));

  Settings longAlias = stored;
  longAlias.ConAlias = std::string(20000, 'x');
  Answer answer = ask(
      requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", settingsJson(longAlias)));
  EXPECT_EQ(answer.status(), 500);
  const std::string after = quarno->settingsFile();
  EXPECT_EQ(after, before) << "before " << before.size() << " bytes, after " << after.size() << " bytes";
  EXPECT_EQ(ask(request("GET", "/settings")).body, before);
  std::cout << "[ bytes    ] POST /settings on a full tmpfs: " << before.size() << " bytes before, "
            << after.size() << " after, " << (after == before ? "equal" : "different") << "\n";
}

// The names in a directory.
std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename());
  return names;
}

// settings.json bound into the program's directory from elsewhere, as a container's volume
// (-v ./settings.json:/app/settings.json), the directory itself writable: no rename can replace
// a mount point, so the file is rewritten where it stands, at start (an empty file gets the
// defaults) and on every store and link, and no temporary file stays behind.
TEST(WebApiBoundSettingsFile, StoresAndLinksReachTheBoundFile) {
  if (std::string why = test::enterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string hostFile;  // what the bound file holds before the start
  };
  for (const Case& c : {Case{"a stored record", settingsJson(baseline)}, Case{"an empty file", ""}}) {
    SCOPED_TRACE(c.name);
    test::TempDir host;
    test::writeFile(host / "settings.json", c.hostFile);
    // Declared first, gone last: the mount is detached before the program's directory goes.
    std::optional<WebQuarno> quarno;
    std::optional<test::BindMount> bound;
    quarno.emplace(test::WebQuarnoOptions{
        .environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
        .prepare = [&](const test::TempDir& dir) {
          test::writeFile(dir / "settings.json", "");
          bound.emplace(host / "settings.json", dir / "settings.json");
        }});
    const std::string atStart = test::readFile(host / "settings.json");
    if (c.hostFile.empty()) {
      Settings started;
      ASSERT_TRUE(applySettingsJson(atStart, started)) << atStart;
      EXPECT_EQ(atStart, settingsJson(defaultSettings(started.ConDev)));
    } else {
      EXPECT_EQ(atStart, c.hostFile);
    }

    Answer stored = ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", labJson));
    EXPECT_EQ(stored.status(), 200);
    EXPECT_EQ(test::readFile(host / "settings.json"), labJson);
    EXPECT_EQ(ask(request("GET", "/settings")).body, labJson);

    ask(request("GET", "/con/user", "id: " + canonicalId + "\r\n"));
    Settings linked = lab;
    linked.ConUID = canonicalId;
    EXPECT_EQ(test::readFile(host / "settings.json"), settingsJson(linked));
    EXPECT_EQ(entriesOf(quarno->dir().path()), (std::set<std::string>{"settings.json", "stderr.txt"}));
    EXPECT_EQ(quarno->process->wait(0ms), std::nullopt) << quarno->stderrText();
  }
}

// A disk that takes its time over every fsync (an SD card under load), played by strace's fault
// injection. While a store waits for it, GET /settings answers at once with the record as it
// was, and so does every other request; once the store has answered, GET /settings and the
// file hold the new record.
TEST(WebApiSlowDisk, ReadsAnswerWhileAStoreWaitsForTheDisk) {
  if (test::programPath("strace").empty()) GTEST_SKIP() << "no strace";
  constexpr auto delay = 3s;
  const std::string delayMicroseconds = std::to_string(std::chrono::microseconds(delay).count());
  WebQuarno quarno(
      {.environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
       .wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                   "inject=fsync:delay_enter=" + delayMicroseconds, "--"},
       .settings = settingsJson(baseline)});

  auto store = std::async(std::launch::async, [] {
    return ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", labJson));
  });
  // The store is in the disk's hands once its temporary file is there.
  ASSERT_TRUE(test::waitUntil([&] {
    for (const std::string& name : entriesOf(quarno.dir().path())) {
      if (name.starts_with(".settings.json.")) return true;
    }
    return false;
  }));

  using Clock = std::chrono::steady_clock;
  std::vector<double> settingsMs, uptimeMs;
  auto timed = [](const std::string& bytes, std::vector<double>& times) {
    auto asked = Clock::now();
    Answer answer = ask(bytes);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    return answer;
  };
  auto readsStarted = Clock::now();
  for (int i = 0; i < 2; ++i) {
    Answer answer = timed(request("GET", "/settings"), settingsMs);
    EXPECT_EQ(answer.body, settingsJson(baseline)) << "the record as it was while the store runs";
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(timed(request("GET", "/uptime"), uptimeMs).status(), 200);
  auto reads = Clock::now() - readsStarted;
  EXPECT_EQ(store.wait_for(0s), std::future_status::timeout) << "the reads ran while the store waited";
  EXPECT_LT(reads, delay / 2) << "the reads waited for the disk";

  Answer stored = store.get();
  EXPECT_EQ(stored.status(), 200);
  EXPECT_EQ(ask(request("GET", "/settings")).body, labJson);
  EXPECT_EQ(quarno.settingsFile(), labJson);

  auto slowest = [](const std::vector<double>& times) {
    return *std::max_element(times.begin(), times.end());
  };
  std::cout << "[ slow disk] fsync delayed " << delayMicroseconds << " us: slowest GET /settings "
            << slowest(settingsMs) << " ms, slowest GET /uptime " << slowest(uptimeMs) << " ms\n";
  RecordProperty("slowest_settings_ms", std::to_string(slowest(settingsMs)));
  RecordProperty("slowest_uptime_ms", std::to_string(slowest(uptimeMs)));
}

// settings.json that the program may write but not read (mode 0200): every read of it fails,
// so the start writes the defaults, and a store can't be read back. The store answers 200 and
// the record takes what was written all the same: GET /settings and the file agree, and a later
// link writes the stored record with it, not the one before.
TEST(WebApiUnreadableFile, StoreKeepsTheRecordItWrote) {
  constexpr uid_t nobody = 65534;
  const bool root = ::geteuid() == 0;
  WebQuarno quarno(
      {.environment = {"QUARNO_CLOUD_URL=https://127.0.0.1:" + std::to_string(test::closedPort())},
       .wrapper = root ? test::asNobody() : std::vector<std::string>{},
       .settings = settingsJson(baseline),
       .prepare = [root](const test::TempDir& dir) {
         ASSERT_EQ(::chmod((dir / "settings.json").c_str(), 0200), 0);
         if (root) {
           ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
           ASSERT_EQ(::chown((dir / "settings.json").c_str(), nobody, nobody), 0);
         }
       }});
  // The test may not read it either, unless as root.
  auto fileText = [&] {
    const std::string path = quarno.dir() / "settings.json";
    ::chmod(path.c_str(), 0600);
    std::string text = test::readFile(path);
    ::chmod(path.c_str(), 0200);
    return text;
  };

  Answer stored = ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n", labJson));
  EXPECT_EQ(stored.status(), 200);
  EXPECT_EQ(fileText(), labJson);
  EXPECT_EQ(ask(request("GET", "/settings")).body, labJson);

  ask(request("GET", "/con/user", "id: " + canonicalId + "\r\n"));
  Settings linked = lab;
  linked.ConUID = canonicalId;
  EXPECT_EQ(fileText(), settingsJson(linked));
  EXPECT_EQ(ask(request("GET", "/settings")).body, settingsJson(linked));
}

}  // namespace
}  // namespace quarno

namespace quarno {
namespace {

// ---- Storms of account calls --------------------------------------------------------------

// What one storm client got: the status of its answer and the bytes of the body.
struct StormAnswer {
  int status = 0;  // 0: no whole answer
  std::size_t bodyBytes = 0;
  std::string body;  // the first bytes of it
  std::chrono::milliseconds took{0};  // from the request sent to the answer's end
};

// `clients` connections that each send `bytes` and read their answer to the end (the request
// asks for the close), all at once on one thread, as fast as the server writes.
std::vector<StormAnswer> storm(int clients, const std::string& bytes, std::chrono::seconds limit) {
  struct Reader {
    int fd = -1;
    std::string head;
    std::size_t received = 0;
    bool done = false;
    std::chrono::steady_clock::time_point sent, ended;
  };
  std::vector<Reader> readers(static_cast<std::size_t>(clients));
  for (Reader& reader : readers) {
    reader.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::webPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (reader.fd < 0 || ::connect(reader.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(reader.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      reader.done = true;
    }
    reader.sent = std::chrono::steady_clock::now();
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Reader*> polled;
    for (Reader& reader : readers) {
      if (reader.done) continue;
      fds.push_back({reader.fd, POLLIN, 0});
      polled.push_back(&reader);
    }
    if (fds.empty() || std::chrono::steady_clock::now() > deadline) break;
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Reader& reader = *polled[i];
      ssize_t n = ::recv(reader.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        reader.done = true;
        reader.ended = std::chrono::steady_clock::now();
        continue;
      }
      reader.received += static_cast<std::size_t>(n);
      if (reader.head.size() < 4096) {
        reader.head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096));
      }
    }
  }
  std::vector<StormAnswer> answers;
  for (Reader& reader : readers) {
    if (reader.fd >= 0) ::close(reader.fd);
    StormAnswer answer;
    std::size_t headerEnd = reader.head.find("\r\n\r\n");
    if (reader.done && headerEnd != std::string::npos && reader.head.starts_with("HTTP/1.1 ")) {
      answer.status = std::stoi(reader.head.substr(9, 3));
      answer.bodyBytes = reader.received - headerEnd - 4;
      answer.body = reader.head.substr(headerEnd + 4, 64);
      answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(reader.ended - reader.sent);
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A number from /proc/<pid>/status, in KiB ("VmHWM", "VmRSS").
long statusKiB(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

std::size_t openDescriptors(int pid) {
  std::size_t count = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator(dir, ec)) ++count;
  return count;
}

// While a storm runs: the device answers, the readings go on, and settings posts are stored;
// and the most descriptors the program held.
struct Bystander {
  int pid;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> mostDescriptors{0};
  std::vector<std::string> failures;  // what went wrong, with the moment
  int rounds = 0;
  std::thread thread;

  explicit Bystander(int processId) : pid(processId), thread([this] { run(); }) {}
  ~Bystander() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  void run() {
    auto started = std::chrono::steady_clock::now();
    auto note = [&](const std::string& what) {
      std::chrono::duration<double> at = std::chrono::steady_clock::now() - started;
      failures.push_back(std::to_string(at.count()) + " s: " + what);
    };
    while (!stop) {
      mostDescriptors = std::max(mostDescriptors.load(), openDescriptors(pid));
      try {
        Answer device = ask(request("GET", "/cmd/~I"));
        if (device.status() != 200 || !device.body.starts_with("~I")) {
          note("GET /cmd/~I: " + device.statusLine + " " + device.body);
        }
        Answer temperature = ask(request("GET", "/cmd/~G"));
        if (temperature.status() != 200) note("GET /cmd/~G: " + temperature.statusLine);
        Settings settings = baseline;
        settings.ConAlias = "round " + std::to_string(rounds);
        Answer stored = ask(requestWithBody("POST", "/settings", "Content-Type: application/json\r\n",
                                            settingsJson(settings)));
        if (stored.status() != 200) note("POST /settings: " + stored.statusLine);
      } catch (const std::exception& e) {
        note(e.what());
      }
      ++rounds;
      std::this_thread::sleep_for(200ms);
    }
  }
};

// The program against a cloud service of its own, with the descriptor limit raised for the
// storm's clients in this process.
struct StormSetup {
  TlsPeer peer;
  std::optional<WebQuarno> quarno;

  explicit StormSetup(std::vector<std::string> wrapper = {}) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    quarno.emplace(
        test::WebQuarnoOptions{.environment = {"QUARNO_CLOUD_URL=" + peer.base(),
                                               "CURL_CA_BUNDLE=" + test::testCertificates().caFile},
                               .wrapper = std::move(wrapper),
                               .settings = settingsJson(baseline)});
    test::waitUntil([] { return ask(request("GET", "/cmd/~G")).status() == 200; });
  }
  int pid() const { return quarno->process->pid(); }
};

const std::string stormRequest = request("GET", "/con/user", "id: abc\r\nConnection: close\r\n");

// Each reply is a whole one, the cloud side's clear refusal (503: no room to wait or no turn
// in time), or a call that struck its time limit (500, as every failed cloud call: from inside
// the program a slow service and a machine too loaded to take the reply in time look the same,
// and a 503 would tell the client that the program's own bound refused it). A call can strike a
// limit only once the shortest of them (connecting) is over: a 500 sooner than that is a fault.
void expectWholeOrRefused(const std::vector<StormAnswer>& answers, std::size_t bodyBytes,
                          std::string_view firstBytes) {
  std::size_t whole = 0, refused = 0, timedOut = 0;
  for (const StormAnswer& answer : answers) {
    if (answer.status == 200 && answer.bodyBytes == bodyBytes && answer.body == firstBytes.substr(0, 64)) {
      ++whole;
    } else if (answer.status == 503 && answer.body == "Service Unavailable") {
      ++refused;
    } else if (answer.status == 500 && answer.body == "Internal Server Error" &&
               answer.took >= CloudTimeLimits{}.connect) {
      ++timedOut;
    } else {
      ADD_FAILURE() << "answer " << answer.status << " with " << answer.bodyBytes
                    << " bytes after " << answer.took.count() << " ms: " << answer.body;
    }
  }
  // How many replies come whole before their time limit depends on the machine's speed (under
  // ThreadSanitizer on a loaded machine fewer than one round of transfers did): the test asks
  // only that the cloud side served, the figures are recorded.
  EXPECT_GE(whole, 1u) << refused << " refused, " << timedOut << " timed out";
  testing::Test::RecordProperty("whole_answers", static_cast<int>(whole));
  testing::Test::RecordProperty("refused_answers", static_cast<int>(refused));
  testing::Test::RecordProperty("timed_out_answers", static_cast<int>(timedOut));
}

// 500 account queries at once to a service that answers each with 4 MiB: the memory that the
// replies take is bounded as a whole and goes back after the burst, and the device and the
// settings are served all the while.
TEST(WebApiCloudStorm, FiveHundredLargeRepliesAtOnce) {
  StormSetup setup;
  const std::string reply = "{\"balance\":1,\"pad\":\"" + std::string((4u << 20) - 22, 'x') + "\"}";
  ASSERT_EQ(reply.size(), 4u << 20);
  setup.peer.answer(200, reply);
  long before = statusKiB(setup.pid(), "VmHWM");

  Bystander bystander(setup.pid());
  auto answers = storm(500, stormRequest, 120s);
  bystander.finish();
  expectWholeOrRefused(answers, reply.size(), reply);
  EXPECT_EQ(bystander.failures, std::vector<std::string>{});
  EXPECT_GT(bystander.rounds, 0);

  long peak = statusKiB(setup.pid(), "VmHWM");
  RecordProperty("peak_rss_mib", std::to_string((peak - before) / 1024));
  RecordProperty("most_descriptors", std::to_string(bystander.mostDescriptors.load()));
  RecordProperty("most_cloud_calls", setup.peer.mostAwaitingReply());
  EXPECT_LE(setup.peer.mostAwaitingReply(), static_cast<int>(cloudBounds.transfers));
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory stays in the sanitizer's quarantine (256 MiB) on top.
  const long allowedMiB = 1024;
#else
  const long allowedMiB = 400;
#endif
  // The reply budget and the answers on their way out; 500 replies held at once take 2 GiB.
  EXPECT_LT((peak - before) / 1024, allowedMiB) << "peak grew by " << (peak - before) / 1024 << " MiB";

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The memory goes back once the burst is over (a sanitizer's allocator keeps it).
  long rss = 0;
  test::waitUntil(
      [&] {
        rss = statusKiB(setup.pid(), "VmRSS");
        return rss - before < 100 * 1024;
      },
      20s);
  RecordProperty("rss_after_mib", std::to_string((rss - before) / 1024));
  EXPECT_LT(rss - before, 100 * 1024) << "resident after the burst: " << (rss - before) / 1024 << " MiB more";
#endif
}

// 700 account calls at once under a limit of 1,100 descriptors, to a service that takes a
// second for each: the calls take only their share of descriptors, so settings posts, the
// device and the readings are served throughout.
TEST(WebApiCloudStorm, SevenHundredCallsUnderADescriptorLimit) {
  StormSetup setup({"prlimit", "--nofile=1100:1100", "--"});
  setup.peer.delay(1s);
  const std::string reply = R"({"balance":7})";
  setup.peer.answer(200, reply);

  Bystander bystander(setup.pid());
  auto answers = storm(700, stormRequest, 120s);
  bystander.finish();
  expectWholeOrRefused(answers, reply.size(), reply);
  EXPECT_EQ(bystander.failures, std::vector<std::string>{});
  EXPECT_GT(bystander.rounds, 0);
  RecordProperty("most_descriptors", std::to_string(bystander.mostDescriptors.load()));
  RecordProperty("most_cloud_calls", setup.peer.mostAwaitingReply());
  EXPECT_LE(setup.peer.mostAwaitingReply(), static_cast<int>(cloudBounds.transfers));
  // The clients' connections, the cloud calls and the program's own descriptors.
  EXPECT_LE(bystander.mostDescriptors.load(), 700u + cloudBounds.transfers * 2 + 64);
}

}  // namespace
}  // namespace quarno
