// vboard's command line on any arguments (the input split at NUL bytes): it parses them
// or refuses them with a UsageError of one line; nothing else may escape.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"vboard"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty()) args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream help;
    try {
        const auto o = vboard::parseOptions(static_cast<int>(argv.size()), argv.data(), help);
        if (o) {
            const vboard::BoardSettings s = vboard::settingsOf(*o);
            if (o->time && *o->time > vboard::kMaxDeviceTime) std::abort();
            if (o->time && *o->time > o->guard) std::abort();
            if (s.display.maxSckHz == 0) std::abort();
        }
    } catch (const vboard::UsageError& e) {
        for (const char* p = e.what(); *p; ++p)
            if (*p == '\n') std::abort();
    }
    return 0;
}
