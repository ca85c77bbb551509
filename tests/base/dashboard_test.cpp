// The dashboard files that the program carries: the page document, the built script and
// stylesheet with their by-products, the companion files and the icons.

#include "base/embedded.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace quarno;

namespace {

constexpr std::string_view buildDir = "web/build/";

// The embedded file at web/build/<path>, if there is one.
std::optional<std::string_view> pageFile(std::string_view path) {
  for (const auto& file : embeddedFiles()) {
    if (file.path.starts_with(buildDir) && file.path.substr(buildDir.size()) == path) return file.data;
  }
  return std::nullopt;
}

// Paths below web/build that match pattern completely.
std::vector<std::string> pageFilesMatching(const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> found;
  for (const auto& file : embeddedFiles()) {
    if (!file.path.starts_with(buildDir)) continue;
    std::string path(file.path.substr(buildDir.size()));
    if (std::regex_match(path, re)) found.push_back(path);
  }
  return found;
}

std::string onlyMatch(const std::string& pattern) {
  auto found = pageFilesMatching(pattern);
  EXPECT_EQ(found.size(), 1u) << pattern;
  return found.empty() ? std::string() : found.front();
}

const std::string scriptPattern = R"(static/js/main\.[A-Za-z0-9_-]+\.js)";
const std::string stylesheetPattern = R"(static/css/main\.[A-Za-z0-9_-]+\.css)";

// One tag of an HTML document: <name a="b" c> or </name>, and the text that follows it up to the
// next tag.
struct Tag {
  std::string name;
  bool closing = false;
  std::map<std::string, std::string> attributes;
  std::string textAfter;
};

// Enough of HTML for a page document: tags with quoted, unquoted or bare attributes, and text.
// <!doctype html> comes back as a tag named "!doctype".
std::vector<Tag> tagsOf(std::string_view html) {
  std::vector<Tag> tags;
  size_t at = html.find('<');
  while (at != std::string_view::npos) {
    Tag tag;
    size_t i = at + 1;
    if (i < html.size() && html[i] == '/') {
      tag.closing = true;
      ++i;
    }
    auto isNameChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '!';
    };
    auto skipSpace = [&] {
      while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
    };
    while (i < html.size() && isNameChar(html[i])) tag.name += static_cast<char>(std::tolower(html[i++]));
    for (skipSpace(); i < html.size() && html[i] != '>' && html[i] != '/'; skipSpace()) {
      std::string name;
      while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' &&
             html[i] != '>' && html[i] != '/') {
        name += static_cast<char>(std::tolower(html[i++]));
      }
      if (name.empty()) break;
      std::string value;
      skipSpace();
      if (i < html.size() && html[i] == '=') {
        ++i;
        skipSpace();
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          const char quote = html[i++];
          while (i < html.size() && html[i] != quote) value += html[i++];
          ++i;
        } else {
          while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') {
            value += html[i++];
          }
        }
      }
      tag.attributes[name] = value;
    }
    const size_t end = html.find('>', i);
    if (end == std::string_view::npos) break;
    at = html.find('<', end);
    tag.textAfter = std::string(html.substr(end + 1, at == std::string_view::npos ? at : at - end - 1));
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

using Attributes = std::map<std::string, std::string>;

std::string describe(const Attributes& attributes) {
  std::string text;
  for (const auto& [name, value] : attributes) text += " " + name + "=\"" + value + "\"";
  return text;
}

boost::json::value parsedJson(std::string_view text, std::string_view what) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  EXPECT_FALSE(error) << what << ": " << error.message();
  return value;
}

