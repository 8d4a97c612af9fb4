/*
 * Prints conformance results on standard output, as padded table columns or as one JSON object a
 * line, according to the flag fixed at construction. Every method flushes what it has printed, so
 * a reader on a pipe sees each verdict as soon as it is given. The report stores no results:
 * summary() counts the list its caller passes in.
 */
#include "zubfa/conformance_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace zubfa {

namespace {

using json = nlohmann::ordered_json;

// Bytes that are not UTF-8 (a key is any byte string) become U+FFFD, so
// that every line parses.
void emit_json(const json& object) {
    // Indent -1 keeps the whole object on one line; the library's default error handler would
    // throw on invalid UTF-8.
    printf("%s\n", object.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace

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
        // The table shows a failure as "FAIL" but the JSON value is lower case like the other two,
        // so verdict_text() cannot serve both.
        std::string verdict = r.verdict == Verdict::Fail ? "fail" : verdict_text(r.verdict);
        emit_json({{"event", "rule"},
                   {"variant", r.variant},
                   {"rule", r.rule},
                   {"result", verdict},
                   {"evidence", r.evidence},
                   {"seconds", std::round(r.seconds * 1000) / 1000}});
    } else {
        // Same widths as in header() and note(), which must change together; they are minimums, so
        // a longer rule name shifts its line and is not cut.
        printf("%-8s %-26s %-6s %s\n", r.variant.c_str(), r.rule.c_str(), verdict_text(r.verdict),
               r.evidence.c_str());
    }
    fflush(stdout);
}

void ConformanceReport::note(const std::string& variant, const std::string& rule,
                             const std::string& text) const {
    if (json_)
        emit_json({{"event", "note"}, {"variant", variant}, {"rule", rule}, {"text", text}});
    else
        printf("%-8s %-26s %-6s %s\n", variant.c_str(), rule.c_str(), "...", text.c_str());
    fflush(stdout);
}

int ConformanceReport::summary(const std::vector<RuleResult>& results) const {
    int counts[3] = {0, 0, 0};
    // The enum value is the index (Pass 0, Fail 1, Skip 2), so another Verdict needs a larger
    // array.
    for (const RuleResult& r : results) counts[static_cast<int>(r.verdict)]++;
    // Skips do not count against the run: 5 passed, 0 failed and 3 skipped gives 0, as does an
    // empty list.
    int status = counts[static_cast<int>(Verdict::Fail)] == 0 ? 0 : 1;
    int passed = counts[static_cast<int>(Verdict::Pass)];
    int failed = counts[static_cast<int>(Verdict::Fail)];
    int skipped = counts[static_cast<int>(Verdict::Skip)];
    if (json_) {
        emit_json({{"event", "summary"},
                   {"passed", passed},
                   {"failed", failed},
                   {"skipped", skipped},
                   {"exit", status}});
    } else {
        printf("conformance: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    }
    fflush(stdout);
    return status;
}

}  // namespace zubfa
