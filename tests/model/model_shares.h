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

template <typename Property>
void check_share(Property property, int share, int shares) {
    rc::detail::TestParams params = rc::detail::configuration().testParams;
    params.maxSuccess = (params.maxSuccess + shares - 1) / shares;
    params.seed += static_cast<uint64_t>(share);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    rc::detail::TestMetadata metadata;
    metadata.id = std::string(info->test_suite_name()) + "/" + info->name();
    metadata.description = info->name();
    const auto result =
        rc::detail::checkProperty(rc::detail::toProperty(property), metadata, params);
    if (!result.template is<rc::detail::SuccessResult>()) {
        std::ostringstream message;
        rc::detail::printResultMessage(result, message);
        FAIL() << message.str() << std::endl;
    }
}

}  // namespace zub_model
