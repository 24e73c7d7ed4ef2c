// The live view: the report's page served over HTTP while the board runs, with the
// controls a bench has (pause, run, step to the next byte, speed, reset, faults).
//
// The board's run loop stays on the thread that calls run(); the HTTP server answers on
// its own threads and meets the loop only here: controls go in through a queue, and the
// chunks of the page's data come out through a list that every event stream reads.
//
//   GET  /                 the page
//   GET  /events           server-sent events: "reset", then one "chunk" per update
//   GET  /api/state        the live state as JSON
//   POST /api/run | pause | step | reset
//   POST /api/speed?to=realtime|10x|max
//   POST /api/fault?name=nmi|irq[&irq=N]                      now
//   POST /api/fault?name=no-osc-in|pll-never-locks|switch-never-confirmed|spi-stuck&on=0|1
//                                                             from a reset, which follows
//   POST /api/uart?n=1|2|3    the body's bytes arrive on USARTn's RX from the device time
//                             the loop takes them, one after the other at its frame rate
// A control answers 200 with the state after it took effect, 400 with one line of text
// when malformed; any other path is 404.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "app/Runner.h"

namespace httplib {
class Server;
}

namespace vboard {

enum class Speed { Realtime, Ten, Max };

struct LiveSettings {
    Speed speed = Speed::Realtime;
    bool paused = false;
    uint64_t spiStuckFrame = 1;  // which frame the SPI fault sticks after
    // Runs the slices, with its consoles and files; none: one of its own without them.
    // The factory attaches each board to it.
    Runner* runner = nullptr;
};

class LiveServer {
public:
    // Makes a fresh board with the image loaded and these faults, at power-on.
    using BoardFactory = std::function<std::unique_ptr<Board>(const BoardFaults&)>;

    LiveServer(BoardFactory factory, BoardFaults faults, LiveSettings settings = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds to host:port (port 0: any free one) and starts answering; returns the port.
    // Throws std::runtime_error when it cannot bind.
    int listen(const std::string& host, int port);
    // The run loop, on the calling thread, until stop().
    void run();
    // From any thread: ends run() and the server.
    void stop();
    // From a signal handler: run() ends within a slice and then stops the server.
    void requestStop() { stopping_ = true; }
    // The board as the run left it (loop thread, or after run()).
    Board& board() { return *board_; }

private:
    struct Control {
        std::string what, arg;
        std::string value;  // a fault's on or off, the bytes for a USART
        std::promise<std::string> done;  // the state afterwards
    };

    void serve();
    std::string submit(std::string what, std::string arg = {}, std::string value = {});
    void apply(Control& c);
    void restart();
    void advance();
    void stepOneByte();
    void publish(bool force);
    std::string liveJson();  // loop thread only

    BoardFactory factory_;
    BoardFaults faults_;
    LiveSettings settings_;
    std::unique_ptr<Runner> ownRunner_;
    Runner& runner_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<class ReportData> data_;
    std::unique_ptr<httplib::Server> http_;
    std::thread httpThread_;

    // Loop state.
    std::string state_ = "running";  // running, paused, or the stop that ended the run
    bool halted_ = false;            // faulted or locked up: time stands still until reset
    std::string note_;               // what the last control left to say
    Pacer pacer_;
    Picos maxSlice_ = 20 * kPicosPerMillisecond;
    Picos lastPublished_ = 0;
    double lastPublishWall_ = 0;

    // Shared with the HTTP threads.
    std::mutex controlsMutex_;
    std::condition_variable controlsReady_;
    std::deque<std::shared_ptr<Control>> controls_;
    mutable std::mutex chunksMutex_;
    std::condition_variable chunksGrew_;
    std::vector<std::string> chunks_;  // since the last reset
    uint64_t generation_ = 0;          // counts resets
    std::string stateJson_;            // the latest live state
    std::atomic<bool> stopping_{false};
};

}  // namespace vboard
