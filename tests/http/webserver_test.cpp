// The transport: the request limits, pipelining and the close rules on the socket-free path,
// and real sockets against a server on a free port.

#include <unistd.h>

#include <array>
#include <string_view>

#include "web_fixture.h"

using namespace webtest;

TEST(WebLimits, HeaderSectionMustEndWithin4096Bytes) {
  // A request whose header section is exactly `size` bytes, padded in one header or in many.
  auto request = [](std::size_t size, bool manyLines) {
    std::string start = "GET /uptime HTTP/1.1\r\nHost: x\r\n";
    std::string out = start;
    std::size_t room = size - start.size() - 2;  // the final CRLF
    if (manyLines) {
      for (int i = 0; room > 40; ++i) {
        std::string line = "X-Pad-" + std::to_string(i) + ": " + std::string(20, 'a') + "\r\n";
        out += line;
        room -= line.size();
      }
    }
    out += "X-Last: " + std::string(room - 10, 'b') + "\r\n";
    out += "\r\n";
    return out;
  };
  for (bool manyLines : {false, true}) {
    for (std::size_t piece : {0u, 1u, 100u, 1000u, 4096u}) {
      SCOPED_TRACE("lines " + std::to_string(manyLines) + " piece " + std::to_string(piece));
      std::string fits = request(4096, manyLines);
      ASSERT_EQ(fits.size(), 4096u);
      std::string tooLong = request(4097, manyLines);
      ASSERT_EQ(tooLong.size(), 4097u);

      // Accepted, and a request pipelined behind it too.
      auto answers = parseAnswers(answerRaw(fits + get("/uptime"), piece));
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(answers[1].statusLine, "HTTP/1.1 200 OK");

      answers = parseAnswers(answerRaw(tooLong + get("/uptime"), piece));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(answers[0].body, "Request Header Fields Too Large");
      EXPECT_EQ(answers[0].header("Access-Control-Allow-Origin"), absent);
    }
  }
  // The request line alone beyond the limit.
  Answer longLine = answerOne("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(longLine.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(WebLimits, BodyUpTo4MiB) {
  std::string body(4194304, 'x');
  Answer accepted = answerOne("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + body);
  EXPECT_EQ(accepted.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(accepted.body, "stored 4194304");

  // In small pieces, as a socket delivers it.
  auto answers = parseAnswers(answerRaw(
      "POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + body + get("/uptime"), 1500));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "stored 4194304");
  EXPECT_EQ(answers[1].body, "7");
}

// Body framing that another reader of the same bytes could take differently is refused: a
// Transfer-Encoding whose last coding isn't chunked (read as no body, the body would run as the
// next request), in one field or split over two, and chunk lines ended by a bare line feed
// (the parser would wait for ever for the line's end). One 400, then the close: the request
// behind never runs.
TEST(WebLimits, AmbiguousBodyFramingIsRefused) {
  const std::string post = "POST /settings HTTP/1.1\r\nHost: x\r\n";
  const std::string smuggled = get("/cmd/smuggled");
  const std::string refused[] = {
      post + "Transfer-Encoding: identity\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
      post + "Transfer-Encoding:\r\n\r\n" + smuggled,
      "GET /uptime HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n" + smuggled,
      post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: 1\n\n" + smuggled,
      // A Content-Length folded over two lines (obs-fold), which a front proxy may not join.
      post + "Content-Length:\r\n 3\r\n\r\nabc" + smuggled,
      post + "content-length:\r\n\t3\r\n\r\nabc" + smuggled,
      post + "Content-Length: 3\r\n \r\n\r\nabc" + smuggled,
      post + "X-Before: 1\r\nContent-Length:\r\n   3\r\nX-After: 2\r\n\r\nabc" + smuggled,
  };
  for (const std::string& request : refused) {
    for (std::size_t piece : {0u, 1u}) {
      SCOPED_TRACE(request + " in pieces of " + std::to_string(piece));
      auto answers = parseAnswers(answerRaw(request, piece));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(answers[0].body, "Bad Request");
      EXPECT_EQ(answers[0].header("Connection"), "close");
    }
  }

  // Framing that only reads one way stays served, with the request behind it.
  const std::string accepted[] = {
      post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled,
      post + "Transfer-Encoding: chunked\r\n\r\n3\r\na\nc\r\n0\r\n\r\n" +
          smuggled,  // a line feed inside the data
      // A fold in another field, next to a Content-Length, is joined as before.
      post + "X-Folded: a\r\n b\r\nContent-Length: 3\r\n\r\nabc" + smuggled,
      post + "Content-Length: 3\r\nX-Folded:\r\n b\r\n\r\nabc" + smuggled,
  };
  for (const std::string& request : accepted) {
    SCOPED_TRACE(request);
    auto answers = parseAnswers(answerRaw(request, 1));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "stored 3");
    EXPECT_EQ(answers[1].body, "cmd=smuggled");
  }
}

// An HTTP/1.1 request names its host in exactly one Host field: without one, or with two, it
// is refused with 400 and the close, so the request behind it never runs. HTTP/1.0 may go
// without.
TEST(WebLimits, Http11RequestsNeedExactlyOneHost) {
  const std::string smuggled = get("/cmd/smuggled");
  const std::string refused[] = {
      "GET /uptime HTTP/1.1\r\n\r\n" + smuggled,
      "GET /uptime HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled,
      "GET /uptime HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n" + smuggled,
      "POST /settings HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + smuggled,
  };
  for (const std::string& request : refused) {
    for (std::size_t piece : {0u, 1u}) {
      SCOPED_TRACE(request + " in pieces of " + std::to_string(piece));
      auto answers = parseAnswers(answerRaw(request, piece));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(answers[0].header("Connection"), "close");
    }
  }
  const std::string accepted[] = {
      "GET /uptime HTTP/1.1\r\nHost: localhost:8000\r\n\r\n" + smuggled,
      "GET /uptime HTTP/1.1\r\nHost:\r\n\r\n" + smuggled,  // an empty host is still one
      "GET /uptime HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + smuggled,
  };
  for (const std::string& request : accepted) {
    SCOPED_TRACE(request);
    auto answers = parseAnswers(answerRaw(request));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].body, "7");
    EXPECT_EQ(answers[1].body, "cmd=smuggled");
  }
}

TEST(WebConnections, PipelinedAnswersInOrderAndCloseRules) {
  std::string pipeline = get("/cmd/1") +
                         "POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                         get("/cmd/2") + get("/", "get") + get("/cmd/3");
  for (std::size_t piece : {0u, 1u, 7u}) {
    auto answers = parseAnswers(answerRaw(pipeline, piece));
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].body, "cmd=1");
    EXPECT_EQ(answers[1].body, "stored 3");
    EXPECT_EQ(answers[2].body, "cmd=2");
    EXPECT_EQ(answers[3].body, "Invalid http method");  // the connection goes on after it
    EXPECT_EQ(answers[4].body, "cmd=3");
    for (const Answer& answer : answers) EXPECT_EQ(answer.header("Connection"), absent);
  }

  // Nothing is answered after a close or after a malformed request.
  for (std::string first : {get("/cmd/1", "GET", "Connection: close\r\n"),
                            std::string("GET /cmd/1 HTTP/1.0\r\n\r\n"), std::string("BAD\r\n\r\n")}) {
    auto answers = parseAnswers(answerRaw(first + get("/cmd/2")));
    ASSERT_EQ(answers.size(), 1u) << first;
    EXPECT_EQ(answers[0].header("Connection"), "close");
  }

  // HTTP/1.0 with keep-alive stays open and says so.
  auto answers =
      parseAnswers(answerRaw("GET /cmd/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/cmd/2")));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].header("Connection"), "keep-alive");

  // A client that waits for "100 Continue" gets it before the body is read.
  std::string bytes =
      answerRaw("POST /settings HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 0);
  EXPECT_EQ(bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  // An HTTP/1.0 client doesn't know the interim answer.
  bytes = answerRaw("POST /settings HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(bytes, "");
}

TEST(WebSockets, KeepAliveAndPipelining) {
  RunningServer server(fixtureRouter());
  Client client(server.port());
  for (int i = 0; i < 5; ++i) {
    client.send(get("/cmd/" + std::to_string(i)));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=" + std::to_string(i));
  }
  client.send(get("/cmd/a") + get("/blocking") + get("/", "HEAD") + get("/offload") + get("/offload/throw") +
              get("/cmd/b"));
  std::vector<std::string> bodies;
  for (bool head : {false, false, true, false, false, false}) {
    auto answer = client.receive(head);
    ASSERT_TRUE(answer);
    bodies.push_back(answer->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"cmd=a", "blocked", "", "offloaded", "thrown off", "cmd=b"}));
  EXPECT_TRUE(client.pending().empty());
}

TEST(WebSockets, ErrorAnswersArriveBeforeTheClose) {
  RunningServer server(fixtureRouter());
  {
    // The body is still being sent when the server answers 413.
    Client client(server.port());
    client.send("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" +
                std::string(100000, 'x'));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n");
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(server.port());
    client.send("\x16\x03\x01garbage\r\n\r\n");
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(WebSockets, WaitingHandlersDontStallOtherConnections) {
  Fixture& f = fixture();
  RunningServer server(fixtureRouter());

  // 50 connections wait for a device that doesn't answer.
  std::vector<Client> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.emplace_back(server.port());
    waiting.back().send(get("/device"));
  }
  // A connection that sent half a request, and one that sent nothing.
  Client half(server.port());
  half.send("GET /settings HTTP/1.1\r\nHost: x\r\n");
  Client silent(server.port());

  // Other connections are answered at once, again and again.
  for (int round = 0; round < 20; ++round) {
    Client other(server.port());
    auto started = std::chrono::steady_clock::now();
    other.send(get(round % 2 ? "/uptime" : "/"));
    auto answer = other.receive(false, 5s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_LT(took, 500ms);
  }
  for (Client& client : waiting) EXPECT_FALSE(client.receive(false, 1ms));

  // The device answers at last, from its own task: every waiting request gets its answer.
  std::thread device([&f] {
    for (int i = 0; i < 50; ++i) {
      DeviceRequest request = f.device.receive();
      request.deliver("~Ireply");
    }
  });
  for (Client& client : waiting) {
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "~Ireply");
  }
  device.join();
  half.send("\r\n");
  auto answer = half.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "settings GET");
}

// At the cap, the connection that has waited longest for its next request is closed to make
// room for a new one, whichever I/O thread serves it.
TEST(WebSockets, AtTheCapTheLongestIdleConnectionMakesRoom) {
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " I/O threads");
    RunningServer server(fixtureRouter(), {.port = 0, .maxConnections = 2, .ioThreads = threads});
    // The pauses let each connection get back among the idle ones, with a later time than
    // the one before (the idle clock is coarse), before the next is served.
    Client first(server.port());
    Client second(server.port());
    first.send(get("/cmd/1"));
    ASSERT_TRUE(first.receive());
    std::this_thread::sleep_for(50ms);
    second.send(get("/cmd/2"));
    ASSERT_TRUE(second.receive());
    std::this_thread::sleep_for(50ms);

    Client third(server.port());
    third.send(get("/cmd/3"));
    auto answer = third.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=3");
    EXPECT_TRUE(first.closedByServer()) << "the longest idle connection stays open";
    second.send(get("/cmd/4"));
    answer = second.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=4");
  }
}

