/*
 * Counts the instructions of one entry-point call with callgrind. run_entry_calls makes the calls
 * and requests one dump for each kind, named after it; count_entry_instructions runs this program
 * again under valgrind, finds the dumps by those names and divides their totals by the number of
 * counted calls. The device variant puts another process around this and gets the averages back as
 * a line of text. The two ends share kEntryNames and kCountedCalls, so a change to either applies
 * to both the calls and the reading.
 */
#include "entry_cost.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_request.h"
#include "bench_util.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
// Without the valgrind header the calls still run, but no dump carries an entry name and
// count_entry_instructions returns false.
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

extern char** environ;

namespace bench {

// Indexed by EntryKind, so the order must follow the enum. As dump names they must also stay free
// of spaces and below 64 characters for read_dump.
const char* const kEntryNames[kEntryKinds] = {"start", "cancel", "upload"};

namespace {

// Work done only on first use, such as lazy symbol binding, happens in these calls and stays out
// of the counts.
constexpr int kWarmupCalls = 10;
constexpr int kCountedCalls = 200;
const uint8_t kUploadData[1024] = {1};

struct CallArgs {
    FileAgent_DownloadParams download;
    FileAgent_UploadParams upload;
};

uint32_t call(EntrySubject* subject, EntryKind kind, const CallArgs& args) {
    switch (kind) {
        case kEntryStart:
            return subject->start(&args.download);
        case kEntryCancel:
            // The cancel reuses the download's record and so names the same transaction as the
            // start.
            return subject->cancel(&args.download);
        default:
            return subject->upload(&args.upload);
    }
}

// Collection is on only between the two toggles, on this thread.
bool counted_call(EntrySubject* subject, EntryKind kind, const CallArgs& args) {
    // The request flips the state, and the run begins with collection off. Each call must
    // therefore pass both toggles: a return between them would invert what is counted from then
    // on.
    CALLGRIND_TOGGLE_COLLECT;
    uint32_t code = call(subject, kind, args);
    CALLGRIND_TOGGLE_COLLECT;
    // Settling comes after the second toggle, so the wait is not counted, and posted work is
    // finished before the next call.
    return code == FA_OK && subject->settle();
}

bool uncounted_call(EntrySubject* subject, EntryKind kind, const CallArgs& args) {
    return call(subject, kind, args) == FA_OK && subject->settle();
}

// Runs argv with its output into log_path; true when it exited with 0.
bool run_quietly(const std::vector<std::string>& args, const std::string& log_path) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: stdout must already be the log when stderr is
    // duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; no child exists then, so there is nothing to
    // wait for.
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One callgrind dump: the name it was dumped under and its total.
bool read_dump(const std::string& path, std::string* trigger, double* total) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char line[512];
    bool have_total = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        char name[64];
        unsigned long long value;
        if (sscanf(line, "desc: Trigger: Client Request: %63s", name) == 1) *trigger = name;
        if (sscanf(line, "summary: %llu", &value) == 1 ||
            sscanf(line, "totals: %llu", &value) == 1) {
            *total = static_cast<double>(value);
            have_total = true;
        }
    }
    fclose(file);
    // The dump callgrind writes at program end has another trigger line, leaves trigger empty and
    // is refused here.
    return have_total && !trigger->empty();
}

}  // namespace

// Returns 0 when all calls succeeded, 2 for a subject that is missing or not ready and 3 at the
// first failed call. As an exit code, anything but 0 makes run_quietly report failure.
int run_entry_calls(EntrySubject* subject) {
    if (subject == nullptr || !subject->ready()) return 2;
    CallArgs args = {bench_download(1), bench_upload()};
    for (int kind = 0; kind < kEntryKinds; kind++) {
        auto k = static_cast<EntryKind>(kind);
        for (int i = 0; i < kWarmupCalls; i++) {
            if (!uncounted_call(subject, k, args)) return 3;
        }
        for (int i = 0; i < kCountedCalls; i++) {
            if (!counted_call(subject, k, args)) return 3;
        }
        // A dump also resets the counters, so each holds the kCountedCalls calls of one kind; the
        // warm-up ran with collection off and adds nothing.
        CALLGRIND_DUMP_STATS_AT(kEntryNames[kind]);
    }
    return 0;
}

