#include "GdbClient.h"

#include <algorithm>

namespace vboard::debug::testing {
namespace {

// Registers travel as hex in the target's byte order, low byte first: 0x08000102 becomes
// "02010008".
std::string le(uint32_t v) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24); }

// The whole of a qXfer document, read in chunks of `chunk` bytes as a client does.
std::string readDocument(Client& c, const std::string& prefix, size_t chunk) {
    std::string doc;
    // The offset of each request is what has arrived so far, in hex: after a first chunk of 37
    // bytes it asks for 25,25. The guard ends the loop if the server never sends the closing 'l'.
    for (int guard = 0; guard < 1000; ++guard) {
        const std::string r = c.ask(fmt::format("{}{:x},{:x}", prefix, doc.size(), chunk));
        EXPECT_TRUE(!r.empty() && (r[0] == 'm' || r[0] == 'l')) << r;
        if (r.empty()) return doc;
        EXPECT_LE(r.size() - 1, chunk);
        doc += r.substr(1);
        if (r[0] == 'l') return doc;
    }
    ADD_FAILURE() << "document never ended";
    return doc;
}

TEST_F(GdbServerTest, BadInputGetsItsReplyAndLeavesTheTargetAlone) {
    Client c(port());
    // A bad checksum is refused with '-', and the resend is taken.
    c.raw("$g#00");
    // The sum of "g" is 67, so 00 cannot match.
    EXPECT_EQ(c.byte(), '-');
    EXPECT_EQ(c.ask("qAttached"), "1");
    // Noise before a packet, and a packet start inside a broken one: the new packet counts.
    c.raw("xyz$m2000");
    // The '$' of this packet restarts the framing, and the abandoned one gets no answer of its
    // own: ask() needs '+' as the next byte.
    EXPECT_EQ(c.ask("qAttached"), "1");

    // Malformed hex, each once.
    for (const char* p : {"m2000000g,4", "m20000000", "mzz,4", "M20000000,2:zz00", "M20000000,2:00", "P1=zz",
                          "P1=0102", "pq", "Z0,xyz,2", "Z2,20000000,0", "G0011", "c12345678g", "X20000000:ab"})
        EXPECT_EQ(c.ask(p), "E01") << p;
    // Unknown packets get the empty reply.
    for (const char* p : {"qFooBar", "vMustReplyEmpty", "J", "Z5,0,0", "vFoo"}) EXPECT_EQ(c.ask(p), "") << p;
    // Memory outside every region is an error reply, in both directions.
    for (const char* p : {"m60000000,4", "m2000fffe,4", "M60000000,1:00", "Xa0000000,1:a"})
        EXPECT_EQ(c.ask(p), "E03") << p;
    // Flash changes only through the flash packets.
    EXPECT_EQ(c.ask("M08000000,2:0000"), "E03");
    // One byte of data, 0x01, so the packet is well formed and it is the address that gets it
    // refused.
    EXPECT_EQ(c.ask("X08000000,1:\x01"), "E03");
    EXPECT_EQ(target.flash[0], 0xFF);
    EXPECT_EQ(target.resumes, 0);
    EXPECT_EQ(c.ask("m08000000,2"), "ffff");  // the connection is still in step
}

// The port speaks only GDB: a connection that opens with anything else is closed at
// once, nothing it carried is run, the target is not even halted, and the board's log
// says so in one line. Above all an HTTP request a web page on any origin can send,
// with the packets that would reflash the board in its body.
TEST_F(GdbServerTest, AConnectionThatDoesNotOpenAsAClientIsClosedWithNothingRun) {
    const std::string body = Client::frame("QStartNoAckMode") + Client::frame("vFlashErase:08000000,400") +
                             Client::frame("vFlashWrite:08000000:\x01\x02") + Client::frame("vFlashDone") +
                             Client::frame("D");
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port());
    const struct {
        const char* what;
        std::string bytes;
        const char* began;  // as the log shows it
    } cases[] = {
        {"a page's fetch",
         "POST / HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Type: text/plain;charset=UTF-8\r\n" +
             fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body,
         "POST / HTTP/1.1\\x0D\\x0AHost: 127.0.0.1:"},
        {"a GET", "GET / HTTP/1.1\r\n" + host + "\r\n", "GET / HTTP/1.1\\x0D\\x0AHost: 127.0.0.1:"},
        {"a header first", host + body, "Host: 127.0.0.1:"},
        {"telnet's negotiation", "\xff\xfd\x03\xff\xfb\x18" + body, "\xff\xfd\\x03\xff\xfb\\x18"},
        {"a line typed into nc", "help\r\n" + body, "help\\x0D\\x0A"},
    };
    target.running = false;
    for (const auto& c : cases) {
        const size_t before = log().size();
        Client foreign(port());
        foreign.raw(c.bytes);
        EXPECT_TRUE(foreign.closedAtOnce()) << c.what;
        const auto lines = log();  // written before the connection was closed
        ASSERT_EQ(lines.size(), before + 1) << c.what;
        EXPECT_TRUE(lines[before].starts_with(std::string("gdb: closed a connection that does not speak GDB's protocol "
                                                          "(it began \"") + c.began))
            << c.what << ": " << lines[before];
        EXPECT_TRUE(lines[before].ends_with("; nothing was run")) << lines[before];
        EXPECT_EQ(std::count(target.flash.begin(), target.flash.end(), 0xFF), FakeTarget::kFlashSize) << c.what;
        EXPECT_EQ(target.resets, 0) << c.what;
        EXPECT_EQ(target.resumes, 0) << c.what;
        EXPECT_FALSE(target.attached) << c.what;
    }
    // A debugger after them is attached as ever; a foreign one beside it is closed, not
    // refused.
    Client gdb(port());
    gdb.raw("+");
    EXPECT_EQ(gdb.ask("qAttached"), "1");
    EXPECT_TRUE(target.attached);
    Client page(port());
    page.raw(cases[0].bytes);
    EXPECT_TRUE(page.closedAtOnce());
    EXPECT_EQ(gdb.ask("m08000000,2"), "ffff");
    const auto lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "gdb: refused a second client"), 0);
    EXPECT_TRUE(lines.back().starts_with("gdb: closed a connection that does not speak")) << lines.back();
    EXPECT_EQ(target.resumes, 0);
}