// At the cap with no connection waiting for its next request, the one whose request has
// stalled longest on its client makes room: half-sent requests can't lock everyone out. The
// one that stalled later is still served.
TEST(WebSockets, AtTheCapTheLongestStalledRequestMakesRoom) {
  // One I/O thread: a connection is back among the waiting ones before the next is served.
  RunningServer server(fixtureRouter(), {.port = 0, .maxConnections = 3, .ioThreads = 1});
  // A request cut after one byte, and one that waits for "100 Continue" to send its body.
  Client oneByte(server.port());
  oneByte.send("G");
  std::this_thread::sleep_for(50ms);  // a later time on the coarse clock for the next
  Client continued(server.port());
  continued.send("POST /settings HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = continued.receive();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  std::this_thread::sleep_for(50ms);
  Client idle(server.port());
  idle.send(get("/cmd/1"));
  ASSERT_TRUE(idle.receive());
  std::this_thread::sleep_for(50ms);

  // The idle connection goes first.
  Client a(server.port());
  a.send(get("/cmd/2"));
  auto answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cmd=2");
  EXPECT_TRUE(idle.closedByServer()) << "the idle connection stays";
  EXPECT_FALSE(oneByte.closedByServer(100ms)) << "a stalled request went before an idle connection";

  // With none idle (the newcomer's next request stalls too), the longest stalled goes.
  a.send("GET /cmd/4 HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  Client b(server.port());
  b.send(get("/cmd/3"));
  answer = b.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cmd=3");
  EXPECT_TRUE(oneByte.closedByServer()) << "the longest stalled request stays";

  // The others were left alone and finish their requests.
  continued.send("abc");
  auto stored = continued.receive();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "stored 3");
  a.send("Host: x\r\n\r\n");
  answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cmd=4");
}

// At the cap with every connection busy in a handler, none waits for its client: a new
// connection is closed at once instead of waiting unanswered; once one of them has been
// answered and gone, new ones are served again.
TEST(WebSockets, AtTheCapWithEveryConnectionBusyNewOnesAreRefused) {
  Fixture& f = fixture();
  RunningServer server(fixtureRouter(), {.port = 0, .maxConnections = 2, .ioThreads = 1});
  auto first = std::make_unique<Client>(server.port());
  Client second(server.port());
  // Both wait for a device that doesn't answer yet.
  first->send(get("/device"));
  second.send(get("/device"));
  std::vector<DeviceRequest> requests;
  for (int i = 0; i < 2; ++i) requests.push_back(f.device.receive());

  Client refused(server.port());
  refused.send(get("/cmd/3"));
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_EQ(refused.pending(), "");

  for (DeviceRequest& request : requests) request.deliver("~Ireply");
  auto answer = second.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "~Ireply");
  ASSERT_TRUE(first->receive());
  first.reset();
  Client later(server.port());
  later.send(get("/cmd/5"));
  answer = later.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "cmd=5");
}

