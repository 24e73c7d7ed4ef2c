// A GDB remote server for one DebugTarget: listens on a TCP address (127.0.0.1 unless
// told otherwise), serves one client at a time and refuses others (their packets are
// answered with an error that says why, which GDB prints; one that never speaks the
// protocol gets the same as a line), and runs the target on a thread of its own so that
// Ctrl-C and new connections are seen while it runs. A client that goes away leaves the
// target as it was, running or halted; the next client to attach halts it, as a probe
// does.
//
// A client is attached by its first bytes, when they are the protocol's; one that opens
// with anything else (an HTTP request a web page made, telnet) is closed at once with a
// line in the log, the target untouched. Nothing a client sent runs after it has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug/DebugTarget.h"
#include "debug/Rsp.h"

namespace vboard::debug {

struct GdbServerSettings {
    std::string address = "127.0.0.1";
    uint16_t port = 3333;  // 0: any free port
    size_t packetSize = 4096;
    // Lines for the person at the terminal: attaches, detaches, refusals.
    std::function<void(const std::string&)> log;
};

class GdbServer {
public:
    GdbServer(DebugTarget& target, GdbServerSettings settings);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds and listens; throws std::runtime_error when it cannot.
    void listen();
    uint16_t port() const { return port_; }
    // The target runs free until the first client attaches (a board that was not
    // started halted).
    void startRunning();
    // Serves clients until stop() is called from another thread.
    void serve();
    // Takes a socket already connected to a client, as if it had been accepted; call
    // before serve(). Works without listen() (the fuzzer's socketpair). The client is
    // attached once its first bytes are read.
    void adopt(int fd);
    void stop();

    // The most bytes the client's connection has held at once (Rsp::buffered()).
    size_t peakBuffered() const { return peakBuffered_; }

    // Called on the serving thread whenever a resume ends, client or not.
    void setStopObserver(std::function<void(const StopEvent&)> observer) { observer_ = std::move(observer); }

private:
    // A connection refused while another client is attached, answered until it hangs up
    // or its time is up.
    struct Refused {
        int fd;
        Rsp rsp;
        std::chrono::steady_clock::time_point until;
        int answered = 0;
        bool logged = false;
    };

    void acceptClient();
    void refuse(int fd);
    bool answerRefused(Refused& r);
    void closeRefused(size_t i);
    void logForeign(const Rsp& rsp) const;
    void attachClient();
    void closeClient();
    void dropClient(const char* why);
    void onClientData();
    void processEvents();
    void onRunEnded();
    // The client's continue or step.
    void resume(bool step);
    void startRun(bool step);
    void haltAndWait();
    void finishRun();
    void sendStop(const StopEvent& stop);
    void resetTarget();

    // Packets (GdbPackets.cpp).
    void handle(const std::string& packet);
    std::string handleQuery(const std::string& packet);
    std::string handleV(const std::string& packet, bool& resumed);
    std::string readMemory(const std::string& args);
    std::string writeMemory(const std::string& args, bool binary);
    std::string breakpoint(const std::string& packet);
    std::string monitor(const std::string& command);
    std::optional<std::string> runMonitor(const std::string& cmd, const std::vector<std::string>& args);
    std::string haltedText();
    std::optional<std::string> registersText(const std::vector<std::string>& args);
    std::optional<std::string> memoryText(bool write, unsigned size, const std::vector<std::string>& args);
    std::string xfer(const std::string& document, const std::string& range);
    std::string targetXml() const;
    std::string memoryMapXml() const;

    void log(const std::string& line) const;

    DebugTarget& target_;
    GdbServerSettings settings_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int clientFd_ = -1;
    bool attached_ = false;  // the client has spoken the protocol
    std::vector<Refused> refused_;
    int wake_[2] = {-1, -1};  // the run thread and stop() wake the poll
    std::unique_ptr<Rsp> rsp_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> peakBuffered_{0};
    std::function<void(const StopEvent&)> observer_;

    std::thread runner_;
    std::atomic<bool> halt_{false};
    std::atomic<bool> runDone_{false};
    bool running_ = false;
    bool replyPending_ = false;  // the client waits for a stop reply
    StopEvent result_;           // written by the run thread, read after the join
    StopEvent lastStop_;
    // GDB on ARM takes a watchpoint as hit before the access and steps over it with the
    // watchpoints out; the target stops after the access, so that step is done already.
    bool watchStepDone_ = false;
};

}  // namespace vboard::debug
