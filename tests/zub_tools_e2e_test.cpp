// zubfa against zub_app_sim, both real programs, on a temporary device: the
// library's two variants end to end as an integrator would run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/device_root.h"

// Runs the two tools as separate processes and judges them by exit status, printed text and the
// files they leave in a temporary device tree. Most tests call start_sim(), which returns once the
// app's socket exists, and then run zubfa to its end, one command after another, through expect()
// or zubfa(). The app's standard output goes to /sim.log in that tree, where tests look for its
// trace. stop_sim() ends the app and collects its exit status, and TearDown() calls it again for
// tests that left early.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// Expected sizes are taken from this text with strlen(), so it must not contain a NUL.
const char kSample[] = "assistance data for the end-to-end test\n";

std::string build_dir() {
    // readlink() does not terminate what it writes. The returned length is used instead, and a
    // failure, -1, gives an empty path.
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
    // Two cuts remove the program name and its directory: /b/tests/prog becomes /b/tests and then
    // /b, where the tools are expected.
    path = path.substr(0, path.rfind('/'));  // build/tests
    return path.substr(0, path.rfind('/'));  // build
}

bool tools_built() {
    // Both programs must exist and be executable, since nearly all tests here need the pair.
    return access((build_dir() + "/zubfa").c_str(), X_OK) == 0 &&
           access((build_dir() + "/zub_app_sim").c_str(), X_OK) == 0;
}

// A status of -1 means that the command could not be started or did not end by a normal exit.
struct ToolRun {
    int status;
    std::string output;
};

// Every line of a --json run parsed; a line that is not JSON fails the test.
std::vector<nlohmann::json> json_lines(const std::string& output) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // With the last argument false, the parser reports bad input as a discarded value instead
        // of throwing, so the offending line can be shown in the failure message.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        lines.push_back(parsed);
    }
    return lines;
}

// The first line whose "event" is `event`; a null object when none is.
nlohmann::json first_event(const std::vector<nlohmann::json>& lines, const std::string& event) {
    // An object without an "event" member counts as having an empty one and is passed over. Each
    // line must be an object, because value() throws for other JSON types.
    for (const nlohmann::json& line : lines)
        if (line.value("event", "") == event) return line;
    // nullptr becomes a JSON null, which callers detect with is_object() before they read any
    // member.
    return nullptr;
}

