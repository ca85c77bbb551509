// The scrape page "/metrics": its text format, its route, the HTTP answer counts and the
// process figures.

#include <ctime>

#include "app/webscrape.h"
#include "base/answercount.h"
#include "web_fixture.h"

using namespace webtest;

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(WebScrape, TextHasTheTemperatureOnlyWhileTheReadingIsValid) {
  struct Case {
    Reading reading;
    std::optional<std::string> line;  // the temperature's sample line, or none
  };
  const std::vector<Case> cases = {
      {{23.5, true}, "quarno_temperature_celsius 23.5\n"},
      {{-0.04, true}, "quarno_temperature_celsius -0.04\n"},
      {{1e-5, true}, "quarno_temperature_celsius 1e-05\n"},
      {{std::numeric_limits<double>::infinity(), true}, "quarno_temperature_celsius +Inf\n"},
      {{0, false}, std::nullopt},
      {{23.5, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    ScrapeFigures figures;
    figures.reading = c.reading;
    std::string text = scrapeText(figures);
    SCOPED_TRACE(text);
    if (c.line) {
      EXPECT_TRUE(contains(text, "# TYPE quarno_temperature_celsius gauge\n" + *c.line));
      EXPECT_TRUE(contains(text, "\nquarno_reading_valid 1\n"));
    } else {
      EXPECT_FALSE(contains(text, "quarno_temperature_celsius"));
      EXPECT_TRUE(contains(text, "\nquarno_reading_valid 0\n"));
    }
  }
}

TEST(WebScrape, TextHasEveryCounterAndTheAnsweredStatuses) {
  ScrapeFigures figures;
  figures.cloudActive = true;
  figures.uptimeSeconds = 12.5;
  figures.tallies = {
      .exchangesOk = 7, .exchangesFailed = 0, .reportsOk = 1, .reportsRejected = 0, .reportsFailed = 2};
  figures.answers = {{200, 41}, {404, 2}};
  figures.process = {.cpuSeconds = 0.25,
                     .residentBytes = 4096,
                     .virtualBytes = 8192,
                     .openDescriptors = 9,
                     .maxDescriptors = 1024,
                     .startTime = 1765843200.5};
  std::string text = scrapeText(figures);
  for (std::string_view line : {
           "# TYPE quarno_device_exchanges_total counter\n",
           "\nquarno_device_exchanges_total{result=\"ok\"} "
           "7\nquarno_device_exchanges_total{result=\"failed\"} 0\n",
           "\nquarno_cloud_reports_total{result=\"ok\"} 1\nquarno_cloud_reports_total{result=\"rejected\"} "
           "0\n"
           "quarno_cloud_reports_total{result=\"failed\"} 2\n",
           "\nquarno_cloud_active 1\n",
           "\nquarno_uptime_seconds 12.5\n",
           "# TYPE quarno_http_requests_total counter\nquarno_http_requests_total{code=\"200\"} 41\n"
           "quarno_http_requests_total{code=\"404\"} 2\n",
           "\nprocess_cpu_seconds_total 0.25\n",
           "\nprocess_resident_memory_bytes 4096\n",
           "\nprocess_virtual_memory_bytes 8192\n",
           "\nprocess_open_fds 9\n",
           "\nprocess_max_fds 1024\n",
           "\nprocess_start_time_seconds 1765843200.5\n",
       }) {
    EXPECT_TRUE(contains(text, line)) << line << "\n---\n" << text;
  }
  // Every family has its help and type, and the text ends with a line feed.
  EXPECT_EQ(text.back(), '\n');
  std::size_t helps = 0, types = 0;
  for (std::size_t at = 0; (at = text.find("# HELP ", at)) != std::string::npos; ++at) ++helps;
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++types;
  EXPECT_EQ(helps, types);
  EXPECT_EQ(helps, 12u);  // every family but the temperature, whose reading isn't valid
}

TEST(WebScrape, RouteAnswersGetAndHeadWithTheTextFormat) {
  static SharedReading reading;
  static std::atomic<bool> active{false};
  reading.store({21.5, true});
  WebRouter router;
  router.routes.push_back({"GET", "/metrics", scrapeHandler(reading, active)});

  std::vector<Answer> answers = parseAnswers(answerRaw(router, get("/metrics")), false);
  ASSERT_EQ(answers.size(), 1u);
  const Answer& answer = answers[0];
  expectAnswer(answer,
               {get("/metrics"),
                "HTTP/1.1 200 OK",
                {{"Content-Type", std::string(scrapeContentType)}, {"Access-Control-Allow-Origin", cors}},
                std::nullopt});
  EXPECT_TRUE(contains(answer.body, "\nquarno_temperature_celsius 21.5\n")) << answer.body;
  EXPECT_TRUE(contains(answer.body, "\nquarno_cloud_active 0\n"));

  std::vector<Answer> head = parseAnswers(answerRaw(router, get("/metrics", "HEAD")), true);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head[0].body, "");

  std::vector<Answer> post = parseAnswers(answerRaw(router, get("/metrics", "POST")), false);
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(post[0].header("Allow"), "GET, HEAD");
}

TEST(WebScrape, AnswersAreCountedByStatusOnEveryThread) {
  auto countOf = [](int status) {
    for (const StatusCount& counted : answerCounts()) {
      if (counted.status == status) return counted.count;
    }
    return std::uint64_t{0};
  };
  // A status that no other test's server answers.
  const std::uint64_t before = countOf(299);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) countAnswer(299);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Threads that have ended still count.
  EXPECT_EQ(countOf(299), before + 4000);

  // The server counts each answer it writes, its own refusals included.
  const std::uint64_t refusedBefore = countOf(405);
  WebRouter router;
  router.routes.push_back(
      {"POST", "/only-post", answerNow([](const WebRequest&, WebResponse&) -> WebResult { return {}; })});
  answerRaw(router, get("/only-post") + get("/only-post"));
  EXPECT_EQ(countOf(405), refusedBefore + 2);
}

TEST(WebScrape, ProcessFiguresAreThoseOfThisProcess) {
  ProcessFigures figures = processFigures();
  EXPECT_GE(figures.cpuSeconds, 0);
  EXPECT_GT(figures.residentBytes, 1 << 20);
  EXPECT_GT(figures.virtualBytes, figures.residentBytes);
  EXPECT_GE(figures.openDescriptors, 3);  // standard input, output and error at least
  EXPECT_GT(figures.maxDescriptors, figures.openDescriptors);
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(figures.startTime, now + 1);
  EXPECT_GT(figures.startTime, now - 3600);
}
