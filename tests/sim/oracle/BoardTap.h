// The board core's data accesses as the harness sees them. The core reports every
// completed data access (RAM, flash, I/O; not fetches, not exception stacking) to an
// observer set with Cpu::setAccessObserver; a core without that hook cannot be held
// against the oracle, and attach() says so by returning nullptr.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "UnicornCore.h"
#include "core/Cpu.h"

namespace vboard::oracle {

// What the harness needs of the board's core beyond its public API.
template <class C>
concept ObservableCore = requires(C& c) { c.setAccessObserver(nullptr); };

// The accesses of the instructions stepped since clear().
class BoardTap {
public:
    virtual ~BoardTap() = default;
    const std::vector<Access>& accesses() const { return accesses_; }
    void clear() { accesses_.clear(); }

protected:
    std::vector<Access> accesses_;
};

namespace detail {
template <class F>
struct ObserverOf;
template <class C, class O>
struct ObserverOf<void (C::*)(O*)> {
    using type = O;
};
}  // namespace detail

// Hooks a tap into `cpu` for as long as the tap lives; nullptr when the core has no
// access observer. A template so that it compiles against a core without one.
template <class C>
std::unique_ptr<BoardTap> attach(C& cpu) {
    if constexpr (ObservableCore<C>) {
        using Observer = typename detail::ObserverOf<decltype(&C::setAccessObserver)>::type;
        struct Tap final : BoardTap, Observer {
            explicit Tap(C& c) : cpu(c) { cpu.setAccessObserver(this); }
            ~Tap() override { cpu.setAccessObserver(nullptr); }
            void onAccess(uint32_t, uint32_t addr, unsigned size, bool write, uint32_t value) override {
                // The core may pass a narrow store's whole register: the bus sees its low bytes.
                if (size < 4) value &= (1U << (8 * size)) - 1U;
                accesses_.push_back({addr, size, write, value});
            }
            C& cpu;
        };
        return std::make_unique<Tap>(cpu);
    } else {
        (void)cpu;
        return nullptr;
    }
}

}  // namespace vboard::oracle