// The bodies that all connections hold at once have a budget: a request whose body would go
// beyond it gets 503 and the close, before its body is read; the room comes back when a request
// is done.
TEST(WebSockets, BodiesBeyondTheBudgetAreRefused) {
  RunningServer server(fixtureRouter(), {.port = 0, .bodyBudget = 1 << 20});
  const std::string header =
      "POST /settings HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 700000\r\n\r\n";
  Client holding(server.port());
  holding.send(header);
  auto interim = holding.receive();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");

  Client beyond(server.port());
  beyond.send(header);
  auto refused = beyond.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused->body, "Service Unavailable");
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(beyond.closedByServer());

  // A chunked body that grows beyond the budget is refused as it grows.
  Client chunked(server.port());
  chunked.send("POST /settings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  std::optional<Answer> grown;
  for (int n = 0; n < 16 && !grown; ++n) {
    try {
      chunked.send(chunk);
    } catch (const std::exception&) {
      break;  // closed after its answer
    }
    grown = chunked.receive(false, 50ms);
  }
  if (!grown) grown = chunked.receive();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->statusLine, "HTTP/1.1 503 Service Unavailable");

  holding.send(std::string(700000, 'a'));
  auto stored = holding.receive();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "stored 700000");
  Client after(server.port());
  after.send("POST /settings HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n" +
             std::string(700000, 'b'));
  stored = after.receive();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "stored 700000");
}

