#include "argparse/argparse.h"

// Placeholder until the parser lands.
namespace quarno::argparse {

Parser::Parser(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

Parser Parser::NewParser(std::string name, std::string description) {
  Parser parser(std::move(name), std::move(description));
  parser.add(Argument{"h", "help", "Print help information", Kind::help, false, false, false, ""}, "Flag");
  return parser;
}

Parser::Argument& Parser::add(Argument argument, const char*) {
  arguments_.push_back(std::move(argument));
  return arguments_.back();
}

bool& Parser::Flag(std::string shortName, std::string longName, Options options) {
  return add(Argument{std::move(shortName), std::move(longName), std::move(options.Help), Kind::flag, false, false, false, ""}, "Flag").flagResult;
}

std::string& Parser::StringPositional(std::string name, Options options) {
  return add(Argument{"", std::move(name), std::move(options.Help), Kind::positional, false, false, false, ""}, "String").textResult;
}

std::optional<std::string> Parser::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (auto& argument : arguments_) {
      if (argument.kind == Kind::positional && argument.textResult.empty()) argument.textResult = args[i];
      if (argument.kind == Kind::flag && args[i] == "--" + argument.longName) argument.flagResult = true;
    }
  }
  return std::nullopt;
}

std::string Parser::Usage(const std::optional<std::string>& message) const {
  return message ? *message + "\n" : "";
}

}  // namespace quarno::argparse
