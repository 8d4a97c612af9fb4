// How zubfa conformance shows its verdicts: a table a person reads, or one
// JSON object a line for a machine.
#pragma once

#include <string>
#include <vector>

#include "zubfa/conformance.h"

namespace zubfa {

class ConformanceReport {
public:
    explicit ConformanceReport(bool json) : json_(json) {}

    void header() const;
    void rule(const RuleResult& result) const;
    // A line about a rule before it is judged (how long it will watch).
    void note(const std::string& variant, const std::string& rule, const std::string& text) const;
    // The counts of each verdict; returns the exit status (0: nothing failed).
    int summary(const std::vector<RuleResult>& results) const;

private:
    bool json_;
};

const char* verdict_text(Verdict verdict);

}  // namespace zubfa
