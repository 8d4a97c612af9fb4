// zub_app_sim: the reference ZUB app on a host, below an emulated device
// root.  Parses options and runs the fake app's engine until SIGINT/SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/cli_checks.h"
#include "zub_app/sim_engine.h"
#include "zub_app_sim/instance_lock.h"

namespace {

// Exit statuses beside 0 (stopped by a signal).
constexpr int kExitStartFailed = 1;
// Also used for every command line error, whatever number the parser gives it, so a script can
// tell a wrong call from a failed start.
constexpr int kExitUsage = 2;
constexpr int kExitRootInUse = 3;

// The engine the signal handlers act on; a handler receives nothing but the signal number, so it
// has to be global. It is null until the engine has started and again once run() has returned, and
// the handlers then do nothing.
zub_app::SimEngine* gEngine = nullptr;

void on_stop_signal(int) {
    if (gEngine != nullptr) gEngine->request_stop();
}

void on_clear_signal(int) {
    if (gEngine != nullptr) gEngine->request_clear();
}

void on_network_down_signal(int) {
    if (gEngine != nullptr) gEngine->set_network(false);
}

void on_network_up_signal(int) {
    if (gEngine != nullptr) gEngine->set_network(true);
}

// One structure serves all five signals because sigaction copies it at each call. The flags stay
// 0, so there is no SA_RESTART: a blocking call that a signal interrupts may return with EINTR
// instead of going on by itself.
void install_stop_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_clear_signal;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_network_down_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_network_up_signal;
    sigaction(SIGUSR2, &sa, nullptr);
    // Writing to a socket whose other end has closed would otherwise end the process; ignored, the
    // signal leaves the write to fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
// Built with the device side of the platform layer, the app serves the
// device's own paths.
const char kDefaultRoot[] = "/";
#else
// The empty default means "not given": main() then stops with the usage status unless the option
// or the environment names a root.
const char kDefaultRoot[] = "";
#endif

// Joins a relative path to the working directory: "dev" in /tmp becomes "/tmp/dev". An empty path
// stays empty because main() tests for that to find an option not given, and when getcwd fails the
// path comes back unchanged.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// What main() takes from the command line beside the engine's settings.
struct SimOptions {
    // Kept as text so that the parser can check it against the known names; main() turns it into
    // the engine's value after parsing.
    std::string fault = "none";
    bool serve_nothing = false;
    std::string ready_file;
};

void add_options(CLI::App& app, zub_app::SimConfig& c, SimOptions& o) {
    // The environment is read before the options are bound, so it acts as the default and --root
    // overrides it. A variable that is set but empty gives an empty root, which main() refuses.
    const char* env_root = getenv("ZUB_FILE_AGENT_ROOT");
    c.root = env_root != nullptr ? env_root : kDefaultRoot;
    app.add_option("--root", c.root, "device root (host path); default $ZUB_FILE_AGENT_ROOT");
    CLI::Option* serve =
        app.add_option("--serve", c.serve_dir, "directory whose files the keys name")
            ->check(CLI::ExistingDirectory);
    app.add_flag("--serve-nothing", o.serve_nothing,
                 "serve no files on purpose: every download without a script is not found")
        ->excludes(serve);
    app.add_option("--ready-file", o.ready_file,
                   "host file created once the socket and the dropboxes exist");
    app.add_option("--uploads", c.uploads, "device directory where uploads are stored")
        ->capture_default_str();
    // The leading "!" makes CLI11 store false when the flag is given, so the field can keep its
    // positive meaning; --no-socket and --no-dropbox work the same way.
    app.add_flag("!--no-uploads", c.uploads_enabled, "answer every upload with 404 (disabled)");
    app.add_option("--time-scale", c.time_scale,
                   "factor on every interval applied (periodic, waits, throttle, delay)")
        ->check(zub_tools::above_zero())
        ->capture_default_str();
    app.add_flag("--trace", c.trace, "print every message, decoded, on one line");
    app.add_option("--progress", c.progress,
                   "status sent before each immediate result (repeatable, e.g. 700 703)");
    app.add_flag("--offline", c.offline, "play an offline network: 701, then 702 or 699");
    app.add_option("--online-after", c.online_after,
                   "with --offline: seconds after start when the network comes back");
    app.add_flag("--periodic-at-once", c.periodic_at_once,
                 "deliver a periodic download right after its 705, then every interval");
    app.add_option("--delay", c.delay, "seconds before the first answer of each request")
        ->check(zub_tools::zero_or_more());
    app.add_option("--fault", o.fault, "a fault of the app's side, played on every request")
        ->check(CLI::IsMember(zub_app::fault_names()));
    app.add_option("--script", c.script, "answers per key, from a script file")
        ->check(CLI::ExistingFile);
    app.add_option("--client", c.clients, "client dropboxes served (repeatable)")
        ->capture_default_str();
    app.add_flag("!--no-socket", c.socket, "do not listen on the socket");
    app.add_flag("!--no-dropbox", c.dropbox, "do not watch the dropboxes");
}

// Parses the command line; an error of it exits 2, --help and --version 0.
void parse_or_exit(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error and returns 0 for the first two.
        int rc = app.exit(e);
        exit(rc == 0 ? 0 : kExitUsage);
    }
}

