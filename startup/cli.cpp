#include "startup/cli.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "startup/program_log.hpp"

namespace korvane::cli {
namespace {

constexpr int MAX_HELP_POSITION = 36;

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Greedy word wrap; a word longer than the width stands alone on its line.
std::vector<std::string> wrap(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string line;
  for (auto& w : split_words(text)) {
    if (!line.empty() && static_cast<int>(line.size() + 1 + w.size()) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string upper_dest(const std::string& dest) {
  std::string s = dest;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool looks_like_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digit = false, dot = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digit = true;
    else if (s[i] == '.' && !dot) dot = true;
    else return false;
  }
  return digit;
}

bool is_option_token(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s);
}

std::string dest_of(const std::vector<std::string>& names) {
  const std::string* chosen = &names.front();
  for (auto& n : names)
    if (n.rfind("--", 0) == 0) {
      chosen = &n;
      break;
    }
  std::string d = chosen->substr(chosen->find_first_not_of('-'));
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

}  // namespace

std::optional<std::string> port_value(const std::string& value) {
  int port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty())
    return "'" + value + "' is not a whole number";
  if (port < 1 || port > 65535) return "port " + value + " is outside 1 to 65535";
  return std::nullopt;
}

bool ParsedArgs::flag(const std::string& dest) const {
  auto it = flags.find(dest);
  return it != flags.end() && it->second;
}

const std::string& ParsedArgs::value(const std::string& dest) const {
  static const std::string empty;
  auto it = values.find(dest);
  return it == values.end() ? empty : it->second;
}

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  options_.push_back({{"-h", "--help"}, "show this help message and exit", Kind::help, "help", {}, {}});
}

void ArgumentParser::add_flag(std::vector<std::string> names, std::string help) {
  auto dest = dest_of(names);
  options_.push_back({std::move(names), std::move(help), Kind::flag, std::move(dest), {}, {}});
}

void ArgumentParser::add_option(std::vector<std::string> names, std::string help, std::string default_value,
                                Validator validator) {
  auto dest = dest_of(names);
  options_.push_back({std::move(names), std::move(help), Kind::value, std::move(dest), std::move(default_value),
                      std::move(validator)});
}

void ArgumentParser::add_version(std::string version_text) {
  version_text_ = std::move(version_text);
  options_.push_back({{"--version"}, "show program's version number and exit", Kind::version, "version", {}, {}});
}

void ArgumentParser::add_subcommand_slot(std::string dest, std::vector<std::string> choices) {
  slot_ = Slot{std::move(dest), std::move(choices)};
}

std::string ArgumentParser::slot_placeholder() const {
  std::string s = "{";
  for (size_t i = 0; i < slot_->choices.size(); ++i) s += (i ? "," : "") + slot_->choices[i];
  return s + "}";
}

std::string ArgumentParser::invocation(const Option& o) const {
  std::string s;
  for (size_t i = 0; i < o.names.size(); ++i) s += (i ? ", " : "") + o.names[i];
  return s;
}

const ArgumentParser::Option* ArgumentParser::find(const std::string& name, std::string& error) const {
  for (auto& o : options_)
    if (std::find(o.names.begin(), o.names.end(), name) != o.names.end()) return &o;
  if (name.rfind("--", 0) != 0) return nullptr;
  std::vector<std::pair<const Option*, std::string>> matches;
  for (auto& o : options_)
    for (auto& n : o.names)
      if (n.rfind("--", 0) == 0 && n.rfind(name, 0) == 0) matches.emplace_back(&o, n);
  if (matches.size() == 1) return matches.front().first;
  if (matches.size() > 1) {
    error = "ambiguous option: " + name + " could match ";
    for (size_t i = 0; i < matches.size(); ++i) error += (i ? ", " : "") + matches[i].second;
  }
  return nullptr;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args) const {
  ParseResult r;
  for (auto& o : options_) {
    if (o.kind == Kind::value) r.args.values[o.dest] = o.default_value;
    if (o.kind == Kind::flag) r.args.flags[o.dest] = false;
  }
  auto reject = [&](std::string message) {
    r.outcome = ParseResult::Outcome::rejected;
    r.message = std::move(message);
    return r;
  };

  std::vector<std::string> extras;
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (!only_positionals && token == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || !is_option_token(token)) {
      if (slot_ && !r.args.command) {
        if (std::find(slot_->choices.begin(), slot_->choices.end(), token) == slot_->choices.end()) {
          std::string choices;
          for (size_t c = 0; c < slot_->choices.size(); ++c) choices += (c ? ", " : "") + ("'" + slot_->choices[c] + "'");
          return reject("argument " + slot_->dest + ": invalid choice: '" + token + "' (choose from " + choices + ")");
        }
        r.args.command = token;
      } else {
        extras.push_back(token);
      }
      continue;
    }
    std::string name = token;
    std::optional<std::string> explicit_value;
    if (auto eq = token.find('='); eq != std::string::npos && token.rfind("--", 0) == 0) {
      name = token.substr(0, eq);
      explicit_value = token.substr(eq + 1);
    }
    std::string error;
    const Option* o = find(name, error);
    if (!error.empty()) return reject(error);
    if (!o) {
      extras.push_back(token);
      continue;
    }
    std::string shown;
    for (size_t n = 0; n < o->names.size(); ++n) shown += (n ? "/" : "") + o->names[n];
    if (o->kind != Kind::value && explicit_value)
      return reject("argument " + shown + ": ignored explicit argument '" + *explicit_value + "'");
    switch (o->kind) {
      case Kind::help:
        r.outcome = ParseResult::Outcome::help;
        return r;
      case Kind::version:
        r.outcome = ParseResult::Outcome::version;
        return r;
      case Kind::flag:
        r.args.flags[o->dest] = true;
        break;
      case Kind::value: {
        std::string value;
        if (explicit_value) {
          value = *explicit_value;
        } else if (i + 1 < args.size() && (only_positionals || !is_option_token(args[i + 1])) && args[i + 1] != "--") {
          value = args[++i];
        } else {
          return reject("argument " + shown + ": expected one argument");
        }
        r.args.values[o->dest] = value;
        break;
      }
    }
  }
  if (!extras.empty()) {
    std::string m = "unrecognized arguments:";
    for (auto& e : extras) m += " " + e;
    return reject(m);
  }
  for (auto& o : options_) {
    if (o.kind != Kind::value || !o.validator) continue;
    if (auto problem = o.validator(r.args.values[o.dest])) {
      r.outcome = ParseResult::Outcome::invalid;
      r.message = "argument " + o.names.back() + ": " + *problem;
      return r;
    }
  }
  return r;
}

