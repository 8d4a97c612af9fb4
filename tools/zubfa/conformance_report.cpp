#include "zubfa/conformance_report.h"

#include <cstdio>
#include <string>

#include "zubfa/report.h"

namespace zubfa {

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Skip:
            return "skip";
        case Verdict::Fail:
            break;
    }
    return "FAIL";
}

void ConformanceReport::header() const {
    if (json_) return;
    printf("%-8s %-26s %-6s %s\n", "variant", "rule", "result", "evidence");
    fflush(stdout);
}

void ConformanceReport::rule(const RuleResult& r) const {
    if (json_) {
        std::string verdict = r.verdict == Verdict::Fail ? "fail" : verdict_text(r.verdict);
        printf(
            "{\"event\":\"rule\",\"variant\":%s,\"rule\":%s,\"result\":%s,\"evidence\":%s,"
            "\"seconds\":%.3f}\n",
            json_string(r.variant).c_str(), json_string(r.rule).c_str(),
            json_string(verdict).c_str(), json_string(r.evidence).c_str(), r.seconds);
    } else {
        printf("%-8s %-26s %-6s %s\n", r.variant.c_str(), r.rule.c_str(), verdict_text(r.verdict),
               r.evidence.c_str());
    }
    fflush(stdout);
}

int ConformanceReport::summary(const std::vector<RuleResult>& results) const {
    int counts[3] = {0, 0, 0};
    for (const RuleResult& r : results) counts[static_cast<int>(r.verdict)]++;
    int status = counts[static_cast<int>(Verdict::Fail)] == 0 ? 0 : 1;
    int passed = counts[static_cast<int>(Verdict::Pass)];
    int failed = counts[static_cast<int>(Verdict::Fail)];
    int skipped = counts[static_cast<int>(Verdict::Skip)];
    if (json_) {
        printf("{\"event\":\"summary\",\"passed\":%d,\"failed\":%d,\"skipped\":%d,\"exit\":%d}\n",
               passed, failed, skipped, status);
    } else {
        printf("conformance: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    }
    fflush(stdout);
    return status;
}

}  // namespace zubfa