// Packets a client sent before it went are not run: the server, busy with the one
// before them, finds the client gone when it comes to them.
TEST_F(GdbServerTest, WhatAClientQueuedBeforeItWentIsNotRun) {
    {
        Client c(port());
        target.holdTime = true;
        c.raw(Client::frame("qRcmd," + Rsp::hex("time")));
        for (int i = 0; i < 1000 && !target.inTime; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(target.inTime);
        c.raw(Client::frame("M20000000,2:1122") + Client::frame("vFlashErase:08000000,400") + Client::frame("c"));
    }
    target.holdTime = false;
    EXPECT_TRUE(logged("gdb: client went away; the board stays halted"));
    EXPECT_EQ(target.memoryWrites, 0);
    EXPECT_EQ(target.ram[0], 0);
    EXPECT_EQ(target.resumes, 0);
    EXPECT_FALSE(target.attached);
}

// A flood of stray bytes or an endless packet: the connection holds at most one read
// and one packet of the announced size, and the client is served after it.
TEST_F(GdbServerTest, AFloodHoldsAtMostOnePacket) {
    Client c(port());
    const std::string noise(65536, 'x'), endless(65536, 'a');
    c.raw("+");
    for (int i = 0; i < 256; ++i) c.raw(noise);  // 16 MB
    c.raw("$");
    for (int i = 0; i < 256; ++i) c.raw(endless);
    EXPECT_EQ(c.ask("qAttached"), "1");  // its `$` starts a packet anew
    EXPECT_LE(server->peakBuffered(), 4096U + 4096U);
    EXPECT_GT(server->peakBuffered(), 0U);
}

// Every number in a packet is the whole field, in range; ids and signals as the
// protocol spells them. What is refused changes nothing.
TEST_F(GdbServerTest, EveryFieldIsStrict) {
    Client c(port());
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"Hg0", "OK"},          {"Hc-1", "OK"},           {"Hgp1.-1", "OK"},       {"Hg", "E01"},
        {"Hgzz", "E01"},        {"Hx0", "E01"},           {"Hg+1", "E01"},         {"Hgp1.", "E01"},
        {"T1", "OK"},           {"Tzz", "E01"},           {"T", "E01"},            {"g0", "E01"},
        {"m+20000000,4", "E01"}, {"m20000000,+4", "E01"}, {"m20000000,4 ", "E01"}, {"m 20000000,4", "E01"},
        {"m20000000,-4", "E01"}, {"m020000000,4", "E01"}, {"p+f", "E01"},          {"pf ", "E01"},
        {"c+8000000", "E01"},   {"s 8000000", "E01"},     {"vCont;", "E01"},       {"vCont;x", "E01"},
        {"vCont;c:", "E01"},    {"vCont;c:zz", "E01"},    {"vCont;C5", "E01"},     {"vCont;C05x", "E01"},
        {"vCont;cs", "E01"},    {"vCont;c;t", "E01"},     {"vCont;s:1;c;", "E01"}, {"D;zz", "E01"},
        {"D1", "E01"},          {"vKill;zz", "E01"},      {"vRun;zz", "E01"},      {"vRun;6;", "E01"},
        {"qCRC:20000000,-1", "E01"}, {"qCRC:20000000,4x", "E01"}, {"qRcmd,7", "E01"}, {"qRcmd,7g", "E01"},
        {"Z2,fffffff0,20000100", "E01"}, {"Z4,ffffff00,101", "E01"}, {"Z3,ffffffff,2", "E01"},
        {"Z2,ffffffff,1", "OK"}, {"Z2,20000000,+4", "E01"}, {"Z0,+8000000,2", "E01"},
        {"vFlashErase:08000000,+400", "E01"}, {"vFlashWrite:+8000000:a", "E01"},
        {"qXfer:features:read:target.xml:+0,10", "E01"}, {"?x", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(c.ask(k.packet), k.reply) << k.packet;
    using W = std::tuple<WatchKind, uint32_t, uint32_t>;
    EXPECT_EQ(target.watchpoints, (std::set<W>{{WatchKind::Write, 0xFFFFFFFF, 1}}));
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_EQ(target.resumes, 0);
    EXPECT_EQ(target.resets, 0);
    EXPECT_EQ(target.memoryWrites, 0);
    EXPECT_TRUE(target.attached);  // no D was taken
    EXPECT_EQ(c.ask("vCont;s:1;c"), "T050f:" + le(0x08000102) + ";0d:" + le(target.regs[kSp]) + ";");
}

TEST_F(GdbServerTest, APacketOverPacketSizeIsDroppedWithAnError) {
    Client c(port());
    // 4096 bytes as 8192 digits make a well-formed write of 8207 characters, so its size is the
    // one thing wrong with it.
    const std::string huge = "M20000000,1000:" + std::string(8192, '0');
    EXPECT_EQ(c.ask(huge), "E02");
    EXPECT_EQ(target.memoryWrites, 0);
    EXPECT_EQ(c.ask("m20000000,2"), "0000");
}

// A second client's packets get an error reply that says why, which GDB prints as the
// reason its `target remote` failed; one that never speaks the protocol gets a line.
TEST_F(GdbServerTest, ASecondClientIsRefusedWithAReasonGdbPrints) {
    Client first(port());
    EXPECT_EQ(first.ask("qAttached"), "1");
    const std::string reason = "E.vboard: a debugger is already attached; one client at a time";
    {
        Client second(port());
        EXPECT_EQ(second.ask("qSupported:multiprocess+;swbreak+"), reason);
        EXPECT_EQ(second.ask("vMustReplyEmpty"), reason);
        EXPECT_EQ(target.resumes, 0);
    }
    Client silent(port());
    std::string line;
    for (int c; (c = silent.byte()) >= 0 && c != '\n';) line += static_cast<char>(c);
    EXPECT_EQ(line, reason.substr(2));
    EXPECT_EQ(silent.byte(500), -1);  // then closed
    EXPECT_EQ(first.ask("p0f"), le(0x08000100));
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "gdb: refused a second client"), 2);
}