// Without files, a script or the word that nothing is served on purpose,
// every download would be answered "not found": that is refused.
bool serves_something(const zub_app::SimConfig& config, const SimOptions& options) {
    // Neither an uploads directory nor a fault counts as something to serve.
    return !config.serve_dir.empty() || !config.script.empty() || options.serve_nothing;
}

// Creates the ready file whole: written beside it, then renamed.
bool write_ready_file(const std::string& path, std::string* why) {
    // The staged name lies in the same directory, so the rename stays within one file system and
    // replaces the path in one step; someone waiting for the file never finds it empty or half
    // written.
    std::string staged = path + ".tmp";
    FILE* file = fopen(staged.c_str(), "w");
    bool ok = file != nullptr && fprintf(file, "%d\n", static_cast<int>(getpid())) > 0;
    // fprintf only fills a buffer, so a full disk may show up first at fclose; its result
    // therefore counts as much as that of the write.
    if (file != nullptr && fclose(file) != 0) ok = false;
    if (ok && rename(staged.c_str(), path.c_str()) == 0) return true;
    *why = "cannot create the ready file " + path;
    unlink(staged.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zub_app_sim: reference ZUB app serving the socket and the client dropboxes"};
    app.set_version_flag("--version", "zub_app_sim " ZUB_VERSION);
    app.footer(
        "Signals: SIGINT and SIGTERM stop the app; SIGHUP forgets the pending dropbox "
        "requests and removes their answer files; SIGUSR1 takes the network down and "
        "SIGUSR2 brings it back.");
    zub_app::SimConfig config;
    SimOptions options;
    add_options(app, config, options);
    parse_or_exit(app, argc, argv);
    config.fault = zub_app::fault_of(options.fault);
    // Both paths are made absolute before the lock and the engine use them, so they no longer
    // depend on the working directory.
    config.root = absolute(config.root);
    config.serve_dir = absolute(config.serve_dir);
    if (config.root.empty()) {
        std::cerr << "zub_app_sim: no device root (--root or ZUB_FILE_AGENT_ROOT)\n";
        return kExitUsage;
    }
    std::string why = config.socket ? zub_tools::socket_root_problem(config.root) : "";
    if (!why.empty()) {
        std::cerr << "zub_app_sim: " << why << "\n";
        return kExitUsage;
    }
    if (!serves_something(config, options)) {
        std::cerr << "zub_app_sim: nothing to serve: give --serve DIR (the files the keys "
                     "name), --script FILE, or --serve-nothing\n";
        return kExitUsage;
    }
    // Taken before the engine starts, so that a second process is turned away before it touches
    // the first one's socket. Declared before the engine, it is also destroyed after it, and the
    // root is not given up while the engine still exists.
    zub_app_sim::InstanceLock lock;
    if (!lock.acquire(config.root, &why)) {
        std::cerr << "zub_app_sim: " << why << "\n";
        return kExitRootInUse;
    }

    zub_app::SimEngine engine(config, std::cout);
    if (!engine.start(&why)) {
        std::cerr << "zub_app_sim: " << why << "\n";
        return kExitStartFailed;
    }
    // The pointer is set before the handlers are installed, so that a signal caught from then on
    // finds the engine. A signal that arrives earlier takes its default action.
    gEngine = &engine;
    install_stop_handlers();
    engine.note("zub_app_sim: serving " +
                (config.serve_dir.empty() ? "nothing" : config.serve_dir) + " below " +
                config.root);
    // Written after the start and after the handlers are in place, so whoever sees the file can
    // send signals at once.
    if (!options.ready_file.empty() && !write_ready_file(absolute(options.ready_file), &why)) {
        std::cerr << "zub_app_sim: " << why << "\n";
        // The handlers stay installed while the engine is destroyed on return; without this a late
        // signal would reach a dead object.
        gEngine = nullptr;
        return kExitStartFailed;
    }
    int rc = engine.run();
    gEngine = nullptr;
    if (!options.ready_file.empty()) unlink(absolute(options.ready_file).c_str());
    engine.note("zub_app_sim: stopped");
    return rc;
}
