/*
 * Pass and failure counts are atomics, so checks on many threads rarely wait; the lock of an
 * invariant guards only its failure texts. Tallies and the list of invariants lock on each access.
 * An invariant comes into being when its name is first asked for, and later calls with that name
 * get the same object.
 */
#include "soak_checks.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Bounds the memory that failure texts take in a long run; failures beyond it are still counted.
constexpr size_t kExamples = 5;

}  // namespace

void Invariant::fail(const std::string& why) {
    failed_++;
    std::lock_guard<std::mutex> lock(mutex_);
    if (examples_.size() < kExamples) examples_.push_back(why);
}

std::vector<std::string> Invariant::examples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return examples_;
}

void Tally::add(const std::string& kind, int64_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A kind or code seen for the first time starts at zero.
    counts_[kind][code]++;
}

uint64_t Tally::total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t sum = 0;
    for (const auto& kind : counts_)
        for (const auto& code : kind.second) sum += code.second;
    return sum;
}

void Tally::print(std::ostream& out, const std::string& title) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out << title << ":\n";
    for (const auto& kind : counts_) {
        uint64_t sum = 0;
        std::string codes;
        for (const auto& code : kind.second) {
            sum += code.second;
            codes += " " + std::to_string(code.first) + ":" + std::to_string(code.second);
        }
        char line[128];
        // The codes are printed apart from this fixed buffer, so a long list is not cut off.
        snprintf(line, sizeof line, "  %-22s %10" PRIu64 "  by code", kind.first.c_str(), sum);
        out << line << codes << "\n";
    }
}

Invariant& SoakChecks::invariant(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Invariant& inv : invariants_)
        if (inv.name() == name) return inv;
    // Callers keep the returned reference: a deque does not move its elements when it grows at the
    // end.
    invariants_.emplace_back(name);
    return invariants_.back();
}

void SoakChecks::print_invariants(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out << "invariants:\n";
    for (const Invariant& inv : invariants_) {
        char line[256];
        snprintf(line, sizeof line, "  %-58s %" PRIu64 " passed, %" PRIu64 " failed\n",
                 inv.name().c_str(), inv.passed(), inv.failed());
        out << line;
        for (const std::string& why : inv.examples()) out << "      e.g. " << why << "\n";
    }
}

bool SoakChecks::all_passed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An invariant that was never checked has no failures and does not fail the run.
    for (const Invariant& inv : invariants_)
        if (inv.failed() != 0) return false;
    return true;
}
