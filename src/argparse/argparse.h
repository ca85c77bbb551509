#pragma once
// A small command-line parser: flags with a short and a long name, letter groups ("-wv"),
// the "=" form ("--web=1"), options with a value ("--mqtt URL"), one free word as a positional,
// and a fixed usage text.

#include <cstddef>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarno::argparse {

struct Options {
  std::string Help;  // the argument's line in the usage text
};

class Parser {
 public:
  // A parser with the help option ("-h", "--help") already added.
  static Parser NewParser(std::string name, std::string description);

  // The result cells handed out point into the parser, so it is moved, never copied.
  Parser(Parser&&) = default;
  Parser& operator=(Parser&&) = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Adds a flag and returns its result cell (false unless given). A bad name ends the
  // program with "unable to add Flag: <reason>" and status 1.
  bool& Flag(std::string shortName, std::string longName, Options options);

  // Adds an option with a value, given as "--<long> <value>" or "--<long>=<value>", and
  // returns its result cell (empty unless given). A bad name ends the program with
  // "unable to add String: <reason>" and status 1.
  std::string& String(std::string longName, Options options);

  // Adds a text positional and returns its result cell (empty unless given). A bad name ends
  // the program with "unable to add String: <reason>" and status 1.
  std::string& StringPositional(std::string name, Options options);

  // Reads the whole argument list, the program's path first (never parsed). Returns the
  // failure's text, or nothing. The help option writes Help and one more line feed to the
  // help output and ends the process with status 0.
  //   {"quarno", "/dev/ttyUSB0", "-wv"} => port "/dev/ttyUSB0", web and verbose set
  //   {"quarno", "p", "-web"}           => "unknown arguments -eb"
  //   {"quarno", "-v", "--verbose"}     => "[-v|--verbose] can only be present once"
  std::optional<std::string> Parse(const std::vector<std::string>& args);

  // The usage text, with `message` on its first line when given.
  std::string Usage(const std::optional<std::string>& message) const;
  std::string Help(const std::optional<std::string>& message) const { return Usage(message); }

  // Where the help text goes (standard output unless set) and whether the process ends after
  // it (it does unless set). When it doesn't, Parse stops there and returns no failure.
  void setHelpOutput(std::ostream& out) { helpOut_ = &out; }
  void setExitOnHelp(bool exit) { exitOnHelp_ = exit; }

 private:
  enum class Kind { help, flag, text, positional };
  struct Argument {
    std::string shortName{};
    std::string longName{};
    std::string help{};
    Kind kind = Kind::flag;
    bool parsed = false;
    bool eqChar = false;
    bool flagResult = false;
    std::string textResult{};
  };

  Parser(std::string name, std::string description);
  static std::string displayName(const Argument& argument);
  Argument& add(Argument argument, std::string_view what);
  std::optional<std::string> checkNames(const Argument& argument) const;
  // Matches one word against an option; the failure's text, or nothing. Sets `helpShown`
  // when the help option was taken and the process goes on.
  std::optional<std::string> matchWord(Argument& option, std::string& word, bool& helpShown);
  // Matches one word against an option with a value, which is the rest of the word after
  // "--<long>=" or the next word (`next`: null at the end). The failure's text, or nothing.
  std::optional<std::string> matchText(Argument& option, std::string& word, std::string* next);
  std::optional<std::string> take(Argument& option, std::size_t count, bool& helpShown);

  std::string name_;
  std::string description_;
  std::deque<Argument> arguments_;  // a deque keeps the result cells where they are
  bool exitOnHelp_ = true;
  std::ostream* helpOut_;
};

// The line-wrapping step of the usage text: appends one blank and `piece` to the last line of
// `text`, unless that line would reach `width` characters. Then, when `split` is allowed and
// more than a tenth of the width is left on the line, the piece's blank-separated words go in
// one by one (without splitting); otherwise a line feed and `indent` blanks come first.
//   ("usage: quarno", "[-h|--help]", 13, true)  => "usage: quarno [-h|--help]"
//   (a 66-character line, "[-v|--verbose]", 13, true)
//                                               => line + "\n" + 13 blanks + " [-v|--verbose]"
std::string addToLastLine(std::string text, std::string_view piece, std::size_t indent, bool split,
                          std::size_t width = 80);

}  // namespace quarno::argparse
