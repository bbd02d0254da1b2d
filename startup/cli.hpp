#pragma once
// The command-line parser both programs use. It follows the common GNU-style rules (long options
// with "--name value" or "--name=value", unique prefixes accepted) and lays its help out with the
// option names alone, help texts from column 36 at most, as wide as the terminal.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

// Checks an option's value; returns an error text, or nothing when the value is good.
using Validator = std::function<std::optional<std::string>(const std::string& value)>;

// Accepts a whole number from 1 to 65535.
std::optional<std::string> port_value(const std::string& value);

struct ParsedArgs {
  std::map<std::string, std::string> values;  // option destination -> value (defaults included)
  std::map<std::string, bool> flags;          // flag destination -> set
  std::optional<std::string> command;          // the sub-command slot's choice

  bool flag(const std::string& dest) const;
  const std::string& value(const std::string& dest) const;
};

struct ParseResult {
  enum class Outcome { parsed, help, version, rejected, invalid };
  Outcome outcome = Outcome::parsed;
  ParsedArgs args;
  std::string message;  // the error text for rejected and invalid
};

class ArgumentParser {
 public:
  // Declares "-h, --help" first, as the help lists it.
  ArgumentParser(std::string prog, std::string description);

  void add_flag(std::vector<std::string> names, std::string help);
  void add_option(std::vector<std::string> names, std::string help, std::string default_value,
                  Validator validator = {});
  // "--version": prints `version_text` and ends with status 0.
  void add_version(std::string version_text);
  // An optional sub-command position; any positional argument outside `choices` is rejected.
  void add_subcommand_slot(std::string dest, std::vector<std::string> choices = {});

  ParseResult parse(const std::vector<std::string>& args) const;

  std::string format_usage(int width) const;  // "usage: ..." with a final newline
  std::string format_help(int width) const;
  const std::string& prog() const { return prog_; }
  const std::string& version_text() const { return version_text_; }

 private:
  enum class Kind { help, version, flag, value };
  struct Option {
    std::vector<std::string> names;
    std::string help;
    Kind kind;
    std::string dest;
    std::string default_value;
    Validator validator;
  };
  struct Slot {
    std::string dest;
    std::vector<std::string> choices;
  };

  const Option* find(const std::string& name, std::string& error) const;
  std::string invocation(const Option& o) const;
  std::string slot_placeholder() const;

  std::string prog_;
  std::string description_;
  std::string version_text_;
  std::vector<Option> options_;
  std::optional<Slot> slot_;
};

// The terminal's width as the help uses it: $COLUMNS, else the terminal of standard output,
// else 80; minus the 2 columns of margin.
int help_width();

// Parses argv (without argv[0]) and ends the program on the outcomes that end it: help and
// version (status 0, standard output), a rejected argument (usage and error on standard error,
// status 2), any other failure (error on standard error, the help on standard output, status 1).
ParsedArgs parse_and_process_input_arguments(const ArgumentParser& parser, int argc, char** argv);

}  // namespace korvane::cli
