// Instructions per entry-point call (start, cancel, upload), counted by
// callgrind on the calling thread only: collection is switched on just
// around each call, so the worker threads and the waits between calls are
// not counted.
#pragma once

#include <cstdint>
#include <string>

#include "zub_file_agent.h"

namespace bench {

// What the figure calls: the library's socket variant or the baseline.
// After each call the figure waits, outside the counted window, until the
// call's work is done, so that every call meets the same idle agent.
class EntrySubject {
public:
    virtual ~EntrySubject() = default;
    virtual bool ready() const = 0;
    virtual uint32_t start(const FileAgent_DownloadParams* params) = 0;
    virtual uint32_t cancel(const FileAgent_CancelParams* params) = 0;
    virtual uint32_t upload(const FileAgent_UploadParams* params) = 0;
    // Waits until the work of the last call is done; false after a guard.
    virtual bool settle() = 0;
};

enum EntryKind { kEntryStart, kEntryCancel, kEntryUpload, kEntryKinds };
extern const char* const kEntryNames[kEntryKinds];

// Runs in the process that valgrind started: warms the subject up, then
// makes the counted calls of each kind and dumps callgrind's counters after
// each kind.  Returns the process's exit code.
int run_entry_calls(EntrySubject* subject);

// Runs "SELF --entry-run which" under callgrind and fills the instructions
// per call of each kind; false when valgrind is missing or the run failed.
bool count_entry_instructions(const std::string& which, double per_call[kEntryKinds]);

// The same count for the library's device flavour (ZUB_DEVICE_BUILD): in
// the private mount namespace of scripts/device-namespace.sh, where the
// device's paths are laid out at "/", "SELF --entry-count-device" runs
// count_entry_instructions("project-device") with that build's library
// first on the library path and prints what it counted.  False when the
// device flavour was not built or the run failed.
bool count_device_entry_instructions(double per_call[kEntryKinds]);

// The part of count_device_entry_instructions inside the namespace; the
// process's exit code.
int entry_count_device();

// A memory upload of 1 KiB without meta header.
FileAgent_UploadParams bench_upload();

}  // namespace bench
