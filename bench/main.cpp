// zub_bench: the library's figures side by side with minimal baselines.
//   zub_bench                          every figure, each in a process of its own
//   zub_bench --figure NAME            one figure, in this process
//   zub_bench --entry-run project|project-device|baseline
//                                      the counted entry-point calls (run under callgrind)
//   zub_bench --entry-count-device     the device flavour's counts (run in the
//                                      device's private mount namespace)
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "baseline_entry.h"
#include "bench_util.h"
#include "figures.h"
#include "project_entry.h"
#include "support/device_root.h"

namespace {

// Applies to each figure separately, not to the whole run.
constexpr int kFigureTimeoutSeconds = 300;

// True when the library loaded is the device flavour: only it takes its
// properties from libcutils's property_get.
bool device_flavour_loaded() {
    return dlsym(RTLD_DEFAULT, "property_get") != nullptr;
}

int entry_run(const std::string& which) {
    if (which == "project" || which == "project-device") {
        bool on_device = which == "project-device";
        if (on_device != device_flavour_loaded()) return 4;
        std::unique_ptr<bench::EntrySubject> subject = bench::make_library_entry_subject(
            on_device ? bench::EntryDevice::kRealPaths : bench::EntryDevice::kEmulated);
        // The agent's threads run on; leave without tearing them down.
        fflush(nullptr);
        _exit(bench::run_entry_calls(subject.get()));
    }
    if (which != "baseline") return 2;
    DeviceRoot device;
    bench::MinimalAgent agent(device.host("/system/system_ext/app/ZUB/ZUB.apk"));
    return bench::run_entry_calls(&agent);
}

std::string cpu_model() {
    FILE* info = fopen("/proc/cpuinfo", "r");
    if (info == nullptr) return "unknown";
    char line[256];
    std::string model = "unknown";
    while (fgets(line, sizeof line, info) != nullptr) {
        const char* colon = strchr(line, ':');
        if (strncmp(line, "model name", 10) == 0 && colon != nullptr) {
            // The text starts after the colon and one space. The first processor's entry is
            // enough, so the loop ends there.
            model = colon + 2;
            model.erase(model.find_last_not_of("\n") + 1);
            break;
        }
    }
    fclose(info);
    return model;
}

int run_all() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // The affinity mask can be smaller than the number of online cores, so both are printed; -1
    // means the mask could not be read.
    int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : -1;
    printf("note: %d of %ld cores usable, CPU %s\n", cores, sysconf(_SC_NPROCESSORS_ONLN),
           cpu_model().c_str());
    // Text still buffered at a fork is copied into the child, which could print it a second time.
    fflush(stdout);
    int64_t began = bench::now_ns();
    int failed = 0;
    for (int i = 0; i < bench::kFigureCount; i++) {
        const bench::FigureRunner& figure = bench::kFigures[i];
        // The figure prints its own lines and ignores the pipe, so only the exit status comes
        // back. Joining before the next start keeps figures from competing for the machine.
        bench::Helper child([&figure](int) { figure.run(); }, kFigureTimeoutSeconds);
        if (!child.join()) {
            printf("bench: %s: failed\n", figure.name);
            // A failed figure does not stop the rest; it only turns the final exit code into 1.
            failed++;
        }
    }
    printf("note: run took %.1f s\n", static_cast<double>(bench::now_ns() - began) / 1e9);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--entry-run") == 0) return entry_run(argv[2]);
    if (argc == 2 && strcmp(argv[1], "--entry-count-device") == 0)
        return bench::entry_count_device();
    if (argc == 3 && strcmp(argv[1], "--figure") == 0) {
        for (int i = 0; i < bench::kFigureCount; i++) {
            if (strcmp(bench::kFigures[i].name, argv[2]) != 0) continue;
            bench::kFigures[i].run();
            return 0;
        }
        fprintf(stderr, "unknown figure %s\n", argv[2]);
        return 2;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: %s [--figure NAME]\n", argv[0]);
        return 2;
    }
    return run_all();
}
