// What a hostile or broken archive can do to the receiver: each is refused
// or made harmless, nothing is written outside the staging folder, and
// nothing is left once it is aborted; committing never replaces unasked.
#include "archive/archive_manifest.hpp"
#include "archive_fixture.hpp"
#include "report/progress.hpp"
#include "store/move_into_place.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace plix::client {
namespace {

using tree::rawEntry;
using tree::tempDir;

archiveManifest manifestFor(const std::vector<rawEntry>& entries, std::vector<std::string> names = {"top"}) {
    archiveManifest m{std::move(names), 0, entries.size()};
    for (const rawEntry& e : entries) m.totalBytes += e.content.size();
    return m;
}

rawEntry folder(std::string name, mode_t perm = 0755) { return {std::move(name), AE_IFDIR, perm}; }
rawEntry file(std::string name, std::string content = "x", mode_t perm = 0644) {
    return {std::move(name), AE_IFREG, perm, std::move(content)};
}
rawEntry symlinkTo(std::string name, std::string target) {
    rawEntry e{std::move(name), AE_IFLNK, 0777};
    e.symlink = std::move(target);
    return e;
}
rawEntry hardlinkTo(std::string name, std::string target) {
    rawEntry e{std::move(name), AE_IFREG};
    e.hardlink = std::move(target);
    return e;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(archiveExtractor, hostileArchivesAreRefusedOrMadeHarmless) {
    tempDir victim;  // outside the destination: must stay as it is
    tree::writeFile(victim / "secret", "secret\n");
    struct row {
        const char* what;
        std::vector<rawEntry> entries;
        std::string refusal;  // a part of the error; empty when extracted, made harmless
    };
    rawEntry device{"top/null", AE_IFCHR, 0666};
    device.rdev = makedev(1, 3);
    const row rows[] = {
        {"absolute path", {file(victim / "evil")}, "an absolute path"},
        {"dot-dot escape", {folder("top"), file("top/../../evil")}, "a . or .. component"},
        {"dot component", {file("./top")}, "a . or .. component"},
        {"empty component", {file("top//x")}, "an empty name"},
        {"write through a link",
         {folder("top"), symlinkTo("top/out", victim.path()), file("top/out/evil")},
         "through symlink top/"},
        {"write through a top-level link", {symlinkTo("top", victim.path()), file("top/evil")}, "through symlink top/"},
        {"hard link to /etc/passwd", {folder("top"), hardlinkTo("top/pw", "/etc/passwd")}, "a hard link"},
        {"hard link out by ..", {folder("top"), hardlinkTo("top/pw", "top/../../x")}, "a hard link"},
        {"hard link through a link",
         {folder("top"), symlinkTo("top/etc", "/etc"), hardlinkTo("top/pw", "top/etc/passwd")},
         "a hard link"},
        {"hard link to a file made a link",
         {folder("top"), file("top/f"), symlinkTo("top/f", "/etc/passwd"), hardlinkTo("top/pw", "top/f")},
         "a hard link"},
        {"device node", {folder("top"), device}, "a device file, FIFO or socket"},
        {"FIFO", {folder("top"), {"top/fifo", AE_IFIFO, 0644}}, "a device file, FIFO or socket"},
        {"name not announced", {folder("top"), file("other")}, "a name that was not announced"},
        {"name of 10,000 bytes", {folder("top"), file("top/" + std::string(10000, 'n'))}, "a name longer than"},
        {"setuid, setgid and sticky bits", {folder("top", 01777), file("top/suid", "x", 06755)}, ""},
        {"hard link inside the tree", {folder("top"), file("top/f", "same"), hardlinkTo("top/h", "top/f")}, ""},
        {"link pointing out", {folder("top"), symlinkTo("top/out", victim / "secret")}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tempDir dst;
        archiveExtractor x(dst.path(), manifestFor(r.entries));
        std::string tar = tree::tarOf(r.entries);
        bool ok = x.extract(tree::chunkedSource(tar, 777));
        EXPECT_EQ(tree::namesIn(victim.path()), std::vector<std::string>{"secret"});
        EXPECT_EQ(tree::readFile(victim / "secret"), "secret\n");
        if (r.refusal.empty()) {
            ASSERT_TRUE(ok) << x.error();
            ASSERT_TRUE(x.commit(false)) << x.error();
            EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{"top"});
        } else {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(x.failedHere()) << x.error();
            EXPECT_NE(x.error().find(r.refusal), std::string::npos) << x.error();
            EXPECT_LT(x.error().size(), 400u) << x.error();
            EXPECT_EQ(tree::namesIn(dst.path()).size(), 1u);  // the staging folder alone
            x.abort();
            EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
        }
    }
}

// Libarchive's own messages name the entries, which the peer chose: the
// error told for them holds no control character a terminal would obey.
TEST(archiveExtractor, hostileNamesInLibrarysMessagesAreEscaped) {
    tempDir victim;
    const std::string names[] = {"top/\x1b[1;31mred", "top/\x1b]0;owned\x07"};
    for (const std::string& name : names) {
        SCOPED_TRACE(shownName(name));
        tempDir dst;
        const std::vector<rawEntry> entries{folder("top"), symlinkTo(name, victim.path()), file(name + "/evil")};
        archiveExtractor x(dst.path(), manifestFor(entries));
        const std::string tar = tree::tarOf(entries);
        EXPECT_FALSE(x.extract(tree::chunkedSource(tar, 4096)));
        EXPECT_NE(x.error().find("through symlink top/"), std::string::npos) << shownName(x.error());
        EXPECT_EQ(std::ranges::count_if(x.error(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }), 0)
            << shownName(x.error());
    }
}

TEST(archiveExtractor, modesAreTheSendersWithoutSpecialBits) {
    tempDir dst;
    std::vector<rawEntry> entries = {folder("top", 01777), file("top/suid", "x", 06755), file("top/ro", "y", 0400)};
    archiveExtractor x(dst.path(), manifestFor(entries));
    std::string tar = tree::tarOf(entries);
    ASSERT_TRUE(x.extract(tree::chunkedSource(tar, 4096))) << x.error();
    ASSERT_TRUE(x.commit(false)) << x.error();
    EXPECT_EQ(modeOf(dst / "top") & 07777, 0777u);
    EXPECT_EQ(modeOf(dst / "top/suid") & 07777, 0755u);
    EXPECT_EQ(modeOf(dst / "top/ro") & 07777, 0400u);
}

TEST(archiveExtractor, ownersOnlyWhenAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore);
        tempDir dst;
        rawEntry owned = file("top");
        owned.uid = 4321;
        archiveExtractor x(dst.path(), manifestFor({owned}), {restore});
        std::string tar = tree::tarOf({owned});
        ASSERT_TRUE(x.extract(tree::chunkedSource(tar, 4096))) << x.error();
        ASSERT_TRUE(x.commit(false)) << x.error();
        struct stat st {};
        ASSERT_EQ(::lstat((dst / "top").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, restore ? 4321u : 0u);
    }
}

TEST(archiveExtractor, truncatedOrUnlikeItsManifestIsRefused) {
    std::vector<rawEntry> entries = {folder("top"), file("top/a", tree::patterned(1000)),
                                     file("top/b", tree::patterned(3000)), file("top/c", "")};
    std::string tar = tree::tarOf(entries);
    archiveManifest manifest = manifestFor(entries);
    // Cut anywhere before the end-of-archive blocks: inside a header, inside
    // content, or right between two entries.
    std::vector<std::size_t> cuts = {1, 100, 511, 513, 2000};
    for (std::size_t at = 0; at + 1024 < tar.size(); at += 512) cuts.push_back(at);
    for (std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        tempDir dst;
        archiveExtractor x(dst.path(), manifest);
        EXPECT_FALSE(x.extract(tree::chunkedSource(std::string_view(tar).substr(0, cut), 300)));
        EXPECT_FALSE(x.commit(false));
        x.abort();
        EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
    }
    struct row {
        const char* what;
        archiveManifest manifest;
        const char* error;
    };
    const row rows[] = {
        {"more entries", {{"top"}, manifest.totalBytes, manifest.entries + 1}, "5 entries announced, 4 received"},
        {"more bytes", {{"top"}, manifest.totalBytes + 1, manifest.entries}, "4001 content bytes announced"},
        {"a name not sent", {{"top", "more"}, manifest.totalBytes, manifest.entries}, "is missing"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tempDir dst;
        archiveExtractor x(dst.path(), r.manifest);
        EXPECT_FALSE(x.extract(tree::chunkedSource(tar, 1000)));
        EXPECT_NE(x.error().find(r.error), std::string::npos) << x.error();
    }
}

// Extracts top/ (with new) and note.txt into dst.
void extractSample(archiveExtractor& x) {
    std::vector<rawEntry> entries = {folder("top", 0555), file("top/new", "new"), file("note.txt", "theirs")};
    std::string tar = tree::tarOf(entries);
    ASSERT_TRUE(x.extract(tree::chunkedSource(tar, 4096))) << x.error();
}

// A write that fails for this system's sake (here the file size limit, as
// a full disk would) is told as such, not blamed on the archive.
TEST(archiveExtractor, aFailingWriteIsThisSystemsFaultNotTheArchives) {
    tempDir dst;
    const std::vector<rawEntry> entries{folder("top"), file("top/big", std::string(1 << 20, 'b'))};
    archiveExtractor x(dst.path(), manifestFor(entries));
    const std::string tar = tree::tarOf(entries);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    auto* handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = x.extract(tree::chunkedSource(tar, 4096));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, handler);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(x.failedHere());
    EXPECT_NE(x.error().find("plix: cannot write \"top/big\": "), std::string::npos) << x.error();
    x.abort();
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
}

TEST(archiveExtractor, commitNeverReplacesUnasked) {
    archiveManifest manifest{{"top", "note.txt"}, 9, 3};
    tempDir dst;
    {
        archiveExtractor x(dst.path(), manifest);
        extractSample(x);
        // The name appears after the receiver asked and before the commit.
        tree::writeFile(dst / "note.txt", "mine");
        EXPECT_FALSE(x.commit(false));
        EXPECT_NE(x.error().find("\"note.txt\" exists already"), std::string::npos) << x.error();
        EXPECT_FALSE(x.failedHere());
        EXPECT_EQ(tree::readFile(dst / "note.txt"), "mine");
        EXPECT_EQ(tree::namesIn(dst.path()).size(), 2u);  // note.txt and the staging folder, top moved back
        EXPECT_EQ(modeOf(dst / "top"), 0u);
    }
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{"note.txt"});  // the destructor aborted