std::uint32_t bigEndian32(std::string_view data, size_t at) {
  std::uint32_t value = 0;
  for (size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(data.at(at + k));
  return value;
}

std::uint32_t littleEndian(std::string_view data, size_t at, size_t bytes) {
  std::uint32_t value = 0;
  for (size_t k = bytes; k-- > 0;) value = value << 8 | static_cast<unsigned char>(data.at(at + k));
  return value;
}

constexpr std::string_view pngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

TEST(DashboardFiles, TableHoldsExactlyTheFilesOfWebBuildByteForByte) {
  const auto files = embeddedFiles();
  ASSERT_FALSE(files.empty()) << "nothing embedded: build the dashboard (QUARNO_WEB=ON) first";
  std::set<std::string> embedded;
  for (size_t k = 0; k < files.size(); ++k) {
    EXPECT_TRUE(files[k].path.starts_with(buildDir)) << files[k].path;
    if (k > 0) {
      EXPECT_LT(files[k - 1].path, files[k].path) << "table not sorted or not unique";
    }
    embedded.emplace(files[k].path);
  }

  const std::filesystem::path root = QUARNO_SOURCE_DIR;
  std::set<std::string> onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / buildDir)) {
    if (entry.is_regular_file()) onDisk.insert(entry.path().lexically_relative(root).generic_string());
  }
  EXPECT_EQ(embedded, onDisk);

  for (const auto& file : files) {
    std::ifstream in(root / file.path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(bytes.str() == file.data) << file.path << " differs from the file on disk";
  }
}

TEST(DashboardFiles, EveryPageFileIsEmbedded) {
  for (const char* path :
       {"index.html", "site.webmanifest", "browserconfig.xml", "robots.txt", "favicon.ico",
        "favicon-16x16.png", "favicon-32x32.png", "apple-touch-icon.png", "android-chrome-192x192.png",
        "android-chrome-512x512.png", "mstile-150x150.png", "asset-manifest.json"}) {
    EXPECT_TRUE(pageFile(path)) << path;
  }
  // One script and one stylesheet, each with its source map; the script with its licence notice.
  const auto script = onlyMatch(scriptPattern);
  const auto stylesheet = onlyMatch(stylesheetPattern);
  for (const auto& path : {script + ".map", stylesheet + ".map", script + ".LICENSE.txt"}) {
    EXPECT_TRUE(pageFile(path)) << path;
  }
}

TEST(DashboardFiles, PageDocumentHasTheHeadElementsInOrder) {
  const auto html = pageFile("index.html");
  ASSERT_TRUE(html);
  const auto tags = tagsOf(*html);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.front().name, "!doctype");

  auto find = [&](std::string_view name, bool closing, size_t from) {
    return std::find_if(tags.begin() + static_cast<long>(from), tags.end(),
                        [&](const Tag& tag) { return tag.name == name && tag.closing == closing; }) -
           tags.begin();
  };
  const size_t htmlAt = find("html", false, 0);
  ASSERT_LT(htmlAt, tags.size());
  EXPECT_EQ(tags[htmlAt].attributes, (Attributes{{"lang", "en"}}));

  const size_t headAt = find("head", false, 0);
  const size_t headEnd = find("head", true, headAt);
  ASSERT_LT(headEnd, tags.size());
  std::vector<Tag> head;
  for (size_t k = headAt + 1; k < headEnd; ++k) {
    if (!tags[k].closing) head.push_back(tags[k]);
  }

  struct Expected {
    const char* name;
    Attributes attributes;
  };
  const std::vector<Expected> expected = {
      {"meta", {{"charset", "utf-8"}}},
      {"link", {{"rel", "apple-touch-icon"}, {"sizes", "180x180"}, {"href", "/apple-touch-icon.png"}}},
      {"link", {{"rel", "icon"}, {"type", "image/png"}, {"sizes", "32x32"}, {"href", "/favicon-32x32.png"}}},
      {"link", {{"rel", "icon"}, {"type", "image/png"}, {"sizes", "16x16"}, {"href", "/favicon-16x16.png"}}},
      {"link", {{"rel", "manifest"}, {"href", "/site.webmanifest"}}},
      {"meta", {{"name", "msapplication-TileColor"}, {"content", "#da532c"}}},
      {"meta", {{"name", "theme-color"}, {"content", "#ffffff"}}},
      {"meta", {{"name", "viewport"}, {"content", "width=device-width,initial-scale=1"}}},
      {"title", {}},
  };
  ASSERT_EQ(head.size(), expected.size() + 2) << "the head holds the entries, the script and the stylesheet";
  for (size_t k = 0; k < expected.size(); ++k) {
    auto attributes = head[k].attributes;
    if (attributes.contains("charset")) {
      std::ranges::transform(attributes["charset"], attributes["charset"].begin(), ::tolower);
    }
    EXPECT_EQ(head[k].name, expected[k].name) << "head element " << k;
    EXPECT_EQ(attributes, expected[k].attributes)
        << "head element " << k << " <" << head[k].name << describe(head[k].attributes) << ">";
  }
  EXPECT_EQ(head[8].textAfter, "QUARNO");

  // The script runs after the document is parsed: a module script, or a classic one with defer.
  const Tag& script = head[9];
  EXPECT_EQ(script.name, "script");
  auto scriptAttributes = script.attributes;
  const std::string src = scriptAttributes["src"];
  scriptAttributes.erase("src");
  const std::vector<Attributes> deferred = {{{"type", "module"}}, {{"defer", ""}}, {{"defer", "defer"}}};
  EXPECT_NE(std::ranges::find(deferred, scriptAttributes), deferred.end())
      << "<script" << describe(script.attributes) << ">";
  EXPECT_TRUE(src.starts_with("/") && pageFile(src.substr(1)) &&
              std::regex_match(src.substr(1), std::regex(scriptPattern)))
      << src;
  EXPECT_EQ(trimmed(script.textAfter), "");

  const Tag& stylesheet = head[10];
  EXPECT_EQ(stylesheet.name, "link");
  auto styleAttributes = stylesheet.attributes;
  const std::string href = styleAttributes["href"];
  styleAttributes.erase("href");
  EXPECT_EQ(styleAttributes, (Attributes{{"rel", "stylesheet"}}))
      << "<link" << describe(stylesheet.attributes) << ">";
  EXPECT_TRUE(href.starts_with("/") && pageFile(href.substr(1)) &&
              std::regex_match(href.substr(1), std::regex(stylesheetPattern)))
      << href;
}

