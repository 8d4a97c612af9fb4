// zub_soak: hours of random traffic of one library variant against the
// fake app playing faults, with invariants checked as it runs.
//
//   zub_soak --variant socket|dropbox [--seconds N] [--clients N] [--seed N] [--faults PERCENT]
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dropbox_soak.h"
#include "socket_soak.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds print their own reports of a crash.
void install_crash_handler() {}
#else
// A crash prints the crashing thread's stack before the process dies of
// the signal.
void print_stack_and_die(int sig) {
    void* frames[64];
    int n = backtrace(frames, 64);
    const char line[] = "zub_soak: fatal signal, stack:\n";
    if (write(STDERR_FILENO, line, sizeof line - 1) < 0) _exit(128 + sig);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_crash_handler() {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, print_stack_and_die);
}
#endif

int usage() {
    fprintf(stderr,
            "usage: zub_soak --variant socket|dropbox [--seconds N] [--clients N] [--seed N] "
            "[--faults PERCENT]\n");
    return 2;
}

bool parse(int argc, char** argv, SoakConfig* config) {
    config->seed = static_cast<uint64_t>(time(nullptr));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--variant")
            config->variant = value;
        else if (flag == "--seconds")
            config->seconds = atoi(value);
        else if (flag == "--clients")
            config->clients = atoi(value);
        else if (flag == "--seed")
            config->seed = strtoull(value, nullptr, 10);
        else if (flag == "--faults")
            config->fault_percent = atoi(value);
        else
            return false;
    }
    return argc % 2 == 1 && (config->variant == "socket" || config->variant == "dropbox") &&
           config->seconds > 0 && config->clients > 0 && config->fault_percent >= 0 &&
           config->fault_percent <= 100;
}

}  // namespace

int main(int argc, char** argv) {
    SoakConfig config;
    if (!parse(argc, argv, &config)) return usage();
    // The library's warnings are expected by the thousand under faults; its
    // log file, when one is asked for, still gets every line.
    setenv("ZUB_FILE_AGENT_LOG_LEVEL", "F", 0);
    install_crash_handler();
    SoakRun run(config);
    return config.variant == "socket" ? run_socket_soak(run) : run_dropbox_soak(run);
}
