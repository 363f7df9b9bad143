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
#include "store/receive_output.hpp"
#include "support/server_process.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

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

    // plix receive --yes CODE receiveArgs..., then plix send CODE sendArgs...
    // (the offer and its question are tested on their own)
    ran transfer(const std::string& code, std::vector<std::string> sendArgs, std::vector<std::string> receiveArgs,
                 const plixProcess::launch& receiverLaunch = {}) {
        std::vector<std::string> r{"receive", "--relay", relay_, "--yes", code}, s{"send", "--relay", relay_, code};
        r.insert(r.end(), receiveArgs.begin(), receiveArgs.end());
        s.insert(s.end(), sendArgs.begin(), sendArgs.end());
        plixProcess receiver(dir_, r, receiverLaunch);
        EXPECT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, s);
        ran out{sender.waitExit(60s), receiver.waitExit(60s), sender.stderrText(), receiver.stderrText(),
                receiver.stdoutText()};
        return out;
    }

    // plix receive into dst for relayCode, waiting for its sender.
    std::unique_ptr<plixProcess> receiverFor(const std::string& relayCode, const std::string& dst) {
        auto receiver = std::make_unique<plixProcess>(
            dir_,
            std::vector<std::string>{"receive", "--relay", relay_, "--device-id", "r", "--yes",
                                     relayCode + "-0000-0000", dst});
        EXPECT_NE(server_->waitForLine("receiver joined pair " + relayCode), "");
        return receiver;
    }

    // The sender played by the test, as a peer who knows the code plays it:
    // joined as the sender of relayCode through the real relay, the key
    // exchange done; the channel that seals what it sends.
    std::unique_ptr<pc::sealedChannel> joinAsSender(const std::string& relayCode, pc::relayLink& link) {
        link = joinAs(port_, "sender", relayCode, "r");
        auto agreed = pc::senderHandshake(link, wholeCode(relayCode));
        EXPECT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
        return agreed.keys ? std::make_unique<pc::sealedChannel>(*agreed.keys, pc::side::sender) : nullptr;
    }

    // The frames of an archive of entries after its manifest.
    static std::vector<std::string> archiveFrames(pc::sealedChannel& channel, const pc::archiveManifest& manifest,
                                                  const std::vector<tree::rawEntry>& entries) {
        const std::string stream = pc::lengthPrefixed(pc::encodeManifest(manifest)) + tree::tarOf(entries);
        return sealedFrames(channel, stream, pc::streamHeader{std::nullopt, pc::contentKind::archive, {}});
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
// --rename stores a file, or an archive's top-level names, that would clash
// under the first free numbered name, asking nothing and replacing nothing.
TEST_F(PlixFolders, RenameStoresWhatClashesUnderAFreeName) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::writeFile(src / "report.pdf", "new report");
    tree::makeFolder(src / "photos");
    tree::writeFile(src / "photos/cat.jpg", "new cat");
    tree::writeFile(src / "notes", "new notes");
    tree::writeFile(dst / "report.pdf", "old");
    tree::writeFile(dst / "report (1).pdf", "older");
    tree::makeFolder(dst / "photos");
    tree::writeFile(dst / "photos/cat.jpg", "old cat");
    struct caseRow {
        std::string code;
        std::vector<std::string> sent;
        std::string into;
        std::string storedAs;
        std::string content;  // of the file stored, or of cat.jpg in the folder stored
    } cases[] = {
        {"670001-0000-0000", {src / "report.pdf"}, dst.path(), "report (2).pdf", "new report"},
        {"670002-0000-0000", {src / "photos", src / "notes"}, dst.path(), "photos (1)/cat.jpg", "new cat"},
        {"670003-0000-0000", {src / "report.pdf"}, dst / "report.pdf", "report (3).pdf", "new report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedAs);
        const ran r = transfer(c.code, c.sent, {"--rename", c.into});
        EXPECT_EQ(r.receiver, 0) << r.received;
        EXPECT_EQ(r.sender, 0) << r.sent;
        EXPECT_EQ(tree::readFile(dst / c.storedAs), c.content);
    }
    // Nothing that was there is replaced, and the names that were free stay as sent.
    EXPECT_EQ(tree::readFile(dst / "report.pdf"), "old");
    EXPECT_EQ(tree::readFile(dst / "report (1).pdf"), "older");
    EXPECT_EQ(tree::readFile(dst / "photos/cat.jpg"), "old cat");
    EXPECT_EQ(tree::readFile(dst / "notes"), "new notes");
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"notes", "photos", "photos (1)", "report (1).pdf",
                                                                  "report (2).pdf", "report (3).pdf", "report.pdf"}));
}

