// plix sending folders, several files and a text as its users run it, the
// real binaries through the real relay; and a peer who knows the code
// sending archives made to harm the receiver.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "client/archive/archive_fixture.hpp"
#include "client/cli/fake_peer.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "session/handshake.hpp"
#include "support/server_process.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;

std::string quoted(const std::string& name) { return pc::shownName(name); }

class PlixFolders : public plixRelayTest {
protected:
    struct ran {
        int sender, receiver;
        std::string sent, received, printed;  // the sender's and receiver's messages, the receiver's output
    };

    // plix receive CODE receiveArgs..., then plix send CODE sendArgs...
    ran transfer(const std::string& code, std::vector<std::string> sendArgs, std::vector<std::string> receiveArgs,
                 const plixProcess::launch& receiverLaunch = {}) {
        std::vector<std::string> r{"receive", "--relay", relay_, code}, s{"send", "--relay", relay_, code};
        r.insert(r.end(), receiveArgs.begin(), receiveArgs.end());
        s.insert(s.end(), sendArgs.begin(), sendArgs.end());
        plixProcess receiver(dir_, r, receiverLaunch);
        EXPECT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, s);
        ran out{sender.waitExit(60s), receiver.waitExit(60s), sender.stderrText(), receiver.stderrText(),
                receiver.stdoutText()};
        return out;
    }
};

TEST_F(PlixFolders, ATreeAndAFileBesideItArriveAsTheyWereSent) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    std::vector<std::string> paths = tree::makeSampleTree(src);
    ASSERT_EQ(::mkfifo((src / "photos/fifo").c_str(), 0644), 0);  // skipped, not waited on
    auto sent = tree::describeTree(src.path());
    sent.erase("photos/fifo");
    sent.erase(".");

    ran r = transfer("100001-0000-0000", paths, {dst.path()});
    EXPECT_EQ(r.sender, 0) << r.sent;
    EXPECT_EQ(r.receiver, 0) << r.received;
    EXPECT_NE(r.sent.find(pc::texts::fill(pc::texts::skippedSpecial, src / "photos/fifo")), npos) << r.sent;
    auto received = tree::describeTree(dst.path());
    received.erase(".");
    EXPECT_EQ(received, sent);
    // The closing lines count each kind apart, as the tree holds them.
    std::uint64_t kinds[3] = {};
    for (const auto& [name, described] : sent)
        ++kinds[described.starts_with("file ") ? 0 : described.starts_with("folder ") ? 1 : 2];
    ASSERT_TRUE(kinds[0] > 1 && kinds[1] > 1 && kinds[2] > 1) << "the sample tree lacks a kind";
    const std::string counted = pc::entriesText(kinds[0], kinds[1], kinds[2]);
    const std::string bytes = std::to_string(pc::planArchive(paths).plan.totalBytes);
    EXPECT_NE(r.received.find(pc::texts::fill(pc::texts::receivedArchive, counted, bytes, quoted(dst.path()))), npos)
        << r.received;
    EXPECT_NE(r.sent.find(pc::texts::fill(pc::texts::sentArchive, counted, bytes)), npos) << r.sent;
}

// An empty folder alone, and a 4 GiB file that is nearly all holes: it
// travels as its data and arrives with its holes.
TEST_F(PlixFolders, AnEmptyFolderAndAHugeSparseFile) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::makeFolder(src / "empty", 0700);
    tree::makeFolder(src / "disk");
    const std::string image = src / "disk/image";
    constexpr off_t size = 4LL << 30, middle = 3LL << 30;
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, middle), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    tree::setTime(src / "empty", 1600000000, 5);

    ran r = transfer("100002-0000-0000", {src / "empty", src / "disk"}, {dst.path()});
    EXPECT_EQ(r.sender, 0) << r.sent;
    ASSERT_EQ(r.receiver, 0) << r.received;
    EXPECT_EQ(tree::describeTree(dst / "empty"), tree::describeTree(src / "empty"));
    struct stat st {};
    ASSERT_EQ(::stat((dst / "disk/image").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, 16 << 20);
    fd = ::open((dst / "disk/image").c_str(), O_RDONLY | O_CLOEXEC);
    char mid[7] = {}, before[4] = {1, 1, 1, 1};
    EXPECT_EQ(::pread(fd, mid, 6, middle), 6);
    EXPECT_EQ(::pread(fd, before, 4, middle - 4), 4);
    ::close(fd);
    EXPECT_STREQ(mid, "middle");
    EXPECT_EQ(std::string(before, 4), std::string(4, '\0'));
}

