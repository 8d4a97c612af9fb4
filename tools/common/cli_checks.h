// Option checks shared by the command-line tools, with messages in plain
// words.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zub_tools {

CLI::Validator above_zero();
CLI::Validator zero_or_more();

// Empty when the app's socket fits below `root`; else what to do about it.
std::string socket_root_problem(const std::string& root);

}  // namespace zub_tools
