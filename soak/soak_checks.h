// What a soak run counts and checks: invariants with their passes and
// failures (and the first few failures spelled out), and tallies of
// requests and results by kind and code.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class Invariant {
public:
    explicit Invariant(std::string name) : name_(std::move(name)) {}
    void pass() { passed_++; }
    void fail(const std::string& why);
    bool check(bool ok, const std::string& why) {
        ok ? pass() : fail(why);
        return ok;
    }
    const std::string& name() const { return name_; }
    uint64_t passed() const { return passed_; }
    uint64_t failed() const { return failed_; }
    std::vector<std::string> examples() const;

private:
    std::string name_;
    std::atomic<uint64_t> passed_{0};
    std::atomic<uint64_t> failed_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> examples_;
};

// Counts by kind and code ("immediate" answered 0, "report" 14, ...).
class Tally {
public:
    void add(const std::string& kind, int64_t code);
    void print(std::ostream& out, const std::string& title) const;
    uint64_t total() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<int64_t, uint64_t>> counts_;
};

class SoakChecks {
public:
    // Invariants keep the order in which they were first named.
    Invariant& invariant(const std::string& name);
    Tally& requests() { return requests_; }
    Tally& results() { return results_; }
    // One line per invariant, "N passed, M failed", and the examples.
    void print_invariants(std::ostream& out) const;
    bool all_passed() const;

private:
    mutable std::mutex mutex_;
    std::deque<Invariant> invariants_;
    Tally requests_;
    Tally results_;
};
