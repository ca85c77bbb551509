#include "argparse/argparse.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/log.h"

namespace quarno::argparse {
namespace {

// How a word names an option: not at all, as "--long", or as letters of a "-group".
enum class MatchKind { none, longName, shortName };
struct Match {
  MatchKind kind = MatchKind::none;
  std::size_t count = 0;  // how often the option is named in the word
};

// "--web" names "web"; "--", "---web" and "--we" name nothing (long names are never abbreviated).
bool namesLong(std::string_view word, std::string_view longName) {
  return word.size() >= 3 && word.starts_with("--") && word[2] != '-' && word.substr(2) == longName;
}

// "-wvw" names "w" twice and "v" once; "-", "--w" and "w" name no letter.
std::size_t countShort(std::string_view word, std::string_view shortName) {
  if (shortName.empty() || word.size() < 2 || word[0] != '-' || word[1] == '-') return 0;
  std::size_t count = 0;
  for (auto at = word.find(shortName, 1); at != std::string_view::npos;
       at = word.find(shortName, at + shortName.size())) {
    ++count;
  }
  return count;
}

// "-wv" minus "w" => "-v"; "-w" minus "w" => "" (a lone "-" is used up too).
void removeShort(std::string& word, std::string_view shortName) {
  for (auto at = word.find(shortName, 1); at != std::string::npos; at = word.find(shortName, at)) {
    word.erase(at, shortName.size());
  }
  if (word == "-") word.clear();
}

Match matchName(std::string_view shortName, std::string_view longName, std::string_view word) {
  if (namesLong(word, longName)) return {MatchKind::longName, 1};
  if (auto count = countShort(word, shortName)) return {MatchKind::shortName, count};
  return {};
}

}  // namespace

std::string addToLastLine(std::string text, std::string_view piece, std::size_t indent, bool split,
                          std::size_t width) {
  const auto lineStart = text.rfind('\n');
  const std::size_t lineLength = lineStart == std::string::npos ? text.size() : text.size() - lineStart - 1;
  if (lineLength + 1 + piece.size() >= width) {
    // Only a line with more than a tenth of the width left is worth filling word by word.
    if (split && lineLength < width && width - lineLength > width / 10) {
      for (std::size_t start = 0;;) {
        const auto blank = piece.find(' ', start);
        text = addToLastLine(std::move(text), piece.substr(start, blank - start), indent, false, width);
        if (blank == std::string_view::npos) return text;
        start = blank + 1;
      }
    }
    text.push_back('\n');
    text.append(indent, ' ');
  }
  text.push_back(' ');
  text.append(piece);
  return text;
}

Parser::Parser(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)), helpOut_(&std::cout) {}

Parser Parser::NewParser(std::string name, std::string description) {
  Parser parser(std::move(name), std::move(description));
  parser.add(
      Argument{.shortName = "h", .longName = "help", .help = "Print help information", .kind = Kind::help},
      "Flag");
  return parser;
}

std::optional<std::string> Parser::checkNames(const Argument& argument) const {
  if (argument.longName.empty()) return "long name should be provided";
  if (argument.shortName.size() > 1) return "short name must not exceed 1 character";
  if (!argument.shortName.empty()) {
    for (const auto& other : arguments_) {
      if (other.shortName == argument.shortName)
        return "short name " + argument.shortName + " occurs more than once";
    }
  }
  for (const auto& other : arguments_) {
    if (other.longName == argument.longName)
      return "long name " + argument.longName + " occurs more than once";
  }
  return std::nullopt;
}

Parser::Argument& Parser::add(Argument argument, std::string_view what) {
  // The option table is fixed in the program, so a bad name is a programming error.
  if (auto reason = checkNames(argument)) fatal("unable to add " + std::string(what) + ": " + *reason);
  arguments_.push_back(std::move(argument));
  return arguments_.back();
}

bool& Parser::Flag(std::string shortName, std::string longName, Options options) {
  return add(Argument{.shortName = std::move(shortName),
                      .longName = std::move(longName),
                      .help = std::move(options.Help),
                      .kind = Kind::flag},
             "Flag")
      .flagResult;
}

std::string& Parser::String(std::string longName, Options options) {
  return add(Argument{.longName = std::move(longName), .help = std::move(options.Help), .kind = Kind::text},
             "String")
      .textResult;
}

std::string& Parser::StringPositional(std::string name, Options options) {
  return add(Argument{.longName = std::move(name), .help = std::move(options.Help), .kind = Kind::positional},
             "String")
      .textResult;
}

// "-v|--verbose" for an option, "--mqtt" for one without a short name, "port" for the
// positional.
std::string Parser::displayName(const Argument& argument) {
  if (argument.kind == Kind::positional) return argument.longName;
  if (argument.shortName.empty()) return "--" + argument.longName;
  return "-" + argument.shortName + "|--" + argument.longName;
}

std::optional<std::string> Parser::take(Argument& option, std::size_t count, bool& helpShown) {
  if (option.parsed || count >= 2) return "[" + displayName(option) + "] can only be present once";
  option.parsed = true;
  if (option.kind == Kind::flag) option.flagResult = true;
  if (option.kind == Kind::help) {
    *helpOut_ << Help(std::nullopt) << '\n' << std::flush;
    if (exitOnHelp_) std::exit(0);
    helpShown = true;
  }
  return std::nullopt;
}