TEST(DashboardFiles, PageBodyHoldsTheNoScriptNoticeAndTheEmptyRoot) {
  const auto html = pageFile("index.html");
  ASSERT_TRUE(html);
  const auto tags = tagsOf(*html);
  auto body = std::find_if(tags.begin(), tags.end(), [](const Tag& tag) { return tag.name == "body"; });
  ASSERT_NE(body, tags.end());
  std::vector<std::string> shape;
  for (auto tag = body + 1; tag != tags.end() && !(tag->name == "body" && tag->closing); ++tag) {
    shape.push_back((tag->closing ? "/" : "") + tag->name + describe(tag->attributes) + " [" +
                    trimmed(tag->textAfter) + "]");
  }
  const std::vector<std::string> expected = {
      "noscript [You need to enable JavaScript to run this app.]",
      "/noscript []",
      "div id=\"root\" []",
      "/div []",
  };
  EXPECT_EQ(shape, expected);
}

TEST(DashboardFiles, SourceMapsBelongToTheirFiles) {
  struct Case {
    std::string file;
    std::string reference;  // how the file names its map
  };
  const auto script = onlyMatch(scriptPattern);
  const auto stylesheet = onlyMatch(stylesheetPattern);
  const auto name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  for (const auto& [file, reference] :
       {Case{script, "//# sourceMappingURL=" + name(script) + ".map"},
        Case{stylesheet, "/*# sourceMappingURL=" + name(stylesheet) + ".map */"}}) {
    const auto data = pageFile(file);
    ASSERT_TRUE(data);
    EXPECT_EQ(trimmed(data->substr(data->rfind('\n', data->size() - 2) + 1)), reference) << file;

    const auto map = pageFile(file + ".map");
    ASSERT_TRUE(map) << file;
    const auto json = parsedJson(*map, file + ".map");
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.at("version"), 3);
    EXPECT_EQ(json.at("file"), boost::json::value(name(file)));
    ASSERT_TRUE(json.at("sources").is_array());
    EXPECT_FALSE(json.at("sources").as_array().empty()) << file;
    EXPECT_FALSE(json.at("mappings").as_string().empty()) << file;
  }
}

