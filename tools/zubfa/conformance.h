// zubfa conformance: holds the ZUB app that serves this device against the
// app's side of the contract, rule by rule, driving the real library through
// its public interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zubfa {

struct ConformanceOptions {
    std::string variant = "both";  // socket, dropbox or both
    std::string root;              // device root for the library ("" keeps the environment)
    std::string key;               // a key the app serves
    std::string missingKey = "zubfa-conformance-missing.bin";
    int32_t periodicInterval = 300;  // seconds
    bool throttle = false;           // check that throttle settings are honoured
    bool json = false;
    // The app's clock against real time: a simulator's --time-scale.  Every
    // interval and time limit the battery expects is scaled by it.
    double appTimeScale = 1;
    double answerLimit = 60;  // app seconds an answer may take
    int32_t clientId = 51;
    int32_t otherClientId = 200;  // the second client of the cancellation's scope
    // What the app was given to serve under key: a file, or the directory
    // whose file of that name it serves ("" when unknown).
    std::string expectFile;
    std::string serveDir;
    bool quick = false;  // leave out the watches that last several intervals
    // Only these rules are judged, and only the scenarios they need are
    // run (empty: every rule).
    std::vector<std::string> rules;
    // Commands that take the app's network down and bring it back (for the
    // simulator: kill -USR1 / -USR2 of its process); "" when the app offers none.
    std::string networkOff;
    std::string networkOn;
};

enum class Verdict { Pass, Fail, Skip };

struct RuleResult {
    std::string variant;  // "socket" or "dropbox"
    std::string rule;
    Verdict verdict = Verdict::Fail;
    std::string evidence;  // one line: what was seen, and when
    double seconds = 0;    // how long its scenario took
};

// Adds the conformance command and its options to app.
CLI::App* add_conformance_command(CLI::App& app, ConformanceOptions& options);

// Runs the battery of every chosen variant, printing each rule as it is
// judged; 0 when no rule failed, 1 otherwise.
int run_conformance(const ConformanceOptions& options);

}  // namespace zubfa
