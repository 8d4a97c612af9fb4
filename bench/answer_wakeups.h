// Wake-ups while the app writes one answer: how often the threads of a
// dropbox watcher return from a blocking call (their voluntary context
// switches, from /proc/self/task/<tid>/status) from the first write of a
// downloaded file to the delivery of its result.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace bench {

constexpr size_t kAnswerWrite = 4096;

class WakeCounter {
public:
    // Marks the threads that exist now: only those started later count.
    WakeCounter();
    // Reads the switches of the threads started since the mark.
    void begin();
    // Wake-ups since begin (a thread that ended meanwhile woke at least
    // once to end); NaN when no thread had been started.
    double end() const;

private:
    std::map<long, long> marked_;
    std::map<long, long> begun_;
};

// Writes size bytes into path in place, chunk bytes a write, between one
// open and one close, as an app that copies a download as it comes.
bool write_in_chunks(const std::string& path, size_t size, size_t chunk);

}  // namespace bench