TEST(WebSockets, ManyConnectionsAtOnce) {
  raiseDescriptorLimit();
  RunningServer server(fixtureRouter());
  std::vector<Client> clients;
  for (int i = 0; i < 500; ++i) clients.emplace_back(server.port());
  for (std::size_t i = 0; i < clients.size(); ++i) clients[i].send(get("/cmd/" + std::to_string(i)));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto answer = clients[i].receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "cmd=" + std::to_string(i));
  }
}

TEST(WebSockets, ListenFailsOnATakenPort) {
  RunningServer first(fixtureRouter());
  WebServer second(dispatcher(fixtureRouter()), {.port = first.port()});
  auto listening = second.listen();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error(),
            "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
}

// A large compiled-in file, as the dashboard's main script is: read-only data of the program,
// which the server sends from the program's file instead of copying it.
constexpr auto largeFile = [] {
  std::array<char, 200000> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7919 + i / 4096) % 26);
  return bytes;
}();
constexpr std::string_view largeFileBytes(largeFile.data(), largeFile.size());

// The file arrives whole to a client that reads slowly through a small receive buffer, so the
// server's sends stop part-way and go on as the socket drains; HEAD gets the head alone, and
// the connection goes on with the next request.
TEST(WebSockets, LargeCompiledInFilesArriveWholeToSlowReaders) {
  const std::vector<EmbeddedFile> files = {{"web/build/big.js", largeFileBytes}};
  WebRouter router{{}, files};
  RunningServer server(router);
  Client client(server.port());
  int small = 4096;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  client.send(get("/big.js") + get("/big.js", "HEAD") + get("/big.js"));
  std::this_thread::sleep_for(200ms);  // the server meets a full socket
  for (bool head : {false, true, false}) {
    auto answer = client.receive(head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(largeFileBytes.size()));
    EXPECT_TRUE(answer->body == (head ? std::string_view() : largeFileBytes))
        << answer->body.size() << " bytes";
  }
  EXPECT_TRUE(client.pending().empty());
}