TEST(NumberedName, KeepsTheExtensionAndFitsAName) {
    EXPECT_EQ(pc::numberedName("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(pc::numberedName("notes", 2), "notes (2)");
    EXPECT_EQ(pc::numberedName(".bashrc", 3), ".bashrc (3)");
    EXPECT_EQ(pc::numberedName("a.tar.gz", 4), "a.tar (4).gz");
    // A long name loses the end of its stem, never half a character.
    const std::string longName = std::string(250, 'x') + "\u00e9\u00e9.txt";
    const std::string shortened = pc::numberedName(longName, 12);
    EXPECT_LE(shortened.size(), std::size_t(NAME_MAX));
    EXPECT_TRUE(shortened.ends_with(" (12).txt")) << shortened;
    EXPECT_EQ(shortened.find("\xc3 ("), std::string::npos);
}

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
        // --yes accepts the offer, never the replacing: that is still asked.
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--yes", code, dst.path()}, how);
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

// A full disk while what arrives is stored, a folder's files or a single
// file: the receiver names what it could not write, leaves nothing and tells
// the sender, who says so too. The folder's bytes fit the free room that its
// offer is checked against, but its files' pages do not; a file the user
// named is not offered, so its size is not checked before it is written.
TEST_F(PlixFolders, AFullDiskStoresNothingAndBothEndsSaySo) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::makeFolder(src / "folder");
    for (int i = 0; i < 300; ++i) tree::writeFile(src / ("folder/f" + std::to_string(i)), tree::patterned(3000));
    tree::writeFile(src / "big.bin", tree::patterned(3000000));
    plixProcess::launch onSmallDisk;
    onSmallDisk.wrapper = {"unshare",
                           "--mount",
                           "--propagation",
                           "private",
                           "sh",
                           "-c",
                           "mount -t tmpfs -o size=1m tmpfs \"$0\" || exit 99; \"$@\"; status=$?; "
                           "echo left: $(ls -A \"$0\") >&2; exit $status",
                           dst.path()};
    const struct {
        std::string send, dest, told;  // told: how the error begins, up to the name
    } cases[] = {{src / "folder", dst.path(), "plix: cannot write \"folder/f"},
                 {src / "big.bin", dst / "big.bin", "plix: cannot write " + (dst / "big.bin")}};
    int code = 100040;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.send);
        ran r = transfer(std::to_string(code++) + "-0000-0000", {c.send}, {c.dest}, onSmallDisk);
        EXPECT_EQ(r.receiver, 2) << r.received;
        const std::size_t at = r.received.find(c.told);
        ASSERT_NE(at, npos) << r.received;
        const std::string line = r.received.substr(at, r.received.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(": " + plix::sysMessage(ENOSPC))) << line;
        EXPECT_NE(r.received.find("left:\n"), npos) << r.received;
        EXPECT_EQ(r.sender, 6) << r.sent;
        EXPECT_NE(r.sent.find(pc::texts::nacked), npos) << r.sent;
    }
}

// What lands on disk loses the receiver's umask, for root as for another
// user, unless --same-permissions keeps the bits as they were sent; never
// setuid, setgid or sticky.
TEST_F(PlixFolders, PermissionsLoseTheReceiversUmask) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src;
    tree::makeFolder(src / "top", 0777);
    tree::writeFile(src / "top/shared", "x", 0666);
    tree::writeFile(src / "top/run", "x", 04755);
    struct row {
        uid_t user;
        mode_t umask;
        std::vector<std::string> options;
        const char* modes;  // of top, shared, run
    };
    const row rows[] = {
        {0, 077, {}, "700 600 700"},
        {0, 077, {"--same-permissions"}, "777 666 755"},
        {tree::nobody, 022, {}, "755 644 755"},
        {tree::nobody, 077, {}, "700 600 700"},
    };
    int code = 100050;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "uid " << r.user << " umask " << std::oct << r.umask);
        tree::tempDir dst;
        ASSERT_EQ(::chown(dst.path().c_str(), r.user, r.user), 0);
        plixProcess::launch how;
        if (r.user != 0) how.wrapper = asUser(r.user);
        std::vector<std::string> args = r.options;
        args.push_back(dst.path());
        const mode_t before = ::umask(r.umask);
        ran x = transfer(std::to_string(code++) + "-0000-0000", {src / "top"}, args, how);
        ::umask(before);
        ASSERT_EQ(x.receiver, 0) << x.received;
        auto mode = [&](const std::string& name) {
            struct stat st {};
            return ::lstat((dst / name).c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
        };
        char modes[64];
        std::snprintf(modes, sizeof modes, "%o %o %o", mode("top"), mode("top/shared"), mode("top/run"));
        EXPECT_STREQ(modes, r.modes);
    }
}