std::string ArgumentParser::format_usage(int width) const {
  std::vector<std::string> opt_parts, pos_parts;
  for (auto& o : options_) {
    std::string part = o.names.front();
    if (o.kind == Kind::value) part += " " + upper_dest(o.dest);
    opt_parts.push_back("[" + part + "]");
  }
  if (slot_) pos_parts.push_back(slot_placeholder() + " ...");

  const std::string prefix = "usage: ";
  std::string one_line = prefix + prog_;
  for (auto& p : opt_parts) one_line += " " + p;
  for (auto& p : pos_parts) one_line += " " + p;
  if (static_cast<int>(one_line.size()) <= width) return one_line + "\n";

  // Too wide: options wrap under the first one, positionals start their own line.
  std::string indent(prefix.size() + prog_.size() + 1, ' ');
  auto lines_of = [&](const std::vector<std::string>& parts, std::string first) {
    std::vector<std::string> lines;
    std::string line = std::move(first);
    bool line_has_part = false;
    for (auto& p : parts) {
      if (line_has_part && static_cast<int>(line.size() + 1 + p.size()) > width) {
        lines.push_back(line);
        line = indent.substr(0, indent.size() - 1);
        line_has_part = false;
      }
      line += " " + p;
      line_has_part = true;
    }
    if (line_has_part) lines.push_back(line);
    return lines;
  };
  auto lines = lines_of(opt_parts, prefix + prog_);
  auto pos = lines_of(pos_parts, indent.substr(0, indent.size() - 1));
  lines.insert(lines.end(), pos.begin(), pos.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string ArgumentParser::format_help(int width) const {
  const int indent = 2;
  int max_help_position = std::min(MAX_HELP_POSITION, std::max(width - 20, indent * 2));
  size_t longest = 0;
  for (auto& o : options_) longest = std::max(longest, invocation(o).size());
  if (slot_) longest = std::max(longest, slot_placeholder().size());
  int help_position = std::min(static_cast<int>(longest) + indent + 2, max_help_position);
  int help_width = std::max(width - help_position, 11);
  int action_width = help_position - indent - 2;

  auto entry = [&](const std::string& inv, const std::string& help) {
    std::string out(indent, ' ');
    auto lines = wrap(help, help_width);
    if (lines.empty()) return out + inv + "\n";
    if (static_cast<int>(inv.size()) <= action_width) {
      out += inv + std::string(action_width - inv.size() + 2, ' ') + lines.front() + "\n";
    } else {
      out += inv + "\n" + std::string(help_position, ' ') + lines.front() + "\n";
    }
    for (size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    return out;
  };

  std::string out = format_usage(width);
  if (!description_.empty()) {
    out += "\n";
    for (auto& l : wrap(description_, width)) out += l + "\n";
  }
  if (slot_) out += "\npositional arguments:\n" + entry(slot_placeholder(), "");
  out += "\noptions:\n";
  for (auto& o : options_) out += entry(invocation(o), o.help);
  return out;
}

int help_width() {
  int columns = 0;
  if (const char* env = std::getenv("COLUMNS")) columns = std::atoi(env);
  if (columns <= 0) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
      columns = info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
#endif
  }
  if (columns <= 0) columns = 80;
  return columns - 2;
}

ParsedArgs parse_and_process_input_arguments(const ArgumentParser& parser, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult r;
  try {
    r = parser.parse(args);
  } catch (const std::exception& e) {
    r.outcome = ParseResult::Outcome::invalid;
    r.message = e.what();
  }
  int width = help_width();
  auto finish = [](int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    flush_program_log();
    std::exit(status);
  };
  switch (r.outcome) {
    case ParseResult::Outcome::parsed:
      return r.args;
    case ParseResult::Outcome::help:
      std::fputs(parser.format_help(width).c_str(), stdout);
      finish(0);
      break;
    case ParseResult::Outcome::version:
      std::fputs((parser.version_text() + "\n").c_str(), stdout);
      finish(0);
      break;
    case ParseResult::Outcome::rejected:
      std::fputs(parser.format_usage(width).c_str(), stderr);
      std::fputs((parser.prog() + ": error: " + r.message + "\n").c_str(), stderr);
      finish(2);
      break;
    case ParseResult::Outcome::invalid:
      std::fputs((parser.prog() + ": error: " + r.message + "\n").c_str(), stderr);
      std::fputs(parser.format_help(width).c_str(), stdout);
      finish(1);
      break;
  }
  return r.args;
}

}  // namespace korvane::cli