TEST_F(GdbServerTest, AClientVanishingMidPacketLeavesTheTargetAsItWas) {
    {
        Client c(port());
        EXPECT_EQ(c.ask("M20000000,2:abcd"), "OK");
        // No '#' follows, so the packet is incomplete when the closing scope ends the connection.
        c.raw("$M20000000,2:11");  // and gone
    }
    Client next(port());
    // Reading back abcd shows that not even the one byte that arrived was written.
    EXPECT_EQ(next.ask("m20000000,2"), "abcd");
    EXPECT_EQ(next.ask("p0f"), le(0x08000100));
    EXPECT_EQ(target.resumes, 0);
}

TEST_F(GdbServerTest, AClientVanishingWhileRunningLeavesItRunningUntilTheNextAttach) {
    {
        Client c(port());
        c.raw(Client::frame("c"));
        EXPECT_EQ(c.byte(), '+');
        // The connection must not drop before the target is running, or the test would cover
        // another case.
        for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The server finds out about the closed socket in its own time, and attached going false marks
    // that.
    for (int i = 0; i < 500 && target.attached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(target.attached);
    // Waited for separately, since the target may be halted for a moment around the detach.
    for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(target.running);
    Client next(port());
    EXPECT_EQ(next.ask("?").substr(0, 3), "T02");  // attaching halted it
    EXPECT_FALSE(target.running);
}

TEST_F(GdbServerTest, FeaturesAndDocuments) {
    Client c(port());
    const std::string sup = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;vContSupported+");
    // PacketSize is in hex: 1000 is the 4096 set by start().
    for (const char* f : {"PacketSize=1000", "qXfer:features:read+", "qXfer:memory-map:read+", "swbreak+", "hwbreak+",
                          "vContSupported+"})
        EXPECT_NE(sup.find(f), std::string::npos) << f << " in " << sup;

    // Small chunks and large ones give the same document.
    const std::string xml = readDocument(c, "qXfer:features:read:target.xml:", 4000);
    // 37 bytes split the text at awkward places, so a wrong offset would lose or repeat
    // characters.
    EXPECT_EQ(readDocument(c, "qXfer:features:read:target.xml:", 37), xml);
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    // Counts along with the list, so the order of names is part of the check: pc must be 15 and
    // control 22.
    int regnum = 0;
    for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr",
                          "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"}) {
        EXPECT_NE(xml.find(fmt::format("name=\"{}\" bitsize=\"32\" regnum=\"{}\"", r, regnum)), std::string::npos) << r;
        ++regnum;
    }
    // An unknown document is an error, while an offset past the end of a known one is an empty
    // last chunk.
    EXPECT_EQ(c.ask("qXfer:features:read:other.xml:0,100"), "E00");
    EXPECT_EQ(c.ask("qXfer:features:read:target.xml:99999,100"), "l");

    const std::string map = readDocument(c, "qXfer:memory-map:read::", 4000);
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"
                       "<property name=\"blocksize\">0x400</property></memory>"),
              std::string::npos)
        << map;
    EXPECT_NE(map.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x5000\"/>"), std::string::npos) << map;
}

