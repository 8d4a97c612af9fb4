// One-line descriptions of what crosses between the library and the fake
// app, for the simulator's trace mode.
#pragma once

#include <string>

#include "zub_file_agent.h"

namespace zub_app {

// "type=9 (ORVA FM4.0 Immediate Download Request) client=51 status=0
// fname=... len=230 tid=0", with httpRes when the record carries one.
std::string describe_message(const FileAgent_ControlMsg& msg);

// A text on one line: line feeds shown as " | ", other control bytes as
// \xNN, a trailing zero byte dropped, cut after max characters.
std::string one_line(const std::string& text, size_t max = 400);

}  // namespace zub_app
