// The live view: the report's page served over HTTP while the board runs, with the
// controls a bench has (pause, run, step to the next byte, speed, reset, faults).
//
// The board's run loop stays on the thread that calls run(); the HTTP server answers on
// its own threads and meets the loop only here: controls go in through a queue, and the
// chunks of the page's data come out through a bounded list that every event stream reads.
//
//   GET  /                 the page
//   GET  /events           server-sent events: "reset" or "window" (a store to start
//                          afresh from), then one "chunk" per update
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
//
// Only its own page may use it. Every request names this server in its Host (127.0.0.1,
// localhost, [::1] or the address it listens on, with its port or none), else 421: a
// page whose name was rebound to 127.0.0.1 gets nothing. A request with an Origin other
// than the page's own is refused (403), and a control (every POST) without an Origin must
// carry `X-Vboard: 1`, with Content-Type application/json or application/octet-stream
// (415 else): neither can come from another site without a preflight, and no answer ever
// grants one (no Access-Control-* headers). Sizes are capped: request line (414), header
// lines and their count (431), body (413), event streams (503 past kMaxStreams, with
// workers kept for the page and the controls).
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
class DataSink;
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
    // The chunks kept for tabs that are behind; a tab further behind, or a new one once
    // older chunks are gone, starts afresh from a window of the record.
    size_t keptChunkBytes = 16 << 20;
};

class LiveServer {
public:
    // Event streams open at once; past it a tab is told why (503).
    static constexpr int kMaxStreams = 32;
    // Workers beyond the streams', for the page, the state and the controls.
    static constexpr int kSpareWorkers = 16;
    static constexpr size_t kMaxRequestLine = 8192;
    static constexpr size_t kMaxHeaderLine = 8192;
    static constexpr size_t kMaxHeaders = 64;          // header lines of one request
    static constexpr size_t kMaxHeaderBytes = 32 * 1024;
    // A body: the most a USART takes at a time (minutes of typing at 115,200 baud).
    static constexpr size_t kMaxBody = 64 * 1024;

    // Makes a fresh board with the image loaded and these faults, at power-on.
    using BoardFactory = std::function<std::unique_ptr<Board>(const BoardFaults&)>;

    LiveServer(BoardFactory factory, BoardFaults faults, LiveSettings settings = {});
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds to host:port (port 0: any free one) and starts answering; returns the port.
    // Throws std::runtime_error when it cannot bind.
    int listen(const std::string& host, int port);
    // Where the page is, once listening: http://127.0.0.1:8080/ (an IPv6 address in brackets).
    std::string url() const { return "http://" + self_ + "/"; }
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

    // A tab's place in what was published: the start it began from, the next chunk.
    struct Cursor {
        uint64_t epoch = 0;  // none yet
        uint64_t next = 0;
    };
    struct Published {
        uint64_t seq;
        std::shared_ptr<const std::string> event;  // as it goes out on the stream
    };

    void serve();
    bool streamTo(Cursor& cursor, httplib::DataSink& sink);
    std::string submit(std::string what, std::string arg = {}, std::string value = {});
    void apply(Control& c);
    void restart();
    void advance();
    void stepOneByte();
    void publish(bool force);
    void publishStart(const char* kind);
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
    // What a request's Host and Origin may say, and the address as served; set before
    // the server answers.
    std::vector<std::string> hosts_, origins_;
    std::string self_;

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
    // The start every tab begins from (a reset, or a window of the record), and the
    // chunks after it, the oldest dropped past keptChunkBytes.
    std::shared_ptr<const std::string> start_;
    uint64_t epoch_ = 0;         // counts starts
    uint64_t startSeq_ = 0;      // the first chunk after the start
    bool startStale_ = false;    // a chunk after it was dropped: it can start no one
    bool startWanted_ = false;   // a tab waits for a new start
    std::deque<Published> recent_;
    size_t recentBytes_ = 0;
    uint64_t nextSeq_ = 0;
    uint64_t generation_ = 0;    // counts resets
    std::string stateJson_;      // the latest live state
    std::atomic<int> streams_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace vboard
