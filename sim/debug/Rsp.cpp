#include "debug/Rsp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vboard::debug {

namespace {
constexpr int kAckTimeoutMs = 5000;
constexpr int kResends = 5;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Rsp::Rsp(int fd, size_t maxPacket) : fd_(fd), max_(maxPacket) {}

uint8_t Rsp::checksum(std::string_view bytes) {
    uint8_t sum = 0;
    for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string Rsp::hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool Rsp::receive() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // Read on to EAGAIN even after a short read: a peer that sent its last bytes and
        // went has its end behind them, and it is gone now, not at the next poll.
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        parse();  // what came before the end still counts
        return false;
    }
    parse();
    return true;
}

bool Rsp::next(RspEvent& event) {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void Rsp::parse() {
    size_t i = 0;
    for (; i < in_.size(); ++i) {
        const char c = in_[i];
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    state_ = State::Data;
                    raw_.clear();
                    data_.clear();
                    tooLong_ = false;
                } else if (c == '\x03') {
                    events_.push_back({RspEvent::Kind::Interrupt, {}});
                } else if (c == '+') {
                    ++pendingAcks_;
                } else if (c == '-') {
                    ++pendingNacks_;
                }
                // Anything else between packets is line noise.
                break;
            case State::Data:
            case State::Escape:
                if (c == '#' && state_ == State::Data) {
                    state_ = State::Sum1;
                    break;
                }
                if (c == '$' && state_ == State::Data) {
                    // Never inside a packet: the start of a new one, the rest was noise.
                    raw_.clear();
                    data_.clear();
                    tooLong_ = false;
                    break;
                }
                if (raw_.size() >= max_) {
                    tooLong_ = true;  // keep scanning for the end, keep nothing
                } else {
                    raw_ += c;
                    if (state_ == State::Escape) {
                        data_ += static_cast<char>(c ^ 0x20);
                        state_ = State::Data;
                    } else if (c == '}') {
                        state_ = State::Escape;
                    } else {
                        data_ += c;
                    }
                }
                if (tooLong_ && state_ == State::Escape) state_ = State::Data;
                break;
            case State::Sum1:
                sumHigh_ = hexDigit(c);
                state_ = State::Sum2;
                break;
            case State::Sum2: {
                const int low = hexDigit(c);
                state_ = State::Idle;
                if (tooLong_) {
                    // Resending would not make it shorter: take it, and say so.
                    if (!noAck_) writeAll("+");
                    events_.push_back({RspEvent::Kind::TooLong, {}});
                    break;
                }
                const bool good = sumHigh_ >= 0 && low >= 0 && checksum(raw_) == (sumHigh_ << 4 | low);
                if (noAck_) {
                    if (good) events_.push_back({RspEvent::Kind::Packet, data_});
                } else if (good) {
                    writeAll("+");
                    events_.push_back({RspEvent::Kind::Packet, data_});
                } else {
                    writeAll("-");
                }
                break;
            }
        }
    }
    in_.erase(0, i);
}

bool Rsp::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, kAckTimeoutMs) <= 0) return false;
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string Rsp::frame(std::string_view payload) {
    std::string frame = "$";
    for (char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            frame += '}';
            frame += static_cast<char>(c ^ 0x20);
        } else {
            frame += c;
        }
    }
    const uint8_t sum = checksum(std::string_view(frame).substr(1));
    frame += '#';
    frame += hex(std::string(1, static_cast<char>(sum)));
    return frame;
}

bool Rsp::post(std::string_view payload) { return writeAll(frame(payload)); }

bool Rsp::send(std::string_view payload) {
    const std::string framed = frame(payload);
    for (int attempt = 0; attempt <= kResends; ++attempt) {
        if (!writeAll(framed)) return false;
        if (noAck_) return true;
        const int verdict = waitAck();
        if (verdict != 0) return verdict > 0;
    }
    return false;
}

// The peer's verdict on what was just sent: 1 `+`, 0 `-`, -1 gone or silent. Packets
// arriving meanwhile are kept.
int Rsp::waitAck() {
    pendingAcks_ = pendingNacks_ = 0;
    for (;;) {
        if (pendingAcks_ > 0) {
            pendingAcks_ = pendingNacks_ = 0;
            return 1;
        }
        if (pendingNacks_ > 0) {
            pendingNacks_ = 0;
            return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kAckTimeoutMs) <= 0) return -1;
        if (!receive()) return -1;
    }
}

bool Rsp::sendConsole(std::string_view text) {
    // Two hex digits a byte, and the `O`.
    const size_t piece = std::max<size_t>(max_ / 2, 2) - 1;
    for (size_t at = 0; at < text.size(); at += piece)
        if (!send("O" + hex(text.substr(at, piece)))) return false;
    return true;
}

}  // namespace vboard::debug
