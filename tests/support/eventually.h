// The one wait of the test support: polls a condition until it holds.
#pragma once

#include <chrono>
#include <functional>

// Polls cond every millisecond; false after the time-out.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