std::optional<std::string> Parser::matchWord(Argument& option, std::string& word, bool& helpShown) {
  // "--web=0" names the option before the last "="; the value itself serves no option.
  if (const auto eq = word.rfind('='); eq != std::string::npos) {
    const Match match = matchName(option.shortName, option.longName, std::string_view(word).substr(0, eq));
    if (match.kind != MatchKind::none) {
      if (eq + 1 == word.size()) return "not enough arguments for " + displayName(option);
      option.eqChar = true;
      word.clear();
      return take(option, match.count, helpShown);
    }
  }

  const Match match = matchName(option.shortName, option.longName, word);
  if (match.kind == MatchKind::none) return std::nullopt;
  if (auto failure = take(option, match.count, helpShown)) return failure;
  if (match.kind == MatchKind::longName) {
    word.clear();
  } else {
    removeShort(word, option.shortName);  // the rest of a letter group stays for later options
  }
  return std::nullopt;
}

std::optional<std::string> Parser::matchText(Argument& option, std::string& word, std::string* next) {
  // "--mqtt=URL": the value is everything after the first "=", which may hold more of them.
  const std::string name = "--" + option.longName;
  bool eqForm = word.starts_with(name + "=");
  if (!eqForm && word != name) return std::nullopt;
  std::string value;
  if (eqForm) {
    value = word.substr(name.size() + 1);
  } else if (next != nullptr) {
    // The very next word: one that an earlier option used up is no value.
    value = *next;
  }
  if (value.empty()) return "not enough arguments for " + displayName(option);
  bool helpShown = false;
  if (auto failure = take(option, 1, helpShown)) return failure;
  option.eqChar = eqForm;
  option.textResult = std::move(value);
  word.clear();
  if (!eqForm) next->clear();
  return std::nullopt;
}

std::optional<std::string> Parser::Parse(const std::vector<std::string>& args) {
  // The program's path is never parsed; empty words are never matched, taken or reported.
  std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());

  // First pass: each option in turn, the help option first, over all words.
  for (auto& option : arguments_) {
    if (option.kind == Kind::positional) continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string& word = words[i];
      if (word.empty()) continue;
      if (option.kind == Kind::text) {
        if (auto failure = matchText(option, word, i + 1 < words.size() ? &words[i + 1] : nullptr))
          return failure;
        continue;
      }
      bool helpShown = false;
      if (auto failure = matchWord(option, word, helpShown)) return failure;
      if (helpShown) return std::nullopt;
    }
  }

  // Second pass: a positional takes the first word left, whatever it looks like.
  for (auto& positional : arguments_) {
    if (positional.kind != Kind::positional) continue;
    auto word = std::ranges::find_if(words, [](const std::string& w) { return !w.empty(); });
    if (word == words.end()) break;
    positional.parsed = true;
    positional.textResult = std::move(*word);
    word->clear();
  }

  std::string unknown;
  for (const auto& word : words) {
    if (word.empty()) continue;
    if (!unknown.empty()) unknown += ' ';
    unknown += word;
  }
  if (!unknown.empty()) return "unknown arguments " + unknown;
  return std::nullopt;
}

// usage: quarno [-h|--help] [port "<value>"] [-w|--web] [-c|--cloud]
//               [-v|--verbose] [-l|--log]
//
//               Advanced monitor for QUARNO-1 v1.0
//
// Arguments:
//
//   -h  --help     Print help information
//       <port>     Serial port name
//   ...
std::string Parser::Usage(const std::optional<std::string>& message) const {
  std::string text;
  if (message) text = *message + "\n";

  const std::size_t usageIndent = std::string_view("usage: ").size() + name_.size();
  text += "usage:";
  text = addToLastLine(std::move(text), name_, usageIndent, true);
  for (const auto& argument : arguments_) {
    std::string form = displayName(argument);
    if (argument.kind == Kind::positional || argument.kind == Kind::text) form += " \"<value>\"";
    text = addToLastLine(std::move(text), "[" + form + "]", usageIndent, true);
  }

  text += "\n\n";
  text.append(usageIndent, ' ');
  text = addToLastLine(std::move(text), description_, usageIndent, true);
  text += "\n\n";

  text += "Arguments:\n\n";
  std::size_t longest = 0;
  for (const auto& argument : arguments_) longest = std::max(longest, argument.longName.size());
  const std::size_t helpIndent = longest + 9;
  for (const auto& argument : arguments_) {
    std::string line = "  ";
    line += argument.shortName.empty() ? "    " : "-" + argument.shortName + "  ";
    line += argument.kind == Kind::positional ? "<" + argument.longName + ">" : "--" + argument.longName;
    if (line.size() < helpIndent) line.append(helpIndent - line.size(), ' ');
    text += line;
    if (!argument.help.empty()) text = addToLastLine(std::move(text), argument.help, helpIndent, true);
    text += '\n';
  }
  text += '\n';
  return text;
}

}  // namespace quarno::argparse