// Runs a program, both output streams together, and gives its exit status.
ToolRun run_command(const std::string& cmd) {
    ToolRun run{-1, ""};
    // popen() hands the text to a shell, so callers must quote what the shell would change. The
    // added redirection applies to the last command in the text.
    FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    // The output has been read to its end by now, so the program cannot be stuck on a full pipe
    // while pclose() waits for it.
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

DeviceRoot::Options userdebug() {
    DeviceRoot::Options o;
    o.build_type = "userdebug";  // periodic intervals from 300 s
    return o;
}

class ToolsTest : public ::testing::Test {
protected:
    // The build type is part of the options with which the tree is made, so it has to be given
    // here and cannot be set later in SetUp().
    ToolsTest() : dev(userdebug()) {}

    void SetUp() override {
        // Skipping here keeps the test body from running. TearDown() still runs, and stop_sim()
        // then returns at once because no app was started.
        if (!tools_built()) GTEST_SKIP() << "zubfa is built once both library variants are in";
        dev.mkdirs("/srv");
        dev.mkdirs("/data/dl");
        dev.write_file("/srv/orva.bin", kSample);
    }
    // Also reached when an assertion leaves a test early, so no app process outlives its test.
    void TearDown() override { stop_sim(); }

    // Starts the app with extra options after the standard ones. The assertions return only from
    // this function, so the calling test goes on after a failed start.
    void start_sim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {build_dir() + "/zub_app_sim",
                                         "--serve",
                                         dev.host("/srv"),
                                         "--time-scale",
                                         "0.001",
                                         "--trace"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must have its final contents before
        // this loop and must live until the spawn is done. The array ends with a null pointer, as
        // posix_spawn() requires.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes to the log; error output stays with the test's own. A second
        // start in the same test empties the log.
        posix_spawn_file_actions_addopen(&actions, 1, dev.host("/sim.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn() takes the path as it stands and does not search PATH. The child gets the
        // environment of this process.
        ASSERT_EQ(posix_spawn(&sim_pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Waits at most 200 times 25 ms, that is 5 s, and goes on as soon as the socket appears.
        // Without this wait the first zubfa run could come before the app listens.
        for (int i = 0; i < 200 && !dev.exists("/dev/socket/zub_app/vemo_file_s"); i++)
            std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(dev.exists("/dev/socket/zub_app/vemo_file_s")) << dev.read_file("/sim.log");
    }

    // Stops the app as a user would and gives its exit status.
    int stop_sim() {
        // Makes a repeated call harmless. It also keeps -1 away from kill(), where it would mean
        // every process that the caller may signal.
        if (sim_pid <= 0) return -1;
        kill(sim_pid, SIGTERM);
        int status = 0;
        // Waits until the app is really gone, so a test may look for removed files or start
        // another app on the same root right after.
        waitpid(sim_pid, &status, 0);
        sim_pid = -1;
        // An app killed by the signal itself gives -1, so a test that expects 0 also checks that
        // SIGTERM leads to an orderly exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ToolRun zubfa(const std::string& args) {
        // The limit of 20 s is added to every run made here, so a hanging download ends with an
        // exit status. Tests that need another time-out call run_command() themselves.
        return run_command(build_dir() + "/zubfa " + args + " --timeout 20");
    }

    // Checks status and text of one run. With the default empty text the second check always
    // holds, because find() of an empty string gives 0.
    void expect(const std::string& args, int status, const std::string& text = "") {
        ToolRun run = zubfa(args);
        EXPECT_EQ(run.status, status) << "zubfa " << args << "\n" << run.output;
        EXPECT_NE(run.output.find(text), std::string::npos) << "zubfa " << args << "\n"
                                                            << run.output;
    }

    // How zubfa names where a device path lies: below the emulated root on
    // a host build, nowhere in particular on the real device paths.
    std::string below_root() const {
#ifdef ZUB_DEVICE_PLATFORM_ON_HOST
        return "";
#else
        return " below the device root " + dev.root();
#endif
    }

    DeviceRoot dev;
    // -1 while no app runs. posix_spawn() fills it in and stop_sim() sets it back.
    pid_t sim_pid = -1;
};

TEST_F(ToolsTest, SocketDownloadsIntoADirectoryAndIntoMemory) {
    start_sim();
    ToolRun run = zubfa("download orva.bin --out /data/dl");
    ASSERT_EQ(run.status, 0) << run.output;
    // 14 is the length of "file=/data/dl/", and the 32 characters after it are the name under
    // which the file was stored.
    std::string name = run.output.substr(run.output.find("file=/data/dl/") + 14, 32);
    EXPECT_EQ(dev.read_file("/data/dl/" + name), kSample);
    ToolRun json = zubfa("download orva.bin --json --tid 9");
    EXPECT_EQ(json.status, 0) << json.output;
    nlohmann::json result = first_event(json_lines(json.output), "result");
    ASSERT_TRUE(result.is_object()) << json.output;
    EXPECT_EQ(result["transactionID"], 9);
    // The reported size is that of the served file, without a terminating NUL.
    EXPECT_EQ(result["dataSize"], strlen(kSample));
    expect("download orva.bin --client-version 1.1", 0, "key=orva.bin");
    EXPECT_EQ(stop_sim(), 0);
}

TEST_F(ToolsTest, SocketPeriodicDownloadAndUpload) {
    start_sim();
    expect("download orva.bin --periodic 300 --deliveries 2", 0, "2 deliveries, then cancelled");
    // This file is written through its host path, and --buffer gets that same host path, unlike
    // --out above, which takes a path on the device.
    std::ofstream(dev.host("/debug.log")) << "log line\n";
    expect("upload --buffer " + dev.host("/debug.log") + " --file-id 5 --seq 4", 0,
           "16 Upload Request Accepted");
    // The number given with --seq turns up in the app's trace, so it has travelled through the
    // upload's meta header and been decoded on the other side.
    EXPECT_NE(dev.read_file("/sim.log").find("seqno=4"), std::string::npos);
}

TEST_F(ToolsTest, SocketFailuresExitWithTheirResultCode) {
    start_sim();
    expect("download missing.bin", 4, "Download Error");
    // The longest interval: even scaled down, it outlasts a slow machine's
    // second zubfa run.
    std::string throttled =
        "download orva.bin --throttle-limit 1 --throttle-category UMB --throttle-interval 43200";
    // The first run uses up the only admission. 43200 minutes scaled by 0.001 are still about 43
    // minutes, so the second run surely falls within the window.
    expect(throttled, 0);
    expect(throttled, 10, "Throttling Error");
    expect("download orva.bin --client-version 3.0", 2, "Bad Request");
    // The running app has to go first, because a second one on the same root is refused.
    stop_sim();

    // The fault breaks the transfer off after it has begun, which must be reported as a transport
    // error and not as a missing file.
    start_sim({"--fault", "close-mid-body"});
    expect("download orva.bin", 3, "Transport Error");
    stop_sim();
    // Nobody listens: the library gives up after its connection attempts.
    expect("download orva.bin", 1, "Not Available");
}

TEST_F(ToolsTest, DropboxDownloadsDeferredAndPeriodic) {
    start_sim();
    expect("download orva.bin --variant dropbox", 0,
           "memory=" + std::to_string(strlen(kSample)) + " bytes");
    // The request is made while the app counts as stopped for 0.2 s, so it has to wait and be
    // served afterwards instead of failing.
    expect("download orva.bin --variant dropbox --app-stopped-for 0.2 --client 200", 0,
           "request waits for the app");
    expect("download orva.bin --variant dropbox --periodic 300 --deliveries 2", 0,
           "2 deliveries, then cancelled");
    expect("download missing.bin --variant dropbox", 4, "Download Error");
    expect("upload --file /data/x --variant dropbox", 2, "Bad Request");
    EXPECT_EQ(stop_sim(), 0);
}

TEST_F(ToolsTest, RefusalsAndFailuresSayWhy) {
    start_sim();
    // The library's reason is a debug line, hidden at the default level.
    expect("download orva.bin --periodic 10", 2,
           "\nrefused: zubfagent_start_download_sys_impl(): invalid parameter:periodicInterval\n");
    // The reason names the function of the dropbox variant, which shows that --variant also
    // decides which of the two entry points checks the parameters.
    expect("download orva.bin --variant dropbox --conn-type 3", 2,
           "refused: zubfagent_start_download_hal_impl(): invalid parameter:connectionType");
    expect("download orva.bin --out /data/nowhere", 5,
           "cause: --out directory /data/nowhere does not exist" + below_root());

    // The same refusal as JSON: the reason becomes an event of its own, with kind, source and text
    // as separate members.
    ToolRun json = zubfa("download orva.bin --periodic 10 --json");
    EXPECT_EQ(json.status, 2) << json.output;
    nlohmann::json reason = first_event(json_lines(json.output), "reason");
    ASSERT_TRUE(reason.is_object()) << json.output;
    EXPECT_EQ(reason["kind"], "refused");
    EXPECT_EQ(reason["source"], "library");
    EXPECT_EQ(reason["text"],
              "zubfagent_start_download_sys_impl(): invalid parameter:periodicInterval");
    EXPECT_EQ(stop_sim(), 0);

    // Done after the app has stopped, so what is tested is the library's view of an absent app.
    // Both reasons must appear: the library's own line and the explanation of what counts as
    // installed.
    dev.set_app_installed(false);
    ToolRun missing = zubfa("download orva.bin");
    EXPECT_EQ(missing.status, 19) << missing.output;
    for (const std::string& why : std::vector<std::string>{
             "refused: zubfagent_initialize ZUB is missing, so reply DISABLED\n",
             "refused: the ZUB app counts as installed when /system/system_ext/app/ZUB/ZUB.apk "
             "exists" +
                 below_root() + "\n"})
        EXPECT_NE(missing.output.find(why), std::string::npos) << missing.output;
}

TEST_F(ToolsTest, VerboseStreamsTheLibraryLog) {
    start_sim();
    expect("download orva.bin --verbose", 0,
           "library V/zub_file_agent: API zubfagent_start_download_sys_impl() called");
    // With both options the log lines become JSON events, so they do not disturb the parsing of
    // the rest of the output.
    ToolRun json = zubfa("download orva.bin --variant dropbox --verbose --json");
    EXPECT_EQ(json.status, 0) << json.output;
    nlohmann::json log = first_event(json_lines(json.output), "log");
    ASSERT_TRUE(log.is_object()) << json.output;
    EXPECT_EQ(log["priority"], "V");
    EXPECT_EQ(log["tag"], "zub_file_agent");
}

TEST_F(ToolsTest, JsonLinesParseWhateverBytesTheKeyHolds) {
    start_sim();
    // The shell gets \377 and its printf turns it into the byte 0xff, which is never valid in
    // UTF-8. No such file is served, hence the download error 4, and the result line must still
    // parse.
    ToolRun run = zubfa("download \"$(printf 'ab\\377c')\" --variant dropbox --json");
    EXPECT_EQ(run.status, 4) << run.output;
    nlohmann::json result = first_event(json_lines(run.output), "result");
    ASSERT_TRUE(result.is_object()) << run.output;
    // The expected string is written in two pieces because a "c" directly after \xbd would be read
    // as another hexadecimal digit.
    EXPECT_EQ(result["key"],
              "ab\xef\xbf\xbd"
              "c");  // the byte 0xff became U+FFFD
}

TEST_F(ToolsTest, VersionsAndPlainRangeMessages) {
    expect("--version", 0, "zubfa 1.");
    ToolRun sim = run_command(build_dir() + "/zub_app_sim --version");
    EXPECT_EQ(sim.status, 0);
    EXPECT_NE(sim.output.find("zub_app_sim 1."), std::string::npos) << sim.output;
    ToolRun bad = zubfa("download orva.bin --deliveries 0");
    // 64 stands for an unusable command line, as opposed to 2, with which zubfa reports a request
    // that was refused.
    EXPECT_EQ(bad.status, 64);
    EXPECT_NE(bad.output.find("--deliveries: 0 is not above 0"), std::string::npos) << bad.output;
    EXPECT_EQ(bad.output.find("17976931348623157"), std::string::npos) << bad.output;
}

TEST_F(ToolsTest, TheReasonLinesNameTheRealCause) {
    start_sim();
    // Each row pairs a mistake with the line that must explain it. A misspelt subcommand exits
    // with 64, while the others reach the request itself and exit with 2.
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"download orva.bin --job-wait 10", 2,
         "refused: jobMaxWaitTime must be 0, or 300 to 31536000 on this userdebug build"},
        {"download orva.bin --periodic 10", 2,
         "refused: periodicInterval must be 300 to 31536000 on this userdebug build"},
        // The library's own line of the failed open, not the step's code passed on.
        {"upload --file /data/no-such-file", 2, "cause: client_send_upload_file_request"},
        {"upload --file /data/x --variant dropbox", 2,
         "refused: the dropbox variant takes no uploads"},
        {"dowload orva.bin", 64, "zubfa: unknown subcommand 'dowload'"},
    };
    for (const Case& c : cases) expect(c.args, c.status, c.says);
}

TEST_F(ToolsTest, AnUnsupportedDeviceIsNamedAsSuch) {
    // Written before the app starts, so both programs find the property as false from the
    // beginning.
    dev.write_file("/vendor/build.prop", "ro.vendor.dwo.va_aosp.support=false\n");
    start_sim();
    expect("download orva.bin", 19, "ro.vendor.dwo.va_aosp.support is not true");
}

TEST_F(ToolsTest, AConnectThatFailsNamesTheSocketAndTheShorterTimeOut) {
    // The library gives up first (100 attempts at this test's sleep scale).
    ToolRun run = run_command(build_dir() + "/zubfa download orva.bin --timeout 20");
    // No app is started in this test, so nothing creates the socket, and the library runs through
    // all its attempts within the 20 s.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("no app answered on the socket /dev/socket/zub_app/vemo_file_s"),
              std::string::npos)
        << run.output;
    // zubfa's time-out ends first, and says so.
    run = run_command("ZUB_FILE_AGENT_SLEEP_SCALE=0.05 " + build_dir() +
                      "/zubfa download orva.bin --timeout 0.3");
    // 100 attempts, 1 s apart and scaled by 0.05, take about 5 s, far more than the 0.3 s allowed.
    // So zubfa ends first, with its own status 124 instead of the library's 1.
    EXPECT_EQ(run.status, 124) << run.output;
    EXPECT_NE(run.output.find("--timeout 0.3 s ended zubfa before the library's 100 connect "
                              "attempts, 1 s apart at sleep scale 0.05 (about 5 s)"),
              std::string::npos)
        << run.output;
}

TEST_F(ToolsTest, AStopSignalCancelsAPeriodicDownloadAndEndsTheAgent) {
    start_sim();
    for (const char* variant : {"socket", "dropbox"}) {
        // An inner shell starts zubfa in the background, interrupts it after a second and passes
        // on its status through wait. A shell without job control starts background commands with
        // SIGINT ignored, so zubfa has to set up its own handling for this to work. With 1000
        // deliveries asked for, the download cannot be finished by then.
        ToolRun run =
            run_command("sh -c '" + build_dir() + "/zubfa download orva.bin --variant " + variant +
                        " --periodic 300 --deliveries 1000 --timeout 20 & p=$!; "
                        "sleep 1; kill -INT $p; wait $p'");
        // 130 is 128 plus 2, the number of SIGINT, the usual status of an interrupted command.
        EXPECT_EQ(run.status, 130) << variant << "\n" << run.output;
        EXPECT_NE(run.output.find("14 Download Cancelled"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("exit    130  interrupted by Interrupt, download cancelled"),
                  std::string::npos)
            << run.output;
    }
}

TEST_F(ToolsTest, TheAppRefusesAnUnusableCommandLineWithTwo) {
    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        {"--serve " + dev.host("/srv") + " --no-such-option", "--no-such-option"},
        {"--serve " + dev.host("/srv") + " --time-scale fast", "--time-scale"},
        {"--serve " + dev.host("/no-such-dir"), "--serve"},
        {"--trace", "nothing to serve: give --serve DIR"},
        {"--serve " + dev.host("/srv") + " --serve-nothing", "excludes"},
    };
    for (const Case& c : cases) {
        // The app is run in the foreground and read until its output ends. This works because it
        // exits by itself on a bad command line; if it began to serve, the call would not return.
        ToolRun sim = run_command(build_dir() + "/zub_app_sim " + c.args);
        EXPECT_EQ(sim.status, 2) << c.args << "\n" << sim.output;
        EXPECT_NE(sim.output.find(c.says), std::string::npos) << c.args << "\n" << sim.output;
    }
}

TEST_F(ToolsTest, TheReadyFileStandsWhileTheAppServes) {
    start_sim({"--ready-file", dev.host("/ready")});
    // start_sim() waits for the socket only, so the ready file needs a wait of its own, again 5 s
    // at most.
    for (int i = 0; i < 200 && !dev.exists("/ready"); i++) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(dev.exists("/ready")) << dev.read_file("/sim.log");
    EXPECT_TRUE(dev.exists("/data/misc/zub/down/51"));
    // The file holds the process number of the app and a newline, and it must be the very process
    // that this test spawned.
    EXPECT_EQ(dev.read_file("/ready"), std::to_string(sim_pid) + "\n");
    expect("download orva.bin", 0, "0 OK");
    EXPECT_EQ(stop_sim(), 0);
    // stop_sim() has already waited for the exit, so the file must be gone by now and no further
    // wait is needed.
    EXPECT_FALSE(dev.exists("/ready"));
}

TEST_F(ToolsTest, ASecondAppOnTheSameRootIsRefused) {
    start_sim();
    ToolRun second =
        run_command(build_dir() + "/zub_app_sim --serve " + dev.host("/srv") + " --trace");
    // Status 3 sets this case apart from the 2 of an unusable command line. The message names the
    // process that holds the root, which is the one started above.
    EXPECT_EQ(second.status, 3) << second.output;
    EXPECT_NE(second.output.find("another zub_app_sim (process " + std::to_string(sim_pid) +
                                 ") already serves the device root"),
              std::string::npos)
        << second.output;
    expect("download orva.bin", 0, "0 OK");  // the first one still serves
    EXPECT_EQ(stop_sim(), 0);
}

TEST(ToolsRoot, BothToolsRefuseARootTooLongForTheSocket) {
    // This test does not use the fixture, whose SetUp() makes this check for the others, so it has
    // to make it itself.
    if (!tools_built()) GTEST_SKIP() << "tools not built";
    std::string root = "/tmp/" + std::string(72, 'r');  // 77 bytes: one too many
    ToolRun client = run_command(build_dir() + "/zubfa download k --root " + root);
    EXPECT_EQ(client.status, 64) << client.output;
    EXPECT_NE(client.output.find("use a root of at most 76 bytes"), std::string::npos)
        << client.output;
    // Both tools name the same limit but keep their own status for a bad command line: 64 for
    // zubfa and 2 for the app.
    ToolRun sim = run_command(build_dir() + "/zub_app_sim --root " + root);
    EXPECT_EQ(sim.status, 2) << sim.output;
    EXPECT_NE(sim.output.find("use a root of at most 76 bytes"), std::string::npos) << sim.output;
}

}  // namespace
