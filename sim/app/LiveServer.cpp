#include "app/LiveServer.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "record/ReportWriter.h"

namespace vboard {

namespace {

using Wall = std::chrono::steady_clock;

double wallSeconds() { return std::chrono::duration<double>(Wall::now().time_since_epoch()).count(); }

double speedFactor(Speed s) { return s == Speed::Max ? 0 : s == Speed::Ten ? 10 : 1; }

const char* speedName(Speed s) {
    switch (s) {
        case Speed::Realtime: return "realtime";
        case Speed::Ten: return "10x";
        case Speed::Max: return "max";
    }
    return "?";
}

constexpr double kPublishEvery = 0.05;        // s of wall time between chunks
constexpr double kMaxSliceWall = 0.02;        // s of wall time one slice of the max speed aims at
// A step gives up when no byte comes in this much device time.
constexpr Picos kStepLimit = 30 * kPicosPerSecond;
// What one request may put on a USART's RX: minutes of typing at 115,200 baud.
constexpr size_t kMaxUartInput = 64 * 1024;

const char* const kToggles[] = {"no-osc-in", "pll-never-locks", "switch-never-confirmed", "spi-stuck"};

bool isToggle(const std::string& name) {
    for (const char* t : kToggles)
        if (name == t) return true;
    return false;
}

}  // namespace

LiveServer::LiveServer(BoardFactory factory, BoardFaults faults, LiveSettings settings)
    : factory_(std::move(factory)),
      faults_(faults),
      settings_(settings),
      ownRunner_(settings.runner ? nullptr : std::make_unique<Runner>()),
      runner_(settings.runner ? *settings.runner : *ownRunner_),
      data_(std::make_unique<ReportData>()) {
    if (settings_.paused) state_ = "paused";
}

LiveServer::~LiveServer() {
    stop();
    if (httpThread_.joinable()) httpThread_.join();
    runner_.detach();
}

int LiveServer::listen(const std::string& host, int port) {
    // A tab closed mid-write must end its stream, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    http_ = std::make_unique<httplib::Server>();
    // Every event stream holds a worker for as long as its tab is open.
    http_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    if (!board_) restart();  // the first state is there before the first request
    serve();
    const int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
    if (bound < 0) throw std::runtime_error(fmt::format("cannot listen on {}:{}", host, port));
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    return bound;
}

void LiveServer::stop() {
    stopping_ = true;
    controlsReady_.notify_all();
    chunksGrew_.notify_all();
    if (http_) http_->stop();
}

void LiveServer::serve() {
    auto& s = *http_;
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(reportPage("null"), "text/html; charset=utf-8");
    });
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(chunksMutex_);
        res.set_content(stateJson_ + "\n", "application/json");
    });
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        struct Cursor {
            uint64_t generation = UINT64_MAX;
            size_t next = 0;
        };
        auto cursor = std::make_shared<Cursor>();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [this, cursor](size_t, httplib::DataSink& sink) {
            std::string out;
            {
                std::unique_lock lock(chunksMutex_);
                chunksGrew_.wait_for(lock, std::chrono::seconds(2), [&] {
                    return stopping_ || cursor->generation != generation_ || cursor->next < chunks_.size();
                });
                if (stopping_) return false;
                if (cursor->generation != generation_) {
                    cursor->generation = generation_;
                    cursor->next = 0;
                    out += "event: reset\ndata: {}\n\n";
                }
                for (; cursor->next < chunks_.size(); ++cursor->next) out += "event: chunk\ndata: " + chunks_[cursor->next] + "\n\n";
            }
            if (out.empty()) out = ": still running\n\n";
            // False once the tab has gone: the stream ends, the run does not notice.
            return sink.write(out.data(), out.size());
        });
    });

    auto answer = [](httplib::Response& res, const std::string& state) {
        if (state.rfind("error: ", 0) == 0) {
            res.status = 503;
            res.set_content(state.substr(7) + "\n", "text/plain");
        } else {
            res.set_content(state + "\n", "application/json");
        }
    };
    auto bad = [](httplib::Response& res, const std::string& line) {
        res.status = 400;
        res.set_content("bad request: " + line + "\n", "text/plain");
    };
    s.Post(R"(/api/(run|pause|step|reset))", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        if (!req.params.empty()) return bad(res, "/api/" + std::string(req.matches[1]) + " takes no parameters");
        answer(res, submit(req.matches[1]));
    });
    s.Post("/api/speed", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        const std::string to = req.get_param_value("to");
        if (to != "realtime" && to != "10x" && to != "max")
            return bad(res, "speed wants to=realtime, to=10x or to=max, not '" + to + "'");
        answer(res, submit("speed", to));
    });
    s.Post("/api/fault", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("name");
        if (name == "nmi") return answer(res, submit("nmi"));
        if (name == "irq") {
            const std::string irq = req.has_param("irq") ? req.get_param_value("irq") : "0";
            int n = -1;
            try {
                size_t used = 0;
                n = std::stoi(irq, &used);
                if (used != irq.size()) n = -1;
            } catch (const std::exception&) {
            }
            if (n < 0 || n > 42) return bad(res, "irq wants a device interrupt number 0-42, not '" + irq + "'");
            return answer(res, submit("irq", std::to_string(n)));
        }
        if (!isToggle(name))
            return bad(res, "no fault '" + name +
                                "'; there are nmi, irq, no-osc-in, pll-never-locks, switch-never-confirmed, spi-stuck");
        const std::string on = req.has_param("on") ? req.get_param_value("on") : "1";
        if (on != "0" && on != "1") return bad(res, "on wants 0 or 1, not '" + on + "'");
        answer(res, submit("fault", name, on));
    });
    s.Post("/api/uart", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        const std::string n = req.get_param_value("n");
        if (n != "1" && n != "2" && n != "3") return bad(res, "uart wants n=1, n=2 or n=3, not '" + n + "'");
        if (req.body.empty()) return bad(res, "uart wants the bytes to send in the body");
        if (req.body.size() > kMaxUartInput)
            return bad(res, fmt::format("uart takes at most {} bytes at a time, not {}", kMaxUartInput, req.body.size()));
        answer(res, submit("uart", n, req.body));
    });
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(res.status == 404 ? "not found: " + req.method + " " + req.path + "\n"
                                              : fmt::format("error {}\n", res.status),
                            "text/plain");
        }
    });
}

