// The metrics page "/monitor": its route, its JSON figures and page, and the sampling from
// /proc.

#include <fstream>
#include <iterator>

#include "web_fixture.h"

using namespace webtest;

TEST(WebMetrics, RouteAnswersGetByAcceptAndRefusesHead) {
  // Only the exact Accept value "application/json" gets the figures; a list that merely contains
  // it gets the HTML page. The JSON case gives no expected body because the figures change from
  // run to run.
  const std::vector<DispatchCase> cases = {
      {get("/monitor", "GET", "Accept: application/json\r\n"), "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", cors}}, std::nullopt},
      {get("/monitor", "GET", "Accept: application/json, text/plain\r\n"), "HTTP/1.1 200 OK",
       {{"Content-Type", "text/html; charset=utf-8"}}, std::string(monitorPage())},
      {get("/monitor/"), "HTTP/1.1 200 OK", {{"Content-Type", "text/html; charset=utf-8"}}, std::string(monitorPage())},
  };
  for (const DispatchCase& c : cases) expectAnswer(answerOne(c.request), c);

  // The metrics page refuses HEAD, without "Allow".
  Answer monitor = answerOne(get("/monitor", "HEAD"), true);
  EXPECT_EQ(monitor.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(monitor.header("Allow"), absent);
  EXPECT_EQ(monitor.header("Access-Control-Allow-Origin"), cors);
  // 18 is the length of the reason phrase "Method Not Allowed" (6 + 1 + 3 + 1 + 7).
  EXPECT_EQ(monitor.header("Content-Length"), "18");
}

TEST(WebMetrics, JsonHasTheMembersInOrderAndThePageStandsAlone) {
  Answer answer = answerOne(get("/monitor", "GET", "Accept: application/json\r\n"));
  // regex_match has to cover the whole body, so an extra member, a space or another order fails.
  // The memory figures must start with 1 to 9, which rules out zero, while a connection count may
  // be 0.
  EXPECT_TRUE(std::regex_match(answer.body,
                               std::regex(R"(\{"pid":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"conns":[0-9]+\},)"
                                          R"("os":\{"cpu":[0-9.e+-]+,"ram":[1-9][0-9]*,"total_ram":[1-9][0-9]*,)"
                                          R"("load_avg":[0-9.e+-]+,"conns":[0-9]+\}\})")))
      << answer.body;

  Answer page = answerOne(get("/monitor"));
  EXPECT_NE(page.body.find("<title>Monitor</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>Monitor</h1>"), std::string::npos);
  // Works without the internet: nothing is loaded from other hosts.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  // Catches an address without a scheme, which neither search above would find.
  EXPECT_EQ(page.body.find("//cdn"), std::string::npos);
}

// The page is the file web/monitor/monitor.html, served over a socket byte for byte.
TEST(WebMetrics, PageIsTheFileUnderWebByteForByte) {
  std::ifstream in(std::string(QUARNO_SOURCE_DIR) + "/web/monitor/monitor.html", std::ios::binary);
  ASSERT_TRUE(in) << "web/monitor/monitor.html is missing";
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops on an empty or wrong file, which could otherwise equal an equally empty page.
  ASSERT_NE(file.find("<title>Monitor</title>"), std::string::npos);
  EXPECT_EQ(monitorPage(), file);

  RunningServer server(fixtureRouter());
  Client client(server.port());
  client.send(get("/monitor"));
  std::optional<Answer> answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->header("Content-Length"), std::to_string(file.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not both pages in
  // full.
  EXPECT_TRUE(answer->body == file) << "the served page differs from the file";
}

TEST(WebMetrics, SampleReadsTheProcessAndTheMachine) {
  CpuCounters counters;
  MetricsFigures first = sampleMetrics(counters);
  // 1 << 20 is 1048576: a process of 8 MiB passes when counted in bytes (8388608) but fails when
  // counted in KiB (8192).
  EXPECT_GT(first.PidRam, 1 << 20);
  EXPECT_GT(first.OsTotalRam, first.OsRam);
  EXPECT_GT(first.OsRam, 0);
  EXPECT_GE(first.OsCpu, 0);
  EXPECT_LE(first.OsCpu, 100);
  EXPECT_GE(first.PidCpu, 0);

  // A listening socket, then a connection to it whose other end waits in the backlog: each
  // adds one TCP socket of this process.
  std::int64_t before = sampleMetrics(counters).PidConns;
  // Port 0 lets the kernel choose a free port. The server only listens here and accepts nothing,
  // which the counts below rely on.
  WebServer server(dispatcher(fixtureRouter()), {.port = 0});
  ASSERT_TRUE(server.listen());
  EXPECT_EQ(sampleMetrics(counters).PidConns, before + 1);
  {
    Client client(server.port());
    MetricsFigures during = sampleMetrics(counters);
    // The listener and the client's end make two. The far end has no descriptor in this process
    // until it is accepted, so it is not counted here.
    EXPECT_EQ(during.PidConns, before + 2);
    // The machine's count does include that far end: with before = 0, PidConns is 2 and OsConns at
    // least 3.
    EXPECT_GE(during.OsConns, during.PidConns + 1);
  }

  // Fixed figures allow an exact comparison of the text; 0.25, 12.5 and 0.5 are exact in binary,
  // so no rounding digits appear.
  MetricsFigures figures;
  figures.PidCpu = 0.25;
  figures.PidRam = 1000;
  figures.PidConns = 2;
  figures.OsCpu = 12.5;
  figures.OsRam = 3000;
  figures.OsTotalRam = 8000;
  figures.OsLoadAvg = 0.5;
  figures.OsConns = 9;
  EXPECT_EQ(metricsJson(figures),
            R"({"pid":{"cpu":0.25,"ram":1000,"conns":2},"os":{"cpu":12.5,"ram":3000,"total_ram":8000,"load_avg":0.5,"conns":9}})");
}
