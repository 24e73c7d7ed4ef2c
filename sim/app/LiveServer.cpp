#include "app/LiveServer.h"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "record/ReportWriter.h"

namespace vboard {

namespace {

using Wall = std::chrono::steady_clock;

// Seconds on the steady clock, so a change of the system time cannot disturb the pacing. Only
// differences between two readings mean anything.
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
// httplib's own limits, which it holds to when it reads a request line or a header line.
static_assert(LiveServer::kMaxRequestLine == CPPHTTPLIB_REQUEST_URI_MAX_LENGTH);
static_assert(LiveServer::kMaxHeaderLine == CPPHTTPLIB_HEADER_MAX_LENGTH);
// A large event goes out in pieces: httplib copies each piece it is handed.
constexpr size_t kWritePiece = 64 * 1024;

// apply() and liveJson() spell these names out again, so a new toggle has to be added there as
// well as here.
const char* const kToggles[] = {"no-osc-in", "pll-never-locks", "switch-never-confirmed", "spi-stuck"};

bool isToggle(const std::string& name) {
    for (const char* t : kToggles)
        if (name == t) return true;
    return false;
}

// Request text as a reply may quote it: control characters and backslashes escaped.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The whole text as a number in [lo, hi], digits only (no sign, space or suffix).
std::optional<int> wholeNumber(const std::string& text, int lo, int hi) {
    unsigned v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || at != end || v < static_cast<unsigned>(lo) || v > static_cast<unsigned>(hi))
        return std::nullopt;
    return static_cast<int>(v);
}

// One request per connection, read through a stream that caps the request line, the
// header lines, their count and the body as they arrive, before httplib holds them
// (it caps neither the number of header lines nor a chunked or unsized body). What is
// over a cap is answered here, with one line, and the rest of the exchange dropped.
class CappedStream final : public httplib::Stream {
public:
    CappedStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}

    bool is_readable() const override { return at_ < end_ || ready(POLLIN, readMs_); }
    bool is_writable() const override { return ready(POLLOUT, writeMs_) && alive(); }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }
    // After the answer the client may still be sending (a refused body, a second
    // request): a little of it is read, so that it reads the answer rather than a reset.
    void linger() {
        const auto until = Wall::now() + std::chrono::milliseconds(500);
        char sink[4096];
        for (size_t drained = 0; drained < kMaxRawBody && Wall::now() < until && ready(POLLIN, 50);) {
            const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
    }

private:
    // Body bytes as they come, chunk framing included.
    static constexpr size_t kMaxRawBody = 2 * LiveServer::kMaxBody;

    bool ready(short events, int ms) const {
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, ms) > 0 && (p.revents & events);
    }
    // Not closed by the peer: nothing to read, or something.
    bool alive() const {
        if (!ready(POLLIN, 0)) return true;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) > 0;
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const;
    bool take(const char* data, size_t n);
    bool refuse(int status, const char* reason, const std::string& line);

    int fd_, readMs_, writeMs_;
    enum class Part { RequestLine, Headers, Body } part_ = Part::RequestLine;
    size_t line_ = 0, headers_ = 0, headerBytes_ = 0, body_ = 0;
    char lastByte_ = 0;  // of the line so far
    bool refused_ = false;
    char buf_[4096] = {};
    size_t at_ = 0, end_ = 0;
};

void CappedStream::address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[64] = "";
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        port = ntohs(v6.sin6_port);
    }
    ip = host;
}