// From an HTTP thread: queues a control and waits until the loop has carried it out.
std::string LiveServer::submit(std::string what, std::string arg, std::string value) {
    auto c = std::make_shared<Control>();
    c->what = std::move(what);
    c->arg = std::move(arg);
    c->value = std::move(value);
    auto done = c->done.get_future();
    {
        std::lock_guard lock(controlsMutex_);
        controls_.push_back(c);
    }
    controlsReady_.notify_all();
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "error: the board is busy";
    return done.get();
}

void LiveServer::run() {
    if (!board_) restart();
    while (!stopping_) {
        std::deque<std::shared_ptr<Control>> todo;
        {
            std::unique_lock lock(controlsMutex_);
            const bool busy = state_ == "running" && !halted_;
            // At full speed the loop only looks in; paced or paused it waits for the wall clock.
            if (!(busy && settings_.speed == Speed::Max))
                controlsReady_.wait_for(lock, std::chrono::milliseconds(busy ? 10 : 50),
                                        [&] { return stopping_ || !controls_.empty(); });
            todo.swap(controls_);
        }
        for (auto& c : todo) {
            try {
                apply(*c);
                publish(true);
                c->done.set_value(liveJson());
            } catch (const std::exception& e) {
                c->done.set_value(std::string("error: ") + e.what());
            }
        }
        if (state_ == "running" && !halted_) advance();
        publish(false);
    }
    stop();
}

void LiveServer::apply(Control& c) {
    note_.clear();
    if (c.what == "run") {
        state_ = "running";
    } else if (c.what == "pause") {
        state_ = "paused";
    } else if (c.what == "step") {
        state_ = "paused";
        if (!halted_) stepOneByte();
    } else if (c.what == "reset") {
        restart();
    } else if (c.what == "speed") {
        settings_.speed = c.arg == "max" ? Speed::Max : c.arg == "10x" ? Speed::Ten : Speed::Realtime;
    } else if (c.what == "nmi") {
        board_->machine().pend(exc::NMI);
    } else if (c.what == "irq") {
        board_->machine().injectIrq(std::stoi(c.arg));
    } else if (c.what == "uart") {
        board_->uartReceive(std::stoi(c.arg), {c.value.begin(), c.value.end()});
    } else if (c.what == "fault") {
        const bool on = c.value == "1";
        if (c.arg == "no-osc-in") faults_.noOscIn = on;
        if (c.arg == "pll-never-locks") faults_.pllNeverLocks = on;
        if (c.arg == "switch-never-confirmed") faults_.switchNeverConfirmed = on;
        if (c.arg == "spi-stuck") faults_.spiBsyStuckFrame = on ? settings_.spiStuckFrame : 0;
        restart();  // these act from power-on
    }
    pacer_.setSpeed(speedFactor(settings_.speed), board_->clock().picos());
}

