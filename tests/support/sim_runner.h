// The reference app's engine on a thread of the test, below a test's
// device root, and a raw client that speaks the socket protocol the way the
// library does.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "zub_app/sim_engine.h"
#include "zub_file_agent.h"

class SimRunner {
public:
    // Starts the engine at once; started() tells whether it could.
    explicit SimRunner(const zub_app::SimConfig& config);
    ~SimRunner();
    SimRunner(const SimRunner&) = delete;
    SimRunner& operator=(const SimRunner&) = delete;

    bool started() const { return started_; }
    // Has the engine forget what a gone dropbox client left (as SIGHUP does).
    void clear() { engine_.request_clear(); }
    // Stops the engine and gives everything it printed.
    std::string stop();

private:
    std::ostringstream out_;
    zub_app::SimEngine engine_;
    bool started_ = false;
    std::thread thread_;
};

class RawAppClient {
public:
    explicit RawAppClient(const std::string& root);
    ~RawAppClient();
    RawAppClient(const RawAppClient&) = delete;
    RawAppClient& operator=(const RawAppClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends a record (len set to the payload's size) and the payload.
    bool send_request(uint32_t type, int32_t clientId, const std::string& fname,
                      const std::string& payload, uint32_t tid = 0);
    bool send_raw(const std::string& bytes);
    // Reads one result and the body its type carries (types 4, 5, 10, 11).
    bool read_result(FileAgent_ControlMsg* msg, std::string* body = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the app ends the connection before the time-out.
    bool wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();
    int fd_for_test() const { return fd_; }

private:
    int fd_ = -1;
};