    tree::makeFolder(dst / "top");
    tree::writeFile(dst / "top/old", "old");
    archiveExtractor x(dst.path(), manifest);
    extractSample(x);
    ASSERT_TRUE(x.commit(true)) << x.error();
    EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"note.txt", "top"}));
    EXPECT_EQ(tree::namesIn(dst / "top"), std::vector<std::string>{"new"});
    EXPECT_EQ(tree::readFile(dst / "note.txt"), "theirs");
    EXPECT_EQ(modeOf(dst / "top") & 07777, 0555u);  // a folder that could not be written moved all the same
}

// A name that cannot be moved puts back those moved before it.
TEST(moveIntoPlace, allOrNothing) {
    tempDir from, to;
    tree::writeFile(from / "a", "a");
    tree::makeFolder(from / "ro", 0555);
    tree::writeFile(to / "b", "theirs");
    std::string error;
    bool clashed = true;
    EXPECT_FALSE(moveIntoPlace(from.path(), to.path(), {"a", "ro", "missing"}, false, error, clashed));
    EXPECT_NE(error.find("cannot move \"missing\" into place: no such file"), std::string::npos) << error;
    EXPECT_FALSE(clashed);  // this system's failure, not a name that exists
    EXPECT_EQ(tree::namesIn(from.path()), (std::vector<std::string>{"a", "ro"}));
    EXPECT_EQ(tree::namesIn(to.path()), std::vector<std::string>{"b"});
    EXPECT_EQ(modeOf(from / "ro") & 07777, 0555u);
    EXPECT_FALSE(moveIntoPlace(from.path(), to.path(), {"a", "b"}, false, error, clashed));
    EXPECT_TRUE(clashed);
    EXPECT_EQ(tree::namesIn(from.path()), (std::vector<std::string>{"a", "ro"}));
    tree::writeFile(from / "b", "mine");
    ASSERT_TRUE(moveIntoPlace(from.path(), to.path(), {"a", "b", "ro"}, true, error, clashed)) << error;
    EXPECT_EQ(tree::namesIn(to.path()), (std::vector<std::string>{"a", "b", "ro"}));
    EXPECT_EQ(tree::readFile(to / "b"), "mine");
    EXPECT_EQ(tree::namesIn(from.path()), std::vector<std::string>{"b"});  // what was replaced, for the caller
    EXPECT_EQ(tree::readFile(from / "b"), "theirs");
}

TEST(stagingFolder, removesDeepReadOnlyTreesWithoutFollowingLinks) {
    tempDir outside, dir;
    tree::writeFile(outside / "keep", "keep");
    std::string root = dir / "tree", at = root;
    tree::makeFolder(root);
    for (int i = 0; i < 300; ++i) tree::makeFolder(at += "/d");
    tree::writeFile(at + "/f", "x", 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (at + "/out").c_str()), 0);
    for (std::string p = at; p.size() >= root.size(); p = p.substr(0, p.rfind('/'))) ::chmod(p.c_str(), 0500);
    EXPECT_TRUE(removeTree(root.c_str()));
    EXPECT_EQ(modeOf(root), 0u);
    EXPECT_EQ(tree::readFile(outside / "keep"), "keep");
    EXPECT_TRUE(removeTree((dir / "absent").c_str()));
}

}  // namespace
}  // namespace plix::client