void LiveServer::restart() {
    runner_.detach();
    board_.reset();
    board_ = factory_(faults_);
    data_->restart();
    halted_ = false;
    if (state_ != "paused") state_ = "running";
    {
        std::lock_guard lock(chunksMutex_);
        chunks_.clear();
        ++generation_;
    }
    lastPublished_ = 0;
    publish(true);
    pacer_.setSpeed(speedFactor(settings_.speed), 0);
}

// One slice of the run, paced to the wall clock at the chosen speed; at full speed, as
// long as keeps the page up to date.
void LiveServer::advance() {
    const Picos now = board_->clock().picos();
    const double wall = wallSeconds();
    const Picos target = settings_.speed == Speed::Max ? now + maxSlice_ : pacer_.due(now);
    if (target <= now) return;
    RunOptions o;
    o.until = target;
    o.stopOnIdle = false;
    o.guard = target - now + kPicosPerSecond;
    const RunOutcome out = runner_.slice(*board_, o);
    if (settings_.speed == Speed::Max) {
        const double took = wallSeconds() - wall;
        if (took < kMaxSliceWall / 2 && maxSlice_ < 10 * kPicosPerSecond) maxSlice_ *= 2;
        if (took > kMaxSliceWall * 2 && maxSlice_ > kPicosPerMillisecond) maxSlice_ /= 2;
    }
    if (out.stop == Stop::Fault || out.stop == Stop::Lockup || out.stop == Stop::Guard) {
        halted_ = true;
        state_ = fmt::format("{}: {}", toString(out.stop), out.what);
    }
}

// Runs until the link has one byte more: the run stops right after the instruction at
// which the next frame completes (through idle spins), or gives up after kStepLimit of
// device time without one.
void LiveServer::stepOneByte() {
    Board& b = *board_;
    RunOptions o;
    o.untilByte = true;
    o.until = b.clock().picos() + kStepLimit;
    o.stopOnIdle = false;
    o.guard = kStepLimit + kPicosPerSecond;
    const RunOutcome out = b.run(o);
    if (out.stop == Stop::Fault || out.stop == Stop::Lockup || out.stop == Stop::Guard) {
        halted_ = true;
        state_ = fmt::format("{}: {}", toString(out.stop), out.what);
    } else if (out.stop != Stop::Byte) {
        note_ = "step: no byte in 30 s of device time; run, or step again to go on looking";
    }
}

std::string LiveServer::liveJson() {
    Board& mb = *board_;
    const int active = mb.machine().activeException();
    return fmt::format(
        R"({{"state":{},"speed":"{}","time":{},"bytes":{},"last":{},"note":{},"generation":{},"exception":{},"where":{},"calls":{},)"
        R"("faults":{{"no-osc-in":{},"pll-never-locks":{},"switch-never-confirmed":{},"spi-stuck":{}}}}})",
        jsonString(state_), speedName(settings_.speed), mb.clock().picos(), mb.link().bytes().size(),
        mb.link().lastByteTime().value_or(0), jsonString(note_), generation_, active, jsonString(mb.where()), jsonString(mb.callsText()), faults_.noOscIn, faults_.pllNeverLocks, faults_.switchNeverConfirmed,
        faults_.spiBsyStuckFrame != 0);
}

void LiveServer::publish(bool force) {
    const double wall = wallSeconds();
    const Picos now = board_->clock().picos();
    if (!force && (wall - lastPublishWall_ < kPublishEvery || now == lastPublished_)) return;
    lastPublishWall_ = wall;
    lastPublished_ = now;
    std::string chunk = data_->chunk(*board_);
    const std::string live = liveJson();
    chunk.pop_back();
    chunk += ",\"live\":" + live + "}";
    {
        std::lock_guard lock(chunksMutex_);
        chunks_.push_back(std::move(chunk));
        stateJson_ = live;
    }
    chunksGrew_.notify_all();
}

}  // namespace vboard