ssize_t CappedStream::read(char* ptr, size_t size) {
    if (refused_) return -1;
    if (at_ == end_) {
        if (!ready(POLLIN, readMs_)) return -1;
        const ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
        if (got <= 0) return got;
        at_ = 0;
        end_ = static_cast<size_t>(got);
    }
    size_t n = std::min(size, end_ - at_);
    if (part_ != Part::Body) {
        // Up to a line's end at most, so that each line is measured whole.
        if (const void* nl = std::memchr(buf_ + at_, '\n', n)) n = static_cast<size_t>(static_cast<const char*>(nl) - (buf_ + at_)) + 1;
    }
    if (!take(buf_ + at_, n)) return -1;
    std::memcpy(ptr, buf_ + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
}

// Counts what is read against the caps; `data` holds at most one line's end, at its end.
bool CappedStream::take(const char* data, size_t n) {
    if (part_ == Part::Body) {
        body_ += n;
        return body_ <= kMaxRawBody ||
               refuse(413, "Payload Too Large", fmt::format("request body over {} bytes", LiveServer::kMaxBody));
    }
    line_ += n;
    const bool ended = data[n - 1] == '\n';
    // The line without its CR LF (or LF).
    const size_t length = ended ? line_ - 1 - (line_ >= 2 && (n >= 2 ? data[n - 2] : lastByte_) == '\r') : line_;
    lastByte_ = data[n - 1];
    if (part_ == Part::RequestLine) {
        if (length > LiveServer::kMaxRequestLine)
            return refuse(414, "URI Too Long", fmt::format("request line over {} bytes", LiveServer::kMaxRequestLine));
        if (ended) part_ = Part::Headers, line_ = 0;
        return true;
    }
    headerBytes_ += n;
    if (length > LiveServer::kMaxHeaderLine)
        return refuse(431, "Request Header Fields Too Large",
                      fmt::format("a header line over {} bytes", LiveServer::kMaxHeaderLine));
    if (headerBytes_ > LiveServer::kMaxHeaderBytes)
        return refuse(431, "Request Header Fields Too Large",
                      fmt::format("headers over {} bytes", LiveServer::kMaxHeaderBytes));
    if (!ended) return true;
    line_ = 0;
    if (length == 0) {
        part_ = Part::Body;
        return true;
    }
    return ++headers_ <= LiveServer::kMaxHeaders ||
           refuse(431, "Request Header Fields Too Large",
                  fmt::format("more than {} header lines", LiveServer::kMaxHeaders));
}

bool CappedStream::refuse(int status, const char* reason, const std::string& line) {
    const std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n", status,
        reason, line.size() + 1, line);
    (void)write(answer.data(), answer.size());
    refused_ = true;
    return false;
}

ssize_t CappedStream::write(const char* ptr, size_t size) {
    if (refused_) return static_cast<ssize_t>(size);  // httplib's own answer to what was refused
    if (!ready(POLLOUT, writeMs_)) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
}