// A name that exists is never replaced unasked: without --overwrite nothing
// is stored and both ends are told; with it, all of it is.
TEST_F(PlixFolders, NamesThatExistAreReplacedOnlyWithOverwrite) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    std::vector<std::string> paths = tree::makeSampleTree(src);
    tree::writeFile(dst / "note.txt", "mine\n");

    ran refused = transfer("100003-0000-0000", paths, {dst.path()});
    EXPECT_EQ(refused.receiver, 9) << refused.received;
    EXPECT_NE(refused.received.find(pc::texts::fill(pc::texts::nameExists, quoted(dst / "note.txt")) + "\n"), npos)
        << refused.received;
    EXPECT_NE(refused.received.find(std::string(pc::texts::notReplacing) + "\n"), npos) << refused.received;
    EXPECT_EQ(refused.sender, 6) << refused.sent;
    EXPECT_NE(refused.sent.find(pc::texts::nacked), npos) << refused.sent;
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{"note.txt"});
    EXPECT_EQ(tree::readFile(dst / "note.txt"), "mine\n");

    ran replaced = transfer("100004-0000-0000", paths, {"--overwrite", dst.path()});
    EXPECT_EQ(replaced.receiver, 0) << replaced.received;
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"note.txt", "photos"}));
    EXPECT_EQ(tree::readFile(dst / "note.txt"), tree::readFile(src / "note.txt"));
    EXPECT_EQ(tree::describeTree(dst / "photos"), tree::describeTree(src / "photos"));

    // One file into a folder goes under its own name, and is asked about there.
    ran single = transfer("100005-0000-0000", {src / "photos/a.txt"}, {dst.path()});
    EXPECT_EQ(single.receiver, 0) << single.received;
    EXPECT_EQ(tree::readFile(dst / "a.txt"), "hello\n");
    tree::writeFile(dst / "a.txt", "mine\n");
    ran again = transfer("100006-0000-0000", {src / "photos/a.txt"}, {dst.path()});
    EXPECT_EQ(again.receiver, 9) << again.received;
    EXPECT_EQ(tree::readFile(dst / "a.txt"), "mine\n");
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"a.txt", "note.txt", "photos"}));
}

// The sender names a file that lands in a folder: whatever has that name
// there (a FIFO, a link to a file or a FIFO elsewhere) is asked about like a
// file, and replaced itself with --overwrite; nothing is ever written
// through it. A name near the longest a folder holds arrives as well.
TEST_F(PlixFolders, AFileIntoAFolderNeverGoesThroughWhatHasItsName) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst, elsewhere;
    const std::string outsideFile = elsewhere / "kept.txt", outsideFifo = elsewhere / "fifo";
    tree::writeFile(outsideFile, "kept\n");
    ASSERT_EQ(::mkfifo(outsideFifo.c_str(), 0644), 0);
    // What has the name there: a FIFO (no link), or a link to there.
    const std::pair<const char*, std::string> cases[] = {
        {"fifo.txt", ""}, {"to-file.txt", outsideFile}, {"to-fifo.txt", outsideFifo}};
    int code = 100020;
    for (const auto& [name, linkTo] : cases) {
        SCOPED_TRACE(name);
        const std::string at = dst / name;
        tree::writeFile(src / name, "sent\n");
        ASSERT_EQ(linkTo.empty() ? ::mkfifo(at.c_str(), 0644) : ::symlink(linkTo.c_str(), at.c_str()), 0);
        ran refused = transfer(std::to_string(code++) + "-0000-0000", {src / name}, {dst.path()});
        EXPECT_EQ(refused.receiver, 9) << refused.received;
        EXPECT_NE(refused.received.find(pc::texts::fill(pc::texts::nameExists, quoted(at))), npos) << refused.received;
        ran replaced = transfer(std::to_string(code++) + "-0000-0000", {src / name}, {"--overwrite", dst.path()});
        EXPECT_EQ(replaced.receiver, 0) << replaced.received;
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(tree::readFile(at), "sent\n");
    }
    EXPECT_EQ(tree::readFile(outsideFile), "kept\n");

    // A folder of that name stops the file before it comes.
    tree::makeFolder(dst / "folder.txt");
    tree::writeFile(src / "folder.txt", "sent\n");
    ran folder = transfer("100028-0000-0000", {src / "folder.txt"}, {"--overwrite", dst.path()});
    EXPECT_EQ(folder.receiver, 2) << folder.received;
    EXPECT_NE(folder.received.find(
                  pc::texts::fill(pc::texts::createOutput, quoted(dst / "folder.txt"), plix::sysMessage(EISDIR))),
              npos)
        << folder.received;
    EXPECT_EQ(tree::namesIn(dst / "folder.txt"), std::vector<std::string>{});
    EXPECT_EQ(tree::namesIn(elsewhere.path()), (std::vector<std::string>{"fifo", "kept.txt"}));

    const std::string longName = std::string(250, 'n') + ".txt";
    tree::writeFile(src / longName, "long\n");
    ran r = transfer("100029-0000-0000", {src / longName}, {dst.path()});
    EXPECT_EQ(r.receiver, 0) << r.received;
    EXPECT_EQ(tree::readFile(dst / longName), "long\n");
}

// A receiver that will store nothing says so at once, and the sender stops
// there rather than send the rest of a long stream: neither waits on the
// other.
TEST_F(PlixFolders, ARefusalStopsALongStreamAtOnce) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    const std::string huge = src / "huge";
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64LL << 30), 0);  // holes: minutes to send whole
    ::close(fd);
    tree::writeFile(dst / "huge", "mine\n");

    const auto start = std::chrono::steady_clock::now();
    ran refused = transfer("100007-0000-0000", {huge}, {dst.path()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused.receiver, 9) << refused.received;
    EXPECT_EQ(refused.sender, 6) << refused.sent;
    EXPECT_NE(refused.sent.find(pc::texts::nacked), npos) << refused.sent;
    EXPECT_LT(took, 4s);  // the receiver gives a sender that goes on 5 s
    EXPECT_EQ(tree::readFile(dst / "huge"), "mine\n");
}

