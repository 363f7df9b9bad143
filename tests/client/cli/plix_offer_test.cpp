// What plix receive shows and asks before it stores names the sender chose:
// the offer on the terminal, nothing stored unaccepted, the destination's
// room checked. The real binaries through the real relay, and a peer who
// knows the code announcing more than any disk holds.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "client/archive/archive_fixture.hpp"
#include "client/cli/fake_peer.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "session/receive_offer.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;

using PlixOffer = plixRelayTest;

std::string sizeShown(std::uint64_t bytes) {
    return pc::texts::fill(pc::texts::offerSize, pc::sizeText(static_cast<double>(bytes)), std::to_string(bytes));
}

// On a terminal the receiver lists what comes (a dot-name marked, a name
// with a right-to-left override escaped) and stores it only on a yes. While
// the question waits, longer than the idle limit, the sender, held by the
// receiver that reads nothing, is kept by its probes.
TEST_F(PlixOffer, OnATerminalTheOfferIsShownAndStoredOnlyOnceAccepted) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src;
    tree::makeFolder(src / "photos");
    tree::writeFile(src / "photos/cat.jpg", pattern(48 << 20, 1));  // more than the sockets hold
    tree::writeFile(src / ".bash_login", "echo hi\n");
    const std::string tricky = "invoice\u202efdp.exe";
    tree::writeFile(src / tricky, "x");
    const std::vector<std::string> paths{src / "photos", src / ".bash_login", src / tricky};
    const pc::archivePlan plan = pc::planArchive(paths).plan;
    for (const char* answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        const bool yes = answer[0] == 'y';
        tree::tempDir dst;
        pseudoTerminal tty;
        plixProcess::launch how;
        how.stdinPath = tty.path();
        how.terminal = tty.path();
        const std::string code = yes ? "620001-0000-0000" : "620002-0000-0000";
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--idle-limit-ms", "2500", code, dst.path()}, how);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        std::vector<std::string> send{"send", "--relay", relay_, "--idle-limit-ms", "2500", code};
        send.insert(send.end(), paths.begin(), paths.end());
        plixProcess sender(dir_, send);
        ASSERT_NE(receiver.waitForLine(pc::texts::fill(pc::texts::offeredDotName, pc::shownName(".bash_login"))), "");
        std::this_thread::sleep_for(6s);
        tty.type(answer);
        EXPECT_EQ(receiver.waitExit(60s), yes ? 0 : 11) << receiver.stderrText();
        EXPECT_EQ(sender.waitExit(60s), yes ? 0 : 6) << sender.stderrText();
        const std::string told = receiver.stderrText();
        for (const std::string& line : {pc::texts::fill(pc::texts::offeredArchive, std::to_string(plan.entries.size()),
                                                        sizeShown(plan.totalBytes), pc::shownName(dst.path())),
                                        pc::texts::fill(pc::texts::offeredName, pc::shownName("photos")),
                                        pc::texts::fill(pc::texts::offeredName, "\"invoice\\u202efdp.exe\"")})
            EXPECT_NE(told.find(line + "\n"), npos) << line << "\n" << pc::printable(told);
        EXPECT_EQ(told.find("\u202e"), npos) << pc::printable(told);
        EXPECT_NE(told.find(pc::texts::acceptPrompt), npos) << told;
        if (yes) {
            EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{".bash_login", tricky, "photos"}));
        } else {
            EXPECT_NE(told.find(std::string(pc::texts::offerDeclined) + "\n"), npos) << told;
            EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
        }
    }
}

// With no terminal to ask and no --yes, nothing the sender named is stored,
// a folder or a file into a folder, and the receiver says to give --yes.
TEST_F(PlixOffer, WithoutATerminalOnlyYesAccepts) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src;
    tree::makeFolder(src / "docs");
    tree::writeFile(src / "docs/a.txt", "a\n");
    tree::writeFile(src / "b.txt", "b\n");
    struct caseRow {
        const char* name;
        std::string sent;
        bool yes;
        int status;
    } cases[] = {
        {"a folder", src / "docs", false, 11},
        {"a file into a folder", src / "b.txt", false, 11},
        {"a folder with --yes", src / "docs", true, 0},
        {"a file with --yes", src / "b.txt", true, 0},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree::tempDir dst;
        const std::string code = "62001" + std::to_string(serial++) + "-0000-0000";
        std::vector<std::string> receive{"receive", "--relay", relay_, code, dst.path()};
        if (c.yes) receive.insert(receive.begin() + 3, "--yes");
        plixProcess receiver(dir_, receive);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, code, c.sent});
        EXPECT_EQ(receiver.waitExit(), c.status) << receiver.stderrText();
        EXPECT_EQ(sender.waitExit(), c.status == 0 ? 0 : 6) << sender.stderrText();
        const std::string name = c.sent.substr(c.sent.rfind('/') + 1);
        EXPECT_EQ(tree::namesIn(dst.path()), c.yes ? std::vector<std::string>{name} : std::vector<std::string>{});
        EXPECT_EQ(receiver.stderrText().find(pc::texts::acceptPrompt), npos) << receiver.stderrText();
        if (!c.yes) {
            EXPECT_NE(receiver.stderrText().find(std::string(pc::texts::offerUnasked) + "\n"), npos)
                << receiver.stderrText();
        }
    }
}

// An offer larger than the destination's free room is refused before a byte
// is stored, with --yes too: an archive's manifest, or a file's header, that
// announces an exabyte.
TEST_F(PlixOffer, AnOfferLargerThanTheRoomIsRefused) {
    ASSERT_TRUE(startRelay());
    constexpr std::uint64_t exabyte = 1ULL << 60;
    const pc::archiveManifest manifest{{"top"}, exabyte, 2};
    const pc::streamHeader archive{.size = std::nullopt, .kind = pc::contentKind::archive, .name = ""};
    const pc::streamHeader file{.size = exabyte, .kind = pc::contentKind::file, .name = "huge"};
    struct caseRow {
        const char* name;
        const pc::streamHeader* header;
        std::string stream;
    } cases[] = {
        {"an archive", &archive, pc::lengthPrefixed(pc::encodeManifest(manifest)) + std::string(512, 'x')},
        {"a file", &file, std::string(512, 'x')},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree::tempDir dst;
        const std::string code = "62002" + std::to_string(serial++);
        plixProcess receiver(
            dir_, {"receive", "--relay", relay_, "--device-id", "r", "--yes", code + "-0000-0000", dst.path()});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code), "");
        keyedPeer sender(port_, "sender", code, "r");
        ASSERT_TRUE(sender.channel);
        std::vector<std::string> frames = sealedFrames(*sender.channel, c.stream, *c.header);
        frames.pop_back();  // no end: the stream is far from whole
        EXPECT_TRUE(sender.link.writeAll(joined(frames)));
        readSealed(sender.link, sender.channel->in);
        EXPECT_EQ(sender.channel->in.stored(), false);
        sender.link = pc::relayLink();

        EXPECT_EQ(receiver.waitExit(), 2) << receiver.stderrText();
        ASSERT_TRUE(pc::roomIn(dst.path()));
        EXPECT_NE(receiver.stderrText().find("plix: nothing received: " + pc::shownName(dst.path()) + " has "), npos)
            << receiver.stderrText();
        EXPECT_NE(receiver.stderrText().find(", less than the " + sizeShown(exabyte) + " offered\n"), npos)
            << receiver.stderrText();
        EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace plix::test