bool count_entry_instructions(const std::string& which, double per_call[kEntryKinds]) {
    std::string dir = make_temp_dir("zcg");
    if (dir.empty()) return false;
    std::vector<std::string> args = {"valgrind",
                                     "--tool=callgrind",
                                     "--collect-atstart=no",
                                     "--callgrind-out-file=" + dir + "/cg.out",
                                     self_exe(),
                                     "--entry-run",
                                     which};
    bool ok = run_quietly(args, dir + "/valgrind.log");
    int found = 0;
    DIR* listing = ok ? opendir(dir.c_str()) : nullptr;
    while (listing != nullptr) {
        struct dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        std::string trigger;
        double total = 0;
        // Requested dumps get a suffix after the given name, as in cg.out.1; the log and a bare
        // cg.out are passed over.
        if (strncmp(entry->d_name, "cg.out.", 7) != 0 ||
            !read_dump(dir + "/" + entry->d_name, &trigger, &total))
            continue;
        for (int kind = 0; kind < kEntryKinds; kind++) {
            if (trigger != kEntryNames[kind]) continue;
            // A total of 500000 over 200 calls gives 2500 instructions a call.
            per_call[kind] = total / kCountedCalls;
            found++;
        }
    }
    if (listing != nullptr) closedir(listing);
    // The directory is kept after a failed run, so that the log named in the message can be read.
    if (!ok)
        fprintf(stderr, "bench: callgrind run failed, see %s/valgrind.log\n", dir.c_str());
    else
        remove_tree(dir);
    return ok && found == kEntryKinds;
}

bool count_device_entry_instructions(double per_call[kEntryKinds]) {
#ifdef ZUB_DEVICE_BUILD
    // The single quotes keep paths with spaces whole in the shell. Errors are merged into the
    // pipe, and the loop below passes on each line that is not the counts.
    std::string command = "'" ZUB_SOURCE_DIR "/scripts/device-namespace.sh' '" + self_exe() +
                          "' --entry-count-device 2>&1";
    FILE* run = popen(command.c_str(), "r");
    if (run == nullptr) return false;
    char line[512];
    int found = 0;
    while (fgets(line, sizeof line, run) != nullptr) {
        double start, cancel, upload;
        if (sscanf(line, "entry-counts: %lf %lf %lf", &start, &cancel, &upload) == 3) {
            per_call[kEntryStart] = start;
            per_call[kEntryCancel] = cancel;
            per_call[kEntryUpload] = upload;
            found++;
        } else {
            fprintf(stderr, "bench: device flavour: %s", line);
        }
    }
    // The run must exit with 0 and have printed the counts line exactly once.
    return pclose(run) == 0 && found == 1;
#else
    (void)per_call;
    return false;
#endif
}

int entry_count_device() {
#ifdef ZUB_DEVICE_BUILD
    // The device flavour's library (and its stand-ins for liblog's and
    // libcutils's neighbours) before the host flavour's in the RUNPATH.
    setenv("LD_LIBRARY_PATH", ZUB_DEVICE_BUILD, 1);
    double per_call[kEntryKinds];
    if (!count_entry_instructions("project-device", per_call)) return 1;
    // count_device_entry_instructions parses this line, so the prefix and the order of the values
    // must match there.
    printf("entry-counts: %.1f %.1f %.1f\n", per_call[kEntryStart], per_call[kEntryCancel],
           per_call[kEntryUpload]);
    return 0;
#else
    return 2;
#endif
}

FileAgent_UploadParams bench_upload() {
    FileAgent_UploadParams params;
    memset(&params, 0, sizeof params);
    params.clientId = kClientId;
    params.fileId = 1;
    params.dataType = 1;
    // Points at a static array, so the returned copy stays valid after this function ends.
    params.data = kUploadData;
    params.dataLen = sizeof kUploadData;
    return params;
}

}  // namespace bench