// httplib's server with the capped stream under it, one request per connection.
class CappedServer final : public httplib::Server {
    bool process_and_close_socket(socket_t sock) override {
        CappedStream stream(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                            static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
        bool closed = false;
        (void)process_request(stream, true, closed, nullptr);
        ::shutdown(sock, SHUT_WR);
        stream.linger();
        ::close(sock);
        return true;
    }
};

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
    http_ = std::make_unique<CappedServer>();
    http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + kSpareWorkers); };
    http_->set_payload_max_length(kMaxBody);
    // httplib's default lets a second server bind the same port (SO_REUSEPORT) and share
    // its clients; only a listener in TIME_WAIT may be taken over.
    http_->set_socket_options([](socket_t sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    if (!board_) restart();  // the first state is there before the first request
    errno = 0;
    const int bound = port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
    if (bound < 0)
        throw std::runtime_error(fmt::format("cannot listen on {}:{}{}", host, port,
                                             errno ? std::string(": ") + std::strerror(errno) : std::string()));
    // The names this server answers to, as a browser writes them in Host and Origin.
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
    const std::string given = lower(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (std::find(names.begin(), names.end(), given) == names.end()) names.push_back(given);
    self_ = fmt::format("{}:{}", given, bound);
    for (const std::string& name : names) {
        hosts_.push_back(name);
        hosts_.push_back(fmt::format("{}:{}", name, bound));
        origins_.push_back(fmt::format("http://{}:{}", name, bound));
        if (bound == 80) origins_.push_back("http://" + name);
    }
    serve();
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    // httplib's stop() ends only a server that has begun to listen.
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void LiveServer::stop() {
    // The flag is set before the wake-ups so that a woken waiter sees it. A waiter that misses the
    // wake-up still notices, because its wait times out: at most 50 ms in the loop, 2 s in an
    // event stream.
    stopping_ = true;
    controlsReady_.notify_all();
    chunksGrew_.notify_all();
    if (http_) http_->stop();
}

void LiveServer::serve() {
    auto& s = *http_;
    // Before anything is read of the body: whom the request is for and where it comes from.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto refuse = [&](int status, const std::string& line) {
            res.status = status;
            res.set_content(line + "\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        };
        const std::string host = req.get_header_value("Host");
        if (std::find(hosts_.begin(), hosts_.end(), lower(host)) == hosts_.end())
            return refuse(421, fmt::format("misdirected request: this is the live view at {}, not '{}'", self_,
                                           printable(host)));
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (std::find(origins_.begin(), origins_.end(), lower(origin)) == origins_.end())
                return refuse(403, fmt::format("forbidden: a request from another page's origin '{}'", printable(origin)));
        } else if (req.method == "POST" && req.get_header_value("X-Vboard") != "1") {
            return refuse(403, "forbidden: a control without the page's Origin needs the header X-Vboard: 1");
        }
        if (req.method == "POST") {
            const std::string type = req.get_header_value("Content-Type");
            const std::string media = lower(type.substr(0, type.find(';')));
            if (media != "application/json" && media != "application/octet-stream")
                return refuse(415, fmt::format("unsupported media type: a control is sent as application/json or "
                                               "application/octet-stream, not '{}'",
                                               printable(type)));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(reportPage("null"), "text/html; charset=utf-8");
    });
    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(chunksMutex_);
        res.set_content(stateJson_ + "\n", "application/json");
    });
    s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        if (streams_.fetch_add(1) >= kMaxStreams) {
            --streams_;
            res.status = 503;
            res.set_content(fmt::format("the live view already streams to {} tabs, its most; close one and reload\n",
                                        kMaxStreams),
                            "text/plain");
            return;
        }
        auto cursor = std::make_shared<Cursor>();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](size_t, httplib::DataSink& sink) { return streamTo(*cursor, sink); },
            [this](bool) { --streams_; });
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
            return bad(res, "speed wants to=realtime, to=10x or to=max, not '" + printable(to) + "'");
        answer(res, submit("speed", to));
    });
    s.Post("/api/fault", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("name");
        if (name == "nmi") return answer(res, submit("nmi"));
        if (name == "irq") {
            const std::string irq = req.has_param("irq") ? req.get_param_value("irq") : "0";
            const std::optional<int> n = wholeNumber(irq, 0, 42);
            if (!n) return bad(res, "irq wants a device interrupt number 0-42, not '" + printable(irq) + "'");
            return answer(res, submit("irq", std::to_string(*n)));
        }
        if (!isToggle(name))
            return bad(res, "no fault '" + printable(name) +
                                "'; there are nmi, irq, no-osc-in, pll-never-locks, switch-never-confirmed, spi-stuck");
        const std::string on = req.has_param("on") ? req.get_param_value("on") : "1";
        if (on != "0" && on != "1") return bad(res, "on wants 0 or 1, not '" + printable(on) + "'");
        answer(res, submit("fault", name, on));
    });
    s.Post("/api/uart", [this, answer, bad](const httplib::Request& req, httplib::Response& res) {
        const std::string n = req.get_param_value("n");
        if (n != "1" && n != "2" && n != "3") return bad(res, "uart wants n=1, n=2 or n=3, not '" + printable(n) + "'");
        if (req.body.empty()) return bad(res, "uart wants the bytes to send in the body");
        // A chunked body's size shows only once it is read.
        if (req.body.size() > kMaxBody) {
            res.status = 413;
            return;
        }
        answer(res, submit("uart", n, req.body));
    });
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        const std::string line = res.status == 404   ? "not found: " + printable(req.method) + " " + printable(req.path)
                                 : res.status == 413 ? fmt::format("request body over {} bytes", kMaxBody)
                                                     : fmt::format("error {}", res.status);
        res.set_content(line + "\n", "text/plain");
    });
}