TEST(DashboardFiles, LicenceNoticeAndFileListCoverTheBuild) {
  const auto script = onlyMatch(scriptPattern);
  const auto notice = pageFile(script + ".LICENSE.txt");
  ASSERT_TRUE(notice);
  for (const char* library : {"\nreact 18.2.", "\nreact-dom 18.2.", "\naxios 0.27.", "\nscheduler "}) {
    EXPECT_NE(notice->find(library), std::string_view::npos) << library;
  }
  EXPECT_NE(notice->find("Permission is hereby granted"), std::string_view::npos);

  const auto manifest = pageFile("asset-manifest.json");
  ASSERT_TRUE(manifest);
  const auto json = parsedJson(*manifest, "asset-manifest.json");
  ASSERT_TRUE(json.is_object());
  std::set<std::string> listed;
  for (const auto& [key, path] : json.at("files").as_object()) {
    const std::string text(path.as_string());
    EXPECT_TRUE(text.starts_with("/") && pageFile(text.substr(1))) << key << ": " << text;
    listed.insert(text.substr(1));
  }
  const auto stylesheet = onlyMatch(stylesheetPattern);
  for (const auto& path :
       {std::string("index.html"), script, script + ".map", stylesheet, stylesheet + ".map"}) {
    EXPECT_TRUE(listed.contains(path)) << path;
  }
  std::vector<std::string> entrypoints;
  for (const auto& path : json.at("entrypoints").as_array()) entrypoints.emplace_back(path.as_string());
  EXPECT_EQ(entrypoints, (std::vector<std::string>{stylesheet, script}));
}

TEST(DashboardFiles, StylesheetCarriesTheStockThemesAndTheHslColourVariables) {
  const auto css = pageFile(onlyMatch(stylesheetPattern));
  ASSERT_TRUE(css);
  const std::string text(*css);
  // Light by default, dark while the system prefers a dark colour scheme, both selectable.
  for (const char* pattern :
       {R"((^|\})\s*:root\s*\{[^}]*color-scheme:\s*light)",
        R"(@media\s*\(prefers-color-scheme:\s*dark\)\s*\{\s*:root\s*\{[^}]*color-scheme:\s*dark)",
        R"(\[data-theme=light\]\s*\{)", R"(\[data-theme=dark\]\s*\{)",
        // The page's dot pattern writes these into hsl(): "H S% L%" components.
        R"(--bc:\s*\d+(\.\d+)? \d+(\.\d+)?% \d+(\.\d+)?%)",
        R"(--b2:\s*\d+(\.\d+)? \d+(\.\d+)?% \d+(\.\d+)?%)",
        // Layout classes of the page frame, kept by the content globs.
        R"(\.bg-base-200\{)", R"(\.h-screen\{)", R"(\.divider\{)", R"(\.overflow-y-auto\{)"}) {
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern;
  }
}

TEST(DashboardFiles, WebManifestNamesTheAndroidIcons) {
  const auto manifest = pageFile("site.webmanifest");
  ASSERT_TRUE(manifest);
  const auto expected = boost::json::parse(R"({
    "name": "", "short_name": "",
    "icons": [{"src": "/android-chrome-192x192.png", "sizes": "192x192", "type": "image/png"},
              {"src": "/android-chrome-512x512.png", "sizes": "512x512", "type": "image/png"}],
    "theme_color": "#ffffff", "background_color": "#ffffff", "display": "standalone"})");
  EXPECT_EQ(parsedJson(*manifest, "site.webmanifest"), expected);
}

TEST(DashboardFiles, BrowserConfigSetsTheTileColourAndImage) {
  const auto config = pageFile("browserconfig.xml");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
  // Nested in this order: browserconfig > msapplication > tile > (image, colour).
  const std::regex shape(
      R"(<browserconfig>\s*<msapplication>\s*<tile>\s*<square150x150logo src="/mstile-150x150.png"\s*/>\s*)"
      R"(<TileColor>#da532c</TileColor>\s*</tile>\s*</msapplication>\s*</browserconfig>\s*$)");
  EXPECT_TRUE(std::regex_search(std::string(*config), shape)) << *config;
}

