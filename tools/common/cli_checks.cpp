/*
 * Refuses bad option values with a sentence the user can act on. An empty string stands for
 * acceptance throughout, both in the validators that CLI11 runs and in the check of the socket
 * path length.
 */
#include "common/cli_checks.h"

#include <sys/un.h>

namespace zub_tools {

namespace {

const char kSocketPath[] = "/dev/socket/zub_app/vemo_file_s";

CLI::Validator number_check(const std::string& name, bool zero_allowed) {
    return CLI::Validator(
        [zero_allowed](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value)) return text + " is not a number";
            // A NaN fails both comparisons and is refused.
            bool ok = zero_allowed ? value >= 0 : value > 0;
            if (ok) return "";
            return text + (zero_allowed ? " is below 0: give 0 or more"
                                        : " is not above 0: give a number above 0");
        },
        name);
}

}  // namespace

CLI::Validator above_zero() {
    return number_check("NUMBER > 0", false);
}

CLI::Validator zero_or_more() {
    return number_check("NUMBER >= 0", true);
}

std::string socket_root_problem(const std::string& root) {
    constexpr size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;
    // With the 108-byte sun_path of Linux, 107 bytes remain beside the closing zero; the socket
    // path takes 31, so a root may have 76.
    constexpr size_t kMaxRoot = kMaxPath - (sizeof kSocketPath - 1);
    if (root.size() <= kMaxRoot) return "";
    return "the device root " + root + " is " + std::to_string(root.size()) +
           " bytes long; the app's socket " + kSocketPath + " below it must fit in " +
           std::to_string(kMaxPath) + " bytes: use a root of at most " + std::to_string(kMaxRoot) +
           " bytes";
}

}  // namespace zub_tools