TEST_F(GdbServerTest, RegistersByNumberAndAll) {
    Client c(port());
    const std::string all = c.ask("g");
    // Stops the test on a wrong length, because substr() below could throw past the end. A
    // register takes 8 hex digits.
    ASSERT_EQ(all.size(), kRegCount * 8U);
    for (int r = 0; r < kRegCount; ++r)
        EXPECT_EQ(all.substr(static_cast<size_t>(r) * 8, 8), le(target.regs[static_cast<size_t>(r)])) << r;
    EXPECT_EQ(c.ask("P3=78563412"), "OK");
    EXPECT_EQ(target.regs[3], 0x12345678U);
    EXPECT_EQ(c.ask("p3"), "78563412");
    EXPECT_EQ(c.ask("p40"), "E03");
    EXPECT_EQ(c.ask("P40=00000000"), "E03");

    std::string g;
    for (int r = 0; r < kRegCount; ++r) g += r == 5 ? "xxxxxxxx" : le(0xA0000000U + static_cast<uint32_t>(r));
    const uint32_t r5 = target.regs[5];
    EXPECT_EQ(c.ask("G" + g), "OK");
    // CONTROL comes after r5, so its value shows that the skipped field still took up its 8
    // digits.
    EXPECT_EQ(target.regs[kControl], 0xA0000000U + kControl);
    EXPECT_EQ(target.regs[5], r5);  // unavailable fields leave the register alone
}

