// A property's sequence count (RC_PARAMS max_success) shared out among
// several gtest test cases, each its own ctest test, so that each stays
// short and ctest runs them side by side; each share runs a stream of
// seeds of its own, and a failure prints the RC_PARAMS line that replays it.
#pragma once

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <sstream>
#include <string>

namespace zub_model {

// The first failure a model detected in the current share.  RapidCheck
// runs a failing case again while it shrinks it and when it reports it: a
// fault that shows only under some timing may pass in those runs, and the
// case then ends as "not a failure" or with the message of a passing run.
// The share fails with the first message whatever those runs did.
inline std::string& first_failure() {
    static std::string message;
    return message;
}

// Called by a model as it fails a case: keeps the first message.
inline void note_failure(const std::string& message) {
    if (first_failure().empty()) first_failure() = message;
}

template <typename Property>
void check_share(Property property, int share, int shares) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = (params.maxSuccess + shares - 1) / shares;
    params.seed += static_cast<uint64_t>(share);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    rc::detail::TestMetadata metadata;
    metadata.id = std::string(info->test_suite_name()) + "/" + info->name();
    metadata.description = info->name();
    first_failure().clear();
    const auto result =
        rc::detail::checkProperty(rc::detail::toProperty(property), metadata, params);
    const std::string first = first_failure();
    first_failure().clear();
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream message;
        rc::detail::printResultMessage(result, message);
        if (!first.empty()) message << "\nfirst failure the model detected:\n" << first;
        FAIL() << message.str() << std::endl;
    }
    if (!first.empty())
        FAIL() << "a case failed and passed when run again (a fault that depends on "
                  "timing):\n"
               << first << std::endl;
}

}  // namespace zub_model