// Whoever may write the destination folder swaps the hidden folder the
// archive is unpacked into for a link to a folder of theirs or the system's,
// while the sender holds back the rest: the receiver stops, and nothing is
// written into or moved out of where the link leads.
TEST_F(PlixFolders, AStagingFolderSwappedForALinkStoresNothingThere) {
    ASSERT_TRUE(startRelay());
    tree::tempDir dst, target;
    tree::makeFolder(target / "cron.d");
    tree::writeFile(target / "cron.d/own", "own\n");
    const auto before = tree::describeTree(target.path());
    const std::string code = "200100";
    const auto receiver = receiverFor(code, dst.path());
    pc::relayLink fake;
    auto channel = joinAsSender(code, fake);
    ASSERT_TRUE(channel);
    const std::vector<tree::rawEntry> entries{{"cron.d", AE_IFDIR, 0755},
                                              {"cron.d/pwn", AE_IFREG, 0644, "* * * * * root id\n"},
                                              {"cron.d/more", AE_IFREG, 0644, tree::patterned(200000)},
                                              {"cron.d/last", AE_IFREG, 0644, "last\n"}};
    pc::archiveManifest manifest{{"cron.d"}, 0, entries.size()};
    for (const auto& e : entries) manifest.totalBytes += e.content.size();
    const std::vector<std::string> frames = archiveFrames(*channel, manifest, entries);
    ASSERT_TRUE(fake.writeAll(frames[0] + frames[1]));  // the header, the manifest and the first entries
    std::string staging;
    for (int i = 0; i < 1000 && staging.empty(); ++i) {
        for (const std::string& name : tree::namesIn(dst.path()))
            if (name.starts_with(".plix-")) staging = name;
        if (staging.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(::rename((dst / staging).c_str(), (dst / staging + ".old").c_str()), 0);
    ASSERT_EQ(::symlink(target.path().c_str(), (dst / staging).c_str()), 0);
    fake.writeAll(joined(std::vector<std::string>(frames.begin() + 2, frames.end())));  // fails once it has stopped
    readSealed(fake, channel->in);
    EXPECT_EQ(channel->in.stored(), false);
    fake = pc::relayLink();
    EXPECT_EQ(receiver->waitExit(), 2) << receiver->stderrText();
    EXPECT_NE(receiver->stderrText().find("was moved or replaced meanwhile: nothing is stored"), npos)
        << receiver->stderrText();
    EXPECT_EQ(tree::describeTree(target.path()), before);
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{staging, staging + ".old"}));
}

// An archive larger than its manifest announced is stopped as soon as it
// exceeds it, not once the disk holds all of it.
TEST_F(PlixFolders, AnArchiveLargerThanAnnouncedIsStoppedAtOnce) {
    ASSERT_TRUE(startRelay());
    tree::tempDir dst;
    const std::string code = "200101";
    const auto receiver = receiverFor(code, dst.path());
    pc::relayLink fake;
    auto channel = joinAsSender(code, fake);
    ASSERT_TRUE(channel);
    const std::vector<tree::rawEntry> entries{{"top", AE_IFDIR, 0755},
                                              {"top/a", AE_IFREG, 0644, "0123456789"},
                                              {"top/big", AE_IFREG, 0644, tree::patterned(16 << 20)}};
    fake.writeAll(joined(archiveFrames(*channel, {{"top"}, 10, 3}, entries)));  // fails once it has stopped
    readSealed(fake, channel->in);
    EXPECT_EQ(channel->in.stored(), false);
    fake = pc::relayLink();
    EXPECT_EQ(receiver->waitExit(), 10) << receiver->stderrText();
    EXPECT_NE(receiver->stderrText().find(pc::texts::fill(pc::texts::moreBytes, "10")), npos) << receiver->stderrText();
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
}

// A peer who knows the code can send any archive, sealed as plix seals it:
// what could reach outside the destination is refused, and nothing is left.
TEST_F(PlixFolders, HostileArchivesFromAPeerWhoKnowsTheCodeAreRefused) {
    ASSERT_TRUE(startRelay());
    tree::tempDir victim;
    tree::writeFile(victim / "secret", "secret\n");
    tree::rawEntry device{"top/null", AE_IFCHR, 0666};
    device.rdev = makedev(1, 3);
    tree::rawEntry link{"top/out", AE_IFLNK, 0777}, linkOut{"top/out", AE_IFLNK, 0777},
        linkUp{"top/up", AE_IFLNK, 0777};
    link.symlink = "in";
    linkOut.symlink = victim / "secret";
    linkUp.symlink = "../../../etc";
    struct row {
        const char* what;
        std::vector<tree::rawEntry> entries;
        std::string refusal;  // a part of what the receiver says
    } rows[] = {
        {"absolute path", {{victim / "evil", AE_IFREG, 0644, "x"}}, "an absolute path"},
        {"dot-dot escape", {{"top", AE_IFDIR, 0755}, {"top/../../evil", AE_IFREG, 0644, "x"}}, "a . or .. component"},
        {"a file written through a link",
         {{"top", AE_IFDIR, 0755}, {"top/in", AE_IFDIR, 0755}, link, {"top/out/evil", AE_IFREG, 0644, "x"}},
         "through symlink"},
        {"a link to an absolute path", {{"top", AE_IFDIR, 0755}, linkOut}, pc::texts::linkLeadsOut},
        {"a link that climbs out", {{"top", AE_IFDIR, 0755}, linkUp}, pc::texts::linkLeadsOut},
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
        plixProcess receiver(
            dir_, {"receive", "--relay", relay_, "--device-id", "r", "--yes", code + "-0000-0000", dst.path()});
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