TEST_F(GdbServerTest, MemoryInHexAndBinary) {
    Client c(port());
    EXPECT_EQ(c.ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(c.ask("m20000010,4"), "deadbeef");
    EXPECT_EQ(c.ask("X20000000,0:"), "OK");  // the client's probe
    // Bytes the framing uses travel escaped; a 0x03 inside a packet is data, not Ctrl-C.
    const std::string data = std::string("#$}*\x03", 5) + '\0';
    // The length counts bytes after unescaping: four of the six are escaped, so ten characters
    // stand for a length of 6.
    std::string escaped;
    for (char ch : data) escaped += ch == '#' || ch == '$' || ch == '}' || ch == '*' ? std::string{'}', static_cast<char>(ch ^ 0x20)} : std::string{ch};
    EXPECT_EQ(c.ask("X20000020,6:" + escaped), "OK");
    EXPECT_EQ(c.ask("m20000020,6"), "23247d2a0300");
    EXPECT_EQ(target.resumes, 0);
    // Reads from flash are allowed.
    target.flash[4] = 0x12;
    EXPECT_EQ(c.ask("m08000004,1"), "12");
    // The section checksum: CRC-32, MSB first, from all ones, not inverted.
    std::copy_n("123456789", 9, target.ram.begin() + 0x40);
    // 0376e6e7 is the well-known check value of this CRC for the text 123456789.
    EXPECT_EQ(c.ask("qCRC:20000040,9"), "C0376e6e7");
    EXPECT_EQ(c.ask("qCRC:60000000,4"), "E03");
}

TEST_F(GdbServerTest, SectionChecksumsOverAnyLength) {
    Client c(port());
    // Longer than the server reads at a time: the pieces chain into one CRC.
    for (size_t i = 0; i < 0x1403; ++i) target.ram[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(c.ask("qCRC:20000000,1403"), "C3caf0202");
    // Lengths no memory has, or past the top of the address space, are an error reply,
    // not an allocation of what the client asked for.
    for (const char* p : {"qCRC:20000000,ffffffff", "qCRC:08000000,fffffff0", "qCRC:ffffff00,200", "qCRC:0,ffffffff"})
        EXPECT_EQ(c.ask(p), "E03") << p;
    // No bytes are fed in, so the starting value of all ones comes back.
    EXPECT_EQ(c.ask("qCRC:20000000,0"), "Cffffffff");
}

TEST_F(GdbServerTest, FlashThroughTheFlashPackets) {
    Client c(port());
    // Zeroes two pages first, so that the FF read back later can come only from the erase.
    std::fill_n(target.flash.begin(), 0x800, 0x00);
    EXPECT_EQ(c.ask("vFlashErase:08000000,800"), "OK");
    EXPECT_EQ(c.ask("vFlashWrite:08000000:" + std::string("}\x03\x10\x20", 4)), "OK");  // "}#" escapes '#'
    EXPECT_EQ(c.ask("vFlashDone"), "OK");
    EXPECT_EQ(c.ask("m08000000,4"), "231020ff");
    EXPECT_EQ(target.flash[0x7FF], 0xFF);
    EXPECT_EQ(target.resets, 1);
    EXPECT_EQ(c.ask("vFlashErase:08000100,400"), "E04");  // not on a page boundary
    EXPECT_EQ(c.ask("vFlashWrite:30000000:ab"), "E04");
}

// Beyond the target's comparators: an error GDB prints (the text after the second '.'
// for a breakpoint), naming the option that lifts the limit.
TEST_F(GdbServerTest, NoComparatorLeftIsAnErrorWithTheWayOut) {
    Client c(port());
    target.comparators = 1;
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    EXPECT_EQ(c.ask("Z2,20000010,4"), "OK");
    for (const char* p : {"Z1,8000300,2", "Z0,8000300,2", "Z2,20000020,4", "Z4,20000020,4"}) {
        const std::string r = c.ask(p);
        EXPECT_EQ(r.substr(0, 6), p[1] >= '2' ? "E.DWT." : "E.FPB.") << p;
        EXPECT_NE(r.find("--gdb-unlimited-breakpoints"), std::string::npos) << r;
    }
    EXPECT_EQ(c.ask("z1,8000200,2"), "OK");
    EXPECT_EQ(c.ask("Z1,8000300,2"), "OK");
}

TEST_F(GdbServerTest, BreakpointsAndWatchpointsReachTheTarget) {
    Client c(port());
    EXPECT_EQ(c.ask("Z0,8000120,2"), "OK");
    EXPECT_EQ(c.ask("Z1,8000200,2"), "OK");
    // The length of 4 is not passed on: the fake's breakpoint key is kind and address.
    EXPECT_EQ(c.ask("Z1,8000300,4"), "OK");
    EXPECT_EQ(c.ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(c.ask("Z3,20000020,1"), "OK");
    EXPECT_EQ(c.ask("Z4,20000030,2;X1,aa"), "OK");  // conditions are not evaluated here
    using B = std::pair<BreakKind, uint32_t>;
    EXPECT_EQ(target.breakpoints, (std::set<B>{{BreakKind::Software, 0x8000120},
                                               {BreakKind::Hardware, 0x8000200},
                                               {BreakKind::Hardware, 0x8000300}}));
    EXPECT_EQ(target.watchpoints.size(), 3U);
    EXPECT_TRUE(target.watchpoints.count({WatchKind::Read, 0x20000020, 1}));
    EXPECT_TRUE(target.watchpoints.count({WatchKind::Access, 0x20000030, 2}));
    EXPECT_EQ(c.ask("z1,8000200,2"), "OK");
    EXPECT_EQ(c.ask("z1,8000200,2"), "E04");  // not there any more
    EXPECT_EQ(c.ask("z2,20000010,4"), "OK");
    EXPECT_EQ(target.breakpoints.size(), 2U);
    EXPECT_EQ(target.watchpoints.size(), 2U);
}

TEST_F(GdbServerTest, StepContinueAndTheirStopReplies) {
    Client c(port());
    // The step moves the PC from 0x08000100 to 0x08000102, and the stop reply carries PC and SP so
    // that the client need not ask for them.
    EXPECT_EQ(c.ask("s"), "T05" "0f:" + le(0x08000102) + ";0d:" + le(target.regs[kSp]) + ";");
    EXPECT_EQ(c.ask("vCont?"), "vCont;c;C;s;S");
    // The first action counts. Had this been taken as a continue, the target would run on and the
    // reply would time out.
    EXPECT_EQ(c.ask("vCont;s:1;c").substr(0, 3), "T05");
    EXPECT_EQ(c.ask("vCont;S05").substr(0, 3), "T05");
    // Three of the four requests so far step; vCont? is a question.
    EXPECT_EQ(target.steps, 3);

    // Set before the packet goes out, since the fake looks at nextStop on entering resume().
    target.nextStop = stopOf(StopEvent::Kind::Breakpoint, kSigTrap, true);
    EXPECT_EQ(c.ask("c").substr(0, 11), "T05hwbreak:");
    target.nextStop = stopOf(StopEvent::Kind::Breakpoint, kSigTrap);
    EXPECT_EQ(c.ask("vCont;C0b").substr(0, 11), "T05swbreak:");
    StopEvent w = stopOf(StopEvent::Kind::Watchpoint, kSigTrap);
    w.watchAddress = 0x20000010;
    target.nextStop = w;
    // The watch address is written as a number, high digits first, unlike the register values
    // after it.
    EXPECT_EQ(c.ask("c").substr(0, 21), "T05watch:20000010;0f:");
    w.watchKind = WatchKind::Access;
    target.nextStop = w;
    EXPECT_EQ(c.ask("c").substr(0, 22), "T05awatch:20000010;0f:");

    StopEvent fault = stopOf(StopEvent::Kind::Fault, kSigSegv);
    fault.text = "locked up: HardFault in HardFault";
    target.nextStop = fault;
    EXPECT_EQ(c.ask("c").substr(0, 3), "T0b");
    EXPECT_NE(c.console.find("locked up: HardFault in HardFault"), std::string::npos) << c.console;
    EXPECT_EQ(c.ask("?").substr(0, 3), "T0b");

    StopEvent exited = stopOf(StopEvent::Kind::Exited, 0);
    exited.exitCode = 3;
    target.nextStop = exited;
    EXPECT_EQ(c.ask("c"), "W03");
}

// GDB on ARM steps over a watchpoint it was told of, as if the access had not been made
// yet; the target stopped after it, so that step is answered without running, and the
// stop stays right after the access. Only that step: any other resume, or a register
// written in between, runs as asked.
TEST_F(GdbServerTest, TheStepOverAReportedWatchpointIsDoneAlready) {
    Client c(port());
    StopEvent w = stopOf(StopEvent::Kind::Watchpoint, kSigTrap);
    w.watchAddress = 0x20000010;
    const auto hit = [&] {
        target.nextStop = w;
        EXPECT_EQ(c.ask("c").substr(0, 18), "T05watch:20000010;");
    };
    const uint32_t at = target.regs[kPc];
    hit();
    EXPECT_EQ(c.ask("z2,20000010,4"), "E04");  // GDB takes the watchpoints out first
    EXPECT_EQ(c.ask("vCont;s:1").substr(0, 3), "T05");
    EXPECT_EQ(target.steps, 0);
    EXPECT_EQ(target.regs[kPc], at);
    EXPECT_EQ(c.ask("vCont;s:1").substr(0, 3), "T05");  // the next step is one
    EXPECT_EQ(target.steps, 1);

    hit();
    EXPECT_EQ(c.ask("P0=00000000"), "OK");
    EXPECT_EQ(c.ask("s").substr(0, 3), "T05");
    EXPECT_EQ(target.steps, 2);

    hit();
    target.nextStop = stopOf(StopEvent::Kind::Breakpoint, kSigTrap);
    EXPECT_EQ(c.ask("c").substr(0, 3), "T05");
    EXPECT_EQ(c.ask("s").substr(0, 3), "T05");
    EXPECT_EQ(target.steps, 3);

    // A client attaching after the hit sees a plain stop, and steps for real.
    hit();
    c.close();
    Client next(port());
    EXPECT_EQ(next.ask("?").find("watch"), std::string::npos);
    EXPECT_EQ(next.ask("s").substr(0, 3), "T05");
    EXPECT_EQ(target.steps, 4);
}

TEST_F(GdbServerTest, CtrlCHaltsARunningTarget) {
    Client c(port());
    // raw() rather than ask(), because the reply comes only when the target stops.
    c.raw(Client::frame("c"));
    EXPECT_EQ(c.byte(), '+');
    for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(c.packet(100), "<timeout>");  // no reply while it runs
    // A bare byte, with no frame or checksum around it.
    c.raw("\x03");
    EXPECT_EQ(c.reply().substr(0, 3), "T02");
    EXPECT_FALSE(target.running);
    EXPECT_EQ(c.ask("qAttached"), "1");
}

TEST_F(GdbServerTest, DetachLetsTheBoardRunOnAndKillResets) {
    {
        Client c(port());
        EXPECT_EQ(c.ask("Z0,8000120,2"), "OK");
        EXPECT_EQ(c.ask("D"), "OK");
        EXPECT_EQ(c.byte(1000), -1);  // the server closed the connection
    }
    for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(target.running);
    EXPECT_TRUE(target.breakpoints.empty());
    EXPECT_FALSE(target.attached);  // a BKPT now faults as without a probe
    Client c(port());
    EXPECT_EQ(c.ask("qAttached"), "1");
    EXPECT_FALSE(target.running);
    EXPECT_TRUE(target.attached);
    // Moves the PC away from its reset value, so that the reset can be seen.
    target.regs[kPc] = 0x08000400;
    c.raw(Client::frame("k"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.ask("p0f"), le(0x08000100));  // k has no reply; the board was reset
    EXPECT_EQ(target.resets, 1);
}

TEST_F(GdbServerTest, MonitorCommands) {
    Client c(port());
    const auto monitor = [&c](const std::string& cmd) {
        c.console.clear();
        return c.ask("qRcmd," + Rsp::hex(cmd));
    };
    EXPECT_EQ(monitor("help"), "OK");
    for (const char* cmd : {"reset [halt|run]", "halt", "resume [ADDR]", "reg [NAME [VALUE]]", "mdw|mdh|mdb ADDR [COUNT]",
                            "mww|mwh|mwb ADDR VALUE [COUNT]", "time", "screen", "link [N]", "fault NAME", "fault-info",
                            "semihosting enable|disable", "speed [realtime|max]"})
        EXPECT_NE(c.console.find(cmd), std::string::npos) << cmd;
    EXPECT_EQ(monitor("time"), "OK");
    EXPECT_EQ(c.console, "device time 1.000000 s\n");
    EXPECT_EQ(monitor("link 5"), "OK");
    EXPECT_EQ(c.console, "last 5 lines\n");
    EXPECT_EQ(monitor("link"), "OK");
    EXPECT_EQ(c.console, "last 20 lines\n");
    EXPECT_EQ(monitor("fault nmi"), "OK");
    EXPECT_EQ(monitor("fault"), "OK");
    EXPECT_EQ(target.faultsAsked, (std::vector<std::string>{"nmi", "help"}));
    EXPECT_EQ(monitor("semihosting enable"), "OK");
    EXPECT_TRUE(target.semihosting);
    EXPECT_EQ(monitor("speed realtime"), "OK");
    EXPECT_EQ(target.speed, "realtime");
    EXPECT_EQ(monitor("speed"), "OK");
    EXPECT_EQ(c.console, "speed realtime\n");

    // Missing or bad arguments get the command's usage, and no error: a script goes on.
    const struct {
        const char* command;
        const char* usage;
    } bad[] = {
        {"semihosting", "usage: monitor semihosting enable|disable"},
        {"semihosting maybe", "usage: monitor semihosting enable|disable"},
        {"link many", "usage: monitor link [N]"},
        {"reset sideways", "usage: monitor reset [halt|run]"},
        {"time now", "usage: monitor time"},
        {"resume here", "usage: monitor resume [ADDR]"},
        {"reg r0 lots", "usage: monitor reg [NAME [VALUE]]"},
        {"mdw", "usage: monitor mdw|mdh|mdb ADDR [COUNT]"},
        {"mdh 0x20000000 0", "usage: monitor mdw|mdh|mdb ADDR [COUNT]"},
        {"mww 0x20000000", "usage: monitor mww|mwh|mwb ADDR VALUE [COUNT]"},
        {"mwb 0x20000000 0x100", "usage: monitor mww|mwh|mwb ADDR VALUE [COUNT]"},
        {"speed slow", "usage: monitor speed [realtime|max]"},
        // Numbers are the whole word, and in range.
        {"link 5abc", "usage: monitor link [N]"},
        {"link +5", "usage: monitor link [N]"},
        {"link 0x", "usage: monitor link [N]"},
        {"link 99999999999", "usage: monitor link [N]"},
        {"resume 0x08000200zz", "usage: monitor resume [ADDR]"},
        {"mdw 0x2000000g", "usage: monitor mdw|mdh|mdb ADDR [COUNT]"},
        {"mdw 0x20000000 -1", "usage: monitor mdw|mdh|mdb ADDR [COUNT]"},
        {"mwb 0x20000000 1 2x", "usage: monitor mww|mwh|mwb ADDR VALUE [COUNT]"},
        {"reg r0 12z", "usage: monitor reg [NAME [VALUE]]"},
        {"frobnicate", "unknown monitor command 'frobnicate'; 'monitor help' lists them"},
        // What is echoed stays on its line: a terminal's escape shows as text.
        {"frob\x1b[2J", "unknown monitor command 'frob\\x1B[2J'; 'monitor help' lists them"},
        {"reg r0\x07", "no register 'r0\\x07'; `monitor reg` lists them"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(monitor(b.command), "OK") << b.command;
        EXPECT_TRUE(c.console.starts_with(b.usage)) << b.command << ": " << c.console;
    }
    EXPECT_TRUE(target.semihosting);
    EXPECT_EQ(target.speed, "realtime");
    EXPECT_EQ(target.resets, 0);
    EXPECT_EQ(target.memoryWrites, 0);

    target.regs[kPc] = 0x08000400;
    EXPECT_EQ(monitor("reset halt"), "OK");
    EXPECT_EQ(target.resets, 1);
    EXPECT_FALSE(target.running);
    EXPECT_EQ(monitor("reset run"), "OK");
    for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(target.running);
    EXPECT_EQ(c.ask("p0f"), le(0x08000100));  // the next packet halted it
    EXPECT_FALSE(target.running);
}

// OpenOCD's commands, printing as OpenOCD prints.
TEST_F(GdbServerTest, OpenOcdsMonitorCommands) {
    Client c(port());
    const auto monitor = [&c](const std::string& cmd) {
        c.console.clear();
        EXPECT_EQ(c.ask("qRcmd," + Rsp::hex(cmd)), "OK") << cmd;
        return c.console;
    };
    // Memory, little-endian, in lines of 32 bytes.
    for (uint8_t i = 0; i < 40; ++i) target.ram[i] = i;
    EXPECT_EQ(monitor("mdw 0x20000000 10"),
              "0x20000000: 03020100 07060504 0b0a0908 0f0e0d0c 13121110 17161514 1b1a1918 1f1e1d1c \n"
              "0x20000020: 23222120 27262524 \n");
    EXPECT_EQ(monitor("mdh 0x20000002 2"), "0x20000002: 0302 0504 \n");
    EXPECT_EQ(monitor("mdb 536870913"), "0x20000001: 01 \n");
    EXPECT_EQ(monitor("mww 0x20000010 0xcafef00d 2"), "");
    EXPECT_EQ(monitor("mwh 0x20000018 0xbeef"), "");
    EXPECT_EQ(monitor("mwb 0x2000001a 7 2"), "");
    EXPECT_EQ(monitor("mdw 0x20000010 4"), "0x20000010: cafef00d cafef00d 0707beef 1f1e1d1c \n");
    // Where there is no memory, or no writable memory, the command fails.
    c.console.clear();
    EXPECT_EQ(c.ask("qRcmd," + Rsp::hex("mdw 0x60000000")), "E04");
    EXPECT_TRUE(c.console.starts_with("error: "));
    EXPECT_EQ(c.ask("qRcmd," + Rsp::hex("mww 0x08000000 0")), "E04");
    EXPECT_EQ(target.flash[0], 0xFF);

    // Registers: all, one by name in any case or by number, one set.
    const std::string all = monitor("reg");
    EXPECT_TRUE(all.starts_with("===== arm v7m registers\n(0) r0 (/32): 0x00000001\n")) << all;
    EXPECT_NE(all.find("(15) pc (/32): 0x08000100\n"), std::string::npos) << all;
    EXPECT_NE(all.find("(19) primask (/1): 0x13001\n"), std::string::npos) << all;  // a value wider than the register: shown whole
    EXPECT_NE(all.find("(22) control (/2): 0x16001\n"), std::string::npos) << all;
    EXPECT_EQ(monitor("reg xPSR"), "xpsr (/32): 0x00010001\n");
    EXPECT_EQ(monitor("reg 13"), "sp (/32): 0x0000d001\n");
    EXPECT_EQ(monitor("reg r3 0x1234"), "r3 (/32): 0x00001234\n");
    EXPECT_EQ(target.regs[3], 0x1234U);
    EXPECT_TRUE(monitor("reg r99").starts_with("no register 'r99'"));

    // halt says where the core is and why it stopped; resume lets it run until the next
    // packet, which halts it.
    target.nextStop = stopOf(StopEvent::Kind::Breakpoint, kSigTrap);
    EXPECT_EQ(c.ask("c").substr(0, 3), "T05");
    target.regs[kXpsr] = 0x0100000F;  // in SysTick's handler
    EXPECT_EQ(monitor("halt"),
              "target halted due to breakpoint, current mode: Handler SysTick\nxPSR: 0x0100000f pc: 0x08000100 msp: "
              "0x0000d001\n");
    EXPECT_EQ(monitor("resume 0x08000200").find("running"), 0U);
    for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(target.running);
    target.regs[kXpsr] = 0x01000000;
    EXPECT_TRUE(monitor("halt").starts_with("target halted due to debug-request, current mode: Thread \nxPSR: "
                                            "0x01000000 pc: 0x08000200 msp:"));
    EXPECT_FALSE(target.running);
}

TEST_F(GdbServerTest, NoAckModeDropsTheAcknowledgements) {
    Client c(port());
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    // Switched off after the OK was read, because that exchange is still acknowledged on both
    // sides.
    c.ack = false;
    c.raw(Client::frame("m20000000,1"));
    EXPECT_EQ(c.packet(), "00");  // no '+' came before it
}

}  // namespace
}  // namespace vboard::debug::testing