TEST(DashboardFiles, RobotsTxtAllowsEverything) {
  const auto robots = pageFile("robots.txt");
  ASSERT_TRUE(robots);
  std::vector<std::string> rules;
  std::istringstream lines{std::string(*robots)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && !line.starts_with("#")) rules.push_back(line);
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"User-agent: *", "Disallow:"}));
}

TEST(DashboardFiles, PngIconsHaveTheirSizesAndAnAlphaChannel) {
  struct Case {
    const char* path;
    std::uint32_t size;
  };
  for (auto [path, size] : {Case{"favicon-16x16.png", 16},
                            {"favicon-32x32.png", 32},
                            {"apple-touch-icon.png", 180},
                            {"android-chrome-192x192.png", 192},
                            {"android-chrome-512x512.png", 512},
                            {"mstile-150x150.png", 150}}) {
    const auto png = pageFile(path);
    ASSERT_TRUE(png) << path;
    ASSERT_GT(png->size(), 33u) << path;
    EXPECT_EQ(png->substr(0, 8), pngSignature) << path;
    EXPECT_EQ(png->substr(12, 4), "IHDR") << path;
    EXPECT_EQ(bigEndian32(*png, 16), size) << path;
    EXPECT_EQ(bigEndian32(*png, 20), size) << path;
    EXPECT_EQ(static_cast<unsigned char>((*png)[25]) & 4, 4) << path << ": colour type without alpha";
  }
}

TEST(DashboardFiles, FaviconHolds16And32And48PixelImagesIn32BitColour) {
  const auto ico = pageFile("favicon.ico");
  ASSERT_TRUE(ico);
  ASSERT_GE(ico->size(), 6u);
  EXPECT_EQ(littleEndian(*ico, 0, 2), 0u);
  EXPECT_EQ(littleEndian(*ico, 2, 2), 1u) << "not an icon";
  const auto count = littleEndian(*ico, 4, 2);
  ASSERT_GE(ico->size(), 6 + 16 * count);

  std::set<std::uint32_t> sizes;
  for (std::uint32_t k = 0; k < count; ++k) {
    const size_t entry = 6 + 16 * k;
    const std::uint32_t width = littleEndian(*ico, entry, 1);
    const std::uint32_t height = littleEndian(*ico, entry + 1, 1);
    const std::uint32_t bits = littleEndian(*ico, entry + 6, 2);
    const std::uint32_t length = littleEndian(*ico, entry + 8, 4);
    const std::uint32_t offset = littleEndian(*ico, entry + 12, 4);
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    EXPECT_EQ(width, height);
    EXPECT_EQ(bits, 32u);
    ASSERT_LE(std::uint64_t{offset} + length, ico->size());
    sizes.insert(width);

    const auto image = ico->substr(offset, length);
    if (image.starts_with(pngSignature)) {
      EXPECT_EQ(bigEndian32(image, 16), width);
      continue;
    }
    // A bitmap: its header, then bottom-up BGRA rows and the AND mask. The drawing is black on a
    // transparent background: corners transparent, some pixels opaque black.
    ASSERT_GE(image.size(), 40u + 4 * width * width);
    EXPECT_EQ(littleEndian(image, 0, 4), 40u);
    EXPECT_EQ(littleEndian(image, 4, 4), width);
    EXPECT_EQ(littleEndian(image, 8, 4), 2 * width);
    EXPECT_EQ(littleEndian(image, 14, 2), 32u);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      return littleEndian(image, 40 + 4 * (y * width + x), 4);
    };
    for (auto [x, y] : {std::pair{0u, 0u}, {width - 1, 0u}, {0u, width - 1}, {width - 1, width - 1}}) {
      EXPECT_EQ(pixel(x, y) >> 24, 0u) << "corner " << x << "," << y;
    }
    bool opaqueBlack = false;
    for (std::uint32_t y = 0; y < width; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) opaqueBlack = opaqueBlack || pixel(x, y) == 0xff000000u;
    }
    EXPECT_TRUE(opaqueBlack);
  }
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 32, 48}));
}
