/*
 * Parses the sleep factor and applies it to waits; sleeps in seconds go through the microsecond
 * one.
 */
#include "platform/sleep.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "platform/flavour.h"

namespace zub {

double zub_parse_sleep_scale(const char* text) {
    if (text == nullptr || text[0] == '\0') return 1.0;
    char* end = nullptr;
    double scale = strtod(text, &end);
    // NaN fails every comparison, so the negated test sends it to 1.0 along with negatives.
    if (end == text || *end != '\0' || !(scale >= 0.0) || scale > 1e6) return 1.0;
    return scale;
}

uint64_t zub_scaled_usec(uint64_t usec) {
    double scaled = static_cast<double>(usec) * zub_sleep_scale();
    // Converting a double beyond uint64_t's range is undefined, so huge products saturate before
    // the cast.
    if (scaled >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(scaled);
}

void zub_usleep(uint64_t usec) {
    double scaled = static_cast<double>(usec) * zub_sleep_scale();
    struct timespec left;
    left.tv_sec = static_cast<time_t>(scaled / 1e6);
    left.tv_nsec = static_cast<long>((scaled - static_cast<double>(left.tv_sec) * 1e6) * 1e3);
    if (left.tv_nsec < 0) left.tv_nsec = 0;
    if (left.tv_nsec > 999999999) left.tv_nsec = 999999999;
    // An interrupted nanosleep leaves the unslept time in left, so the retry sleeps only the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void zub_sleep(unsigned sec) {
    zub_usleep(static_cast<uint64_t>(sec) * 1000000u);
}

}  // namespace zub
