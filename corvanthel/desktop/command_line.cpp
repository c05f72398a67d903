/*
 * Turns the launcher's arguments into a CommandLine, a help request or an error text. The reading
 * is one pass from left to right that writes nothing; parse then acts on its Outcome, writing and
 * throwing SystemExit where needed. Help and an error in an option end the pass at once, while
 * unrecognized arguments are gathered and reported together after it, so a later "--help" wins
 * over an earlier unknown word.
 */
#include "corvanthel/desktop/command_line.hpp"

#include <unistd.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "corvanthel/desktop/report.hpp"
#include "corvanthel/support/file_descriptors.hpp"

namespace corvanthel::desktop {
namespace fs = std::filesystem;

namespace {

struct OptionSpec {
  std::string_view name;
  bool takes_value;
};
// The names carry their dashes because they are compared with the argument as typed. The reading
// takes an option without a value, other than "--help", for "--browser": another such option needs
// a branch of its own there.
constexpr OptionSpec OPTIONS[] = {{"--help", false}, {"--data-dir", true}, {"--browser", false}};

}  // namespace

ArgumentParser::ArgumentParser(std::string program, std::string description)
    : program_(std::move(program)), description_(std::move(description)) {}

std::string ArgumentParser::format_usage() const {
  return "usage: " + program_ + " [-h] [--data-dir DATA_DIR] [--browser]\n";
}

std::string ArgumentParser::format_help() const {
  return format_usage() + "\n" + description_ + "\n\n" +
         "options:\n"
         "  -h, --help           show this help message and exit\n"
         "  --data-dir DATA_DIR  Dossier des données (défaut : dossier utilisateur du système).\n"
         "  --browser            Ouvre le navigateur du système au lieu d'une fenêtre.\n";
}

ArgumentParser::Outcome ArgumentParser::read(const std::vector<std::string>& arguments) const {
  Outcome outcome;
  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // No positional argument is accepted, so plain words, empty texts and a lone "-" are all
    // refused in the end. After "--" even "--browser" lands here.
    if (only_positionals || argument.empty() || argument[0] != '-' || argument == "-") {
      unrecognized.push_back(argument);
      continue;
    }
    if (argument == "--") {
      only_positionals = true;
      continue;
    }
    if (argument == "-h") {
      outcome.help = true;
      return outcome;
    }
    if (argument.rfind("--", 0) != 0) {
      unrecognized.push_back(argument);
      continue;
    }
    // Only the first "=" splits: "--data-dir=a=b" gives the value "a=b". "--data-dir=" attaches an
    // empty value, which is not the same as none.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> attached;
    if (equals != std::string::npos) attached = argument.substr(equals + 1);

    const OptionSpec* match = nullptr;
    std::vector<std::string_view> candidates;
    for (const OptionSpec& option : OPTIONS) {
      if (option.name == name) {
        match = &option;
        candidates.clear();
        break;
      }
      // A prefix is enough: "--da" leaves one candidate. "--=x" has the name "--", which begins
      // all three options and is refused as ambiguous. An exact name drops the candidates gathered
      // so far.
      if (option.name.substr(0, name.size()) == name) {
        candidates.push_back(option.name);
        match = &option;
      }
    }
    if (candidates.size() > 1) {
      std::string list;
      for (std::string_view candidate : candidates) list += (list.empty() ? "" : ", ") + std::string(candidate);
      outcome.error = "ambiguous option: " + name + " could match " + list;
      return outcome;
    }
    if (match == nullptr) {
      unrecognized.push_back(argument);
      continue;
    }
    if (match->name == "--help") {
      outcome.help = true;
      return outcome;
    }
    if (!match->takes_value) {
      if (attached) {
        outcome.error = "argument " + std::string(match->name) + ": ignored explicit argument '" + *attached + "'";
        return outcome;
      }
      outcome.command_line.browser = true;
      continue;
    }
    std::optional<std::string> value = attached;
    if (!value && i + 1 < arguments.size()) {
      const std::string& next = arguments[i + 1];
      // A following option is no value; a lone "-" is one.
      if (next.empty() || next[0] != '-' || next == "-") {
        value = next;
        // Steps over the word taken as the value, which would otherwise be read again as an
        // argument.
        ++i;
      }
    }
    if (!value) {
      outcome.error = "argument " + std::string(match->name) + ": expected one argument";
      return outcome;
    }
    // When the option is repeated, the last value stands.
    outcome.command_line.data_dir = fs::path(*value);
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const std::string& argument : unrecognized) list += (list.empty() ? "" : " ") + argument;
    outcome.error = "unrecognized arguments: " + list;
  }
  return outcome;
}

CommandLine ArgumentParser::parse(const std::vector<std::string>& arguments) const {
  Outcome outcome = read(arguments);
  if (outcome.help) {
    std::cout << format_help() << std::flush;
    throw SystemExit(0);
  }
  if (outcome.error) {
    // The status is 2 even when there is no standard error to write to.
    if (has_standard_error()) support::write_all(STDERR_FILENO, format_usage() + program_ + ": error: " + *outcome.error + "\n");
    throw SystemExit(2);
  }
  return outcome.command_line;
}

ArgumentParser build_parser(std::string program) {
  return ArgumentParser(std::move(program), "Corvanthel : application de bureau.");
}

}  // namespace corvanthel::desktop
