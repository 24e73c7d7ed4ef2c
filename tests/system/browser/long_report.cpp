// Writes the report of a long run: the demo, then its link traffic replayed until the
// record holds `count` bytes (default a million), to check that the page stays usable.
// Usage: long_report IMAGE OUT.html [count]
#include <cstdio>
#include <string>

#include "Board.h"
#include "record/ReportWriter.h"

using namespace vboard;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: long_report IMAGE OUT.html [count]\n");
        return 2;
    }
    const size_t count = argc > 3 ? std::stoul(argv[3]) : 1000000;
    Board board;
    board.load(argv[1]);
    const RunOutcome outcome = board.run();
    // The demo's frames again and again, each A0 change with them, as the wires would carry them.
    const std::vector<ByteEvent> demo(board.link().bytes().begin(), board.link().bytes().end());
    Clock& clock = board.clock();
    bool a0 = board.link().level(Line::A0);
    while (board.link().bytes().size() < count) {
        const Cycles base = clock.now() + 72000;
        for (const ByteEvent& b : demo) {
            if (board.link().bytes().size() >= count) break;
            const Cycles start = base + b.start, end = base + b.end;
            clock.advanceTo(end);
            if (b.a0 != a0) {
                a0 = b.a0;
                board.display().lineChanged(Line::A0, a0, start - 1);
                board.link().lineChanged(Line::A0, a0, start - 1);
            }
            board.display().byteSent(b.value, start, end, b.sckHz, b.cpol, b.cpha);
            board.link().byteSent(b.value, start, end, b.sckHz, b.cpol, b.cpha);
        }
    }
    RunSummary summary{outcome, 0};
    summary.outcome.time = clock.picos();
    writeReport(board, summary, argv[2]);
    std::printf("%s: %zu link bytes over %.3f s of device time\n", argv[2], board.link().bytes().size(),
                static_cast<double>(clock.picos()) / kPicosPerSecond);
    return 0;
}