// One turn of a tab's event stream: what was published since its cursor, or its start
// afresh when it is new or so far behind that the chunks it lacks are gone.
bool LiveServer::streamTo(Cursor& cursor, httplib::DataSink& sink) {
    std::vector<std::shared_ptr<const std::string>> out;
    {
        std::unique_lock lock(chunksMutex_);
        const auto behind = [&] {
            return cursor.epoch != epoch_ ? startStale_ : cursor.next < (recent_.empty() ? nextSeq_ : recent_.front().seq);
        };
        if (behind()) startWanted_ = true;  // the loop makes a new start at its next turn
        chunksGrew_.wait_for(lock, std::chrono::seconds(2), [&] {
            return stopping_ || (!behind() && (cursor.epoch != epoch_ || cursor.next < nextSeq_));
        });
        if (stopping_) return false;
        if (!behind()) {
            if (cursor.epoch != epoch_) {
                out.push_back(start_);
                cursor.epoch = epoch_;
                cursor.next = startSeq_;
            }
            for (const Published& p : recent_)
                if (p.seq >= cursor.next) out.push_back(p.event);
            cursor.next = nextSeq_;
        }
    }
    static const auto idle = std::make_shared<const std::string>(": still running\n\n");
    if (out.empty()) out.push_back(idle);
    // False once the tab has gone: the stream ends, the run does not notice.
    for (const auto& event : out)
        for (size_t at = 0; at < event->size(); at += kWritePiece)
            if (!sink.write(event->data() + at, std::min(kWritePiece, event->size() - at))) return false;
    return true;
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
            // A halted board counts as not busy even though state_ then holds the reason of the
            // stop, so the loop sleeps up to 50 ms instead of spinning.
            const bool busy = state_ == "running" && !halted_;
            // At full speed the loop only looks in; paced or paused it waits for the wall clock.
            if (!(busy && settings_.speed == Speed::Max))
                controlsReady_.wait_for(lock, std::chrono::milliseconds(busy ? 10 : 50),
                                        [&] { return stopping_ || !controls_.empty(); });
            // Takes the whole queue at once and releases the lock before applying it, so HTTP
            // threads can go on queueing while a long step or restart runs.
            todo.swap(controls_);
        }
        for (auto& c : todo) {
            try {
                apply(*c);
                // Forced, so that the state the client reads back is also in the event stream and
                // in /api/state before the promise is answered.
                publish(true);
                c->done.set_value(liveJson());
            } catch (const std::exception& e) {
                // The waiting client gets the exception as an error text; the loop carries on with
                // the next control.
                c->done.set_value(std::string("error: ") + e.what());
            }
        }
        if (state_ == "running" && !halted_) advance();
        publish(false);
    }
    // requestStop() sets nothing but the flag, so the streams are woken and the server is stopped
    // here.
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
    halted_ = false;
    if (state_ != "paused") state_ = "running";
    {
        std::lock_guard lock(chunksMutex_);
        ++generation_;
    }
    lastPublished_ = 0;
    publishStart("reset");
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
    // Both limits count from the present device time: the run gives up at 30 s, and the guard of
    // 31 s is reached only if that did not end it.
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

// Reads the board and the loop's state without a lock. HTTP threads therefore get the finished
// text from stateJson_ or from a promise and do not call this.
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
    bool wanted = false;
    {
        std::lock_guard lock(chunksMutex_);
        wanted = startWanted_ && startStale_;
    }
    if (wanted) return publishStart("window");
    const double wall = wallSeconds();
    const Picos now = board_->clock().picos();
    if (!force && (wall - lastPublishWall_ < kPublishEvery || now == lastPublished_)) return;
    lastPublishWall_ = wall;
    lastPublished_ = now;
    std::string chunk = data_->chunk(*board_);
    const std::string live = liveJson();
    chunk.pop_back();
    auto event = std::make_shared<const std::string>("event: chunk\ndata: " + chunk + ",\"live\":" + live + "}\n\n");
    {
        std::lock_guard lock(chunksMutex_);
        recentBytes_ += event->size();
        recent_.push_back({nextSeq_++, std::move(event)});
        while (recentBytes_ > settings_.keptChunkBytes && recent_.size() > 1) {
            recentBytes_ -= recent_.front().event->size();
            recent_.pop_front();
            startStale_ = true;
        }
        stateJson_ = live;
    }
    chunksGrew_.notify_all();
}

// A start for every tab: `kind` "reset" after the board's reset, "window" when a tab
// needs one and the chunks since the last are no longer all kept. Its chunk is the
// record from the start, so that the chunks after it follow on from it in every tab.
void LiveServer::publishStart(const char* kind) {
    lastPublishWall_ = wallSeconds();
    lastPublished_ = board_->clock().picos();
    data_->restart();
    std::string chunk = data_->chunk(*board_);
    const std::string live = liveJson();
    chunk.pop_back();
    chunk += ",\"live\":" + live + "}";
    const std::string head = std::string(kind) == "reset" ? "event: reset\ndata: {}\n\nevent: chunk" : "event: window";
    auto start = std::make_shared<const std::string>(head + "\ndata: " + chunk + "\n\n");
    {
        std::lock_guard lock(chunksMutex_);
        start_ = std::move(start);
        ++epoch_;
        startSeq_ = nextSeq_;
        startStale_ = startWanted_ = false;
        recent_.clear();
        recentBytes_ = 0;
        stateJson_ = live;
    }
    chunksGrew_.notify_all();
}

}  // namespace vboard
