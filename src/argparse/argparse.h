#pragma once
// A small command-line parser: flags with a short and a long name, letter groups ("-wv"),
// the "=" form ("--web=1"), one free word as a positional, and a fixed usage text.

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace quarno::argparse {

struct Options {
  std::string Help;  // the argument's line in the usage text
};

class Parser {
 public:
  // A parser with the help option ("-h", "--help") already added.
  static Parser NewParser(std::string name, std::string description);

  // Adds a flag and returns its result cell (false unless given). A bad name ends the
  // program with "unable to add Flag: <reason>".
  bool& Flag(std::string shortName, std::string longName, Options options);

  // Adds a text positional and returns its result cell (empty unless given). A bad name ends
  // the program with "unable to add String: <reason>".
  std::string& StringPositional(std::string name, Options options);

  // Reads the whole argument list, the program's path first. Returns the failure's text, or
  // nothing. The help option prints the help text and ends the process with status 0.
  std::optional<std::string> Parse(const std::vector<std::string>& args);

  // The usage text, with `message` on its first line when given.
  std::string Usage(const std::optional<std::string>& message) const;
  std::string Help(const std::optional<std::string>& message) const { return Usage(message); }

 private:
  enum class Kind { help, flag, positional };
  struct Argument {
    std::string shortName;
    std::string longName;
    std::string help;
    Kind kind;
    bool parsed = false;
    bool eqChar = false;
    bool flagResult = false;
    std::string textResult;
  };

  Parser(std::string name, std::string description);
  Argument& add(Argument argument, const char* what);

  std::string name_;
  std::string description_;
  std::deque<Argument> arguments_;  // a deque keeps the result cells where they are
  bool exitOnHelp_ = true;
};

}  // namespace quarno::argparse
