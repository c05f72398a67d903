// The launcher's command line: "--data-dir DIR" (or "--data-dir=DIR"),
// "--browser", "-h"/"--help", read with the usual rules of long options.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanthel::desktop {

struct CommandLine {
  std::optional<std::filesystem::path> data_dir;
  bool browser = false;
};

// Ends the program with a status after the parser has said why (help on
// standard output: 0; a refused command line on standard error: 2).
class SystemExit : public std::exception {
 public:
  explicit SystemExit(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "exit"; }

 private:
  int status_;
};

// "--data-dir DIR" or "--data-dir=DIR", "--browser", "-h"/"--help"; a unique
// prefix of a long option counts as the option.
class ArgumentParser {
 public:
  ArgumentParser(std::string program, std::string description);

  std::string format_usage() const;
  std::string format_help() const;

  // Parses the arguments after the program name. Help: writes the help on
  // standard output and throws SystemExit(0). A refused line: writes the
  // usage and the error on standard error and throws SystemExit(2).
  CommandLine parse(const std::vector<std::string>& arguments) const;

  // The same reading without writing or exiting: the error text, if any.
  struct Outcome {
    CommandLine command_line;
    bool help = false;
    std::optional<std::string> error;
  };
  Outcome read(const std::vector<std::string>& arguments) const;

 private:
  std::string program_;
  std::string description_;
};

ArgumentParser build_parser(std::string program = "desktop");

}  // namespace corvanthel::desktop
