// Common set-up for the host tests of the application: a fresh fake per test, and a
// check of the logged transactions against an expected list, leftovers included.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "FakeHal.h"

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { hal().reset(); }
    static fake::Hal& hal() { return fake::Hal::get(); }

    // Everything logged since the last check must be exactly `expected`, in order.
    static void expectLog(const std::vector<fake::Event>& expected) {
        const auto got = hal().take();
        std::ostringstream diff;
        const size_t n = std::max(got.size(), expected.size());
        bool same = got.size() == expected.size();
        for (size_t i = 0; i < n; i++) {
            const bool ok = i < got.size() && i < expected.size() && got[i] == expected[i];
            same = same && ok;
            if (!ok)
                diff << "  #" << i << ": got " << (i < got.size() ? fake::describe(got[i]) : "nothing")
                     << ", expected " << (i < expected.size() ? fake::describe(expected[i]) : "nothing") << "\n";
        }
        EXPECT_TRUE(same) << "transactions differ:\n" << diff.str();
    }

    // The framing of one byte by sendCmd (A0 low) or sendData (A0 high).
    static std::vector<fake::Event> framed(uint8_t b, bool a0) {
        return {fake::pin(fake::A0, a0), fake::delay(1), fake::byte(b, a0), fake::delay(1)};
    }
    static std::vector<fake::Event> commands(std::initializer_list<uint8_t> bytes) {
        std::vector<fake::Event> out;
        for (uint8_t b : bytes)
            for (auto& e : framed(b, false)) out.push_back(e);
        return out;
    }
    static std::vector<fake::Event> data(const std::vector<uint8_t>& bytes) {
        std::vector<fake::Event> out;
        for (uint8_t b : bytes)
            for (auto& e : framed(b, true)) out.push_back(e);
        return out;
    }
};