TEST_F(PlixFolders, OnATerminalTheReceiverAsksBeforeReplacing) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::writeFile(src / "a.txt", "new\n");
    for (const char* answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        tree::writeFile(dst / "a.txt", "old\n");
        pseudoTerminal tty;
        plixProcess::launch how;
        how.stdinPath = tty.path();
        how.terminal = tty.path();
        const bool yes = answer[0] == 'y';
        const std::string code = yes ? "100011-0000-0000" : "100010-0000-0000";
        plixProcess receiver(dir_, {"receive", "--relay", relay_, code, dst.path()}, how);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, code, src / "a.txt"});
        ASSERT_NE(receiver.waitForLine("exists already"), "");
        tty.type(answer);
        EXPECT_EQ(receiver.waitExit(), yes ? 0 : 9) << receiver.stderrText();
        EXPECT_EQ(sender.waitExit(), yes ? 0 : 6) << sender.stderrText();
        EXPECT_NE(receiver.stderrText().find(pc::texts::replacePrompt), npos) << receiver.stderrText();
        EXPECT_EQ(tree::readFile(dst / "a.txt"), yes ? "new\n" : "old\n");
        EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{"a.txt"});
    }
}

TEST_F(PlixFolders, ATextIsPrintedByTheReceiver) {
    ASSERT_TRUE(startRelay());
    ran r = transfer("100007-0000-0000", {"--text", "the door code is 4711"}, {});
    EXPECT_EQ(r.sender, 0) << r.sent;
    EXPECT_EQ(r.receiver, 0) << r.received;
    EXPECT_EQ(r.printed, "the door code is 4711\n");
}

// A peer who knows the code can send any archive, sealed as plix seals it:
// what could reach outside the destination is refused, and nothing is left.
TEST_F(PlixFolders, HostileArchivesFromAPeerWhoKnowsTheCodeAreRefused) {
    ASSERT_TRUE(startRelay());
    tree::tempDir victim;
    tree::writeFile(victim / "secret", "secret\n");
    tree::rawEntry device{"top/null", AE_IFCHR, 0666};
    device.rdev = makedev(1, 3);
    tree::rawEntry link{"top/out", AE_IFLNK, 0777};
    link.symlink = victim.path();
    struct row {
        const char* what;
        std::vector<tree::rawEntry> entries;
        std::string refusal;  // a part of what the receiver says
    } rows[] = {
        {"absolute path", {{victim / "evil", AE_IFREG, 0644, "x"}}, "an absolute path"},
        {"dot-dot escape", {{"top", AE_IFDIR, 0755}, {"top/../../evil", AE_IFREG, 0644, "x"}}, "a . or .. component"},
        {"a file written through a link",
         {{"top", AE_IFDIR, 0755}, link, {"top/out/evil", AE_IFREG, 0644, "x"}},
         "through symlink"},
        {"device node", {{"top", AE_IFDIR, 0755}, device}, pc::texts::specialEntry},
        {"name of 10,000 bytes",
         {{"top", AE_IFDIR, 0755}, {"top/" + std::string(10000, 'n'), AE_IFREG, 0644, "x"}},
         "a name longer than"},
    };
    int serial = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        tree::tempDir dst;
        const std::string code = "20000" + std::to_string(serial++);
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--device-id", "r", code + "-0000-0000", dst.path()});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code), "");
        pc::relayLink fake = joinAs(port_, "sender", code, "r");
        auto agreed = pc::senderHandshake(fake, wholeCode(code));
        ASSERT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
        pc::sealedChannel channel(*agreed.keys, pc::side::sender);

        pc::archiveManifest manifest{{"top"}, 0, c.entries.size()};
        for (const auto& e : c.entries) manifest.totalBytes += e.content.size();
        if (c.entries[0].name != "top") manifest.names = {"evil"};
        const std::string stream = pc::lengthPrefixed(pc::encodeManifest(manifest)) + tree::tarOf(c.entries);
        fake.writeAll(
            joined(sealedFrames(channel, stream, pc::streamHeader{std::nullopt, pc::contentKind::archive, {}})));
        readSealed(fake, channel.in);
        EXPECT_EQ(channel.in.stored(), false);
        fake = pc::relayLink();

        EXPECT_EQ(receiver.waitExit(), 10) << receiver.stderrText();
        EXPECT_NE(receiver.stderrText().find(c.refusal), npos) << receiver.stderrText();
        EXPECT_LT(receiver.stderrText().size(), 1000u) << receiver.stderrText();
        EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
        EXPECT_EQ(tree::namesIn(victim.path()), std::vector<std::string>{"secret"});
        EXPECT_EQ(tree::readFile(victim / "secret"), "secret\n");
    }
}

}  // namespace
}  // namespace plix::test
