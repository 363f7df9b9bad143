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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator's count (sanitizer/allocator_interface.h, which
// g++ does not install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>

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
         {folder("top"), folder("top/in"), symlinkTo("top/out", "in"), file("top/out/evil")},
         "through symlink top/"},
        {"write through a top-level link", {symlinkTo("top", victim.path()), file("top/evil")}, "absolute or leads"},
        {"hard link to /etc/passwd", {folder("top"), hardlinkTo("top/pw", "/etc/passwd")}, "a hard link"},
        {"hard link out by ..", {folder("top"), hardlinkTo("top/pw", "top/../../x")}, "a hard link"},
        {"hard link through a link",
         {folder("top"), symlinkTo("top/etc", "/etc"), hardlinkTo("top/pw", "top/etc/passwd")},
         "absolute or leads"},
        {"hard link to a file made a link",
         {folder("top"), file("top/f"), symlinkTo("top/f", "g"), hardlinkTo("top/pw", "top/f")},
         "a hard link"},
        {"hard link to a folder", {folder("top"), folder("top/d"), hardlinkTo("top/pw", "top/d")}, "a hard link"},
        {"link to an absolute path", {folder("top"), symlinkTo("top/out", victim / "secret")}, "absolute or leads"},
        {"link above its top-level folder", {folder("top"), symlinkTo("top/up", "../../etc")}, "absolute or leads"},
        {"link to a sibling top-level name", {folder("top"), symlinkTo("top/up", "../other")}, "absolute or leads"},
        {"top-level link", {symlinkTo("top", "other")}, "absolute or leads"},
        {"link that climbs after a name",
         {folder("top"), folder("top/a"), symlinkTo("top/a/up", ".."), symlinkTo("top/a/x", "up/../../etc")},
         "absolute or leads"},
        {"empty link", {folder("top"), symlinkTo("top/none", "")}, "absolute or leads"},
        {"device node", {folder("top"), device}, "a device file, FIFO or socket"},
        {"FIFO", {folder("top"), {"top/fifo", AE_IFIFO, 0644}}, "a device file, FIFO or socket"},
        {"name not announced", {folder("top"), file("other")}, "a name that was not announced"},
        {"name of 10,000 bytes", {folder("top"), file("top/" + std::string(10000, 'n'))}, "a name longer than"},
        {"setuid, setgid and sticky bits", {folder("top", 01777), file("top/suid", "x", 06755)}, ""},
        {"hard link inside the tree", {folder("top"), file("top/f", "same"), hardlinkTo("top/h", "top/f")}, ""},
        {"links that stay inside",
         {folder("top"), folder("top/a"), folder("top/a/b"), symlinkTo("top/a/b/up", "../../here/./x"),
          symlinkTo("top/here", "."), symlinkTo("top/a/dangling", "nowhere")},
         ""},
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
        const std::vector<rawEntry> entries{folder("top"), symlinkTo(name, "."), file(name + "/evil")};
        archiveExtractor x(dst.path(), manifestFor(entries));
        const std::string tar = tree::tarOf(entries);
        EXPECT_FALSE(x.extract(tree::chunkedSource(tar, 4096)));
        EXPECT_NE(x.error().find("through symlink top/"), std::string::npos) << shownName(x.error());
        EXPECT_EQ(std::ranges::count_if(x.error(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }), 0)
            << shownName(x.error());
    }
}

// What the archive's permission bits become: less the umask, also for root
// and for an ordinary user alike, unless kept as sent; never setuid, setgid
// or sticky.
TEST(archiveExtractor, modesLoseTheUmaskUnlessKeptAndNeverSpecialBits) {
    const std::vector<rawEntry> entries = {folder("top", 01777), file("top/suid", "x", 06755),
                                           file("top/shared", "y", 0666), file("top/ro", "z", 0400)};
    const std::string tar = tree::tarOf(entries);
    struct row {
        mode_t umask;
        bool samePermissions;
        const char* modes;  // of top, suid, shared, ro
    };
    const row rows[] = {
        {022, false, "755 755 644 400"},
        {077, false, "700 700 600 400"},
        {077, true, "777 755 666 400"},
    };
    for (const uid_t user : {::geteuid(), tree::nobody}) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message()
                         << "uid " << user << " umask " << std::oct << r.umask << " same " << r.samePermissions);
            tempDir dst;
            ASSERT_EQ(::chown(dst.path().c_str(), user, user), 0);
            const std::string modes = tree::reportFromChild([&]() -> std::string {
                if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) return "cannot change user";
                ::umask(r.umask);
                archiveExtractor x(dst.path(), manifestFor(entries), {.samePermissions = r.samePermissions});
                if (!x.extract(tree::chunkedSource(tar, 4096)) || !x.commit(false)) return x.error();
                char out[64];
                std::snprintf(out, sizeof out, "%o %o %o %o", modeOf(dst / "top") & 07777,
                              modeOf(dst / "top/suid") & 07777, modeOf(dst / "top/shared") & 07777,
                              modeOf(dst / "top/ro") & 07777);
                return out;
            });
            EXPECT_EQ(modes, r.modes);
        }
    }
}

// A file that cannot be made new beneath the staging folder, with no link on
// the way (its folder only implied, its name taken, a link in its place or on
// its way), is made as ever, and never through a link.
TEST(archiveExtractor, aFileThatCannotBeMadeNewIsMadeAsEver) {
    struct row {
        const char* what;
        std::vector<rawEntry> entries;
        std::vector<std::pair<std::string, std::string>> made;  // a path's kind and content, or "" for none
    };
    const row rows[] = {
        {"in folders only implied", {file("top/a/b/f", "deep")}, {{"top/a/b/f", "file deep"}, {"top/a", "folder"}}},
        {"a name that comes again", {folder("top"), file("top/f", "one"), file("top/f", "two")}, {{"top/f", "file two"}}},
        {"over a link the archive made",
         {folder("top"), file("top/t", "kept"), symlinkTo("top/l", "t"), file("top/l", "new")},
         {{"top/l", "file new"}, {"top/t", "file kept"}}},
    };
    const auto kindOf = [](const std::string& path) -> std::string {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return "";
        if (S_ISDIR(st.st_mode)) return "folder";
        return S_ISREG(st.st_mode) ? "file " + tree::readFile(path) : "other";
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tempDir dst;
        std::vector<rawEntry> entries = r.entries;
        archiveExtractor x(dst.path(), manifestFor(entries));
        ASSERT_TRUE(x.extract(tree::chunkedSource(tree::tarOf(entries), 4096))) << x.error();
        ASSERT_TRUE(x.commit(false)) << x.error();
        for (const auto& [path, made] : r.made) EXPECT_EQ(kindOf(dst / path), made) << path;
    }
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

// A yes covers the names it was asked for: one that appears after the
// question stops the commit, and nothing moves.
TEST(archiveExtractor, onlyTheNamesApprovedAreReplaced) {
    archiveManifest manifest{{"top", "note.txt"}, 9, 3};
    tempDir dst;
    tree::makeFolder(dst / "top");
    tree::writeFile(dst / "top/old", "old");
    archiveExtractor x(dst.path(), manifest);
    ASSERT_EQ(x.clashes(), std::vector<std::string>{"top"});
    extractSample(x);
    tree::writeFile(dst / "note.txt", "mine");  // after the question
    EXPECT_FALSE(x.commit(std::vector<std::string>{"top"}));
    EXPECT_NE(x.error().find("\"note.txt\" exists already"), std::string::npos) << x.error();
    EXPECT_FALSE(x.failedHere());
    EXPECT_EQ(tree::readFile(dst / "note.txt"), "mine");
    EXPECT_EQ(tree::namesIn(dst / "top"), std::vector<std::string>{"old"});
    ASSERT_EQ(::unlink((dst / "note.txt").c_str()), 0);
    ASSERT_TRUE(x.commit(std::vector<std::string>{"top"})) << x.error();
    EXPECT_EQ(tree::namesIn(dst / "top"), std::vector<std::string>{"new"});
    EXPECT_EQ(tree::readFile(dst / "note.txt"), "theirs");
}

// A write that fails on a real full disk fails the extraction as this
// system's fault, naming the file, and leaves nothing: libarchive reports
// it only as a warning, and would leave the file at its full size with
// zeros where the data did not fit.
TEST(archiveExtractor, aFullDiskFailsTheExtractionAndLeavesNothing) {
    struct diskCase {
        const char* what;
        std::vector<rawEntry> entries;
        std::string says;  // how the message begins
    };
    std::vector<rawEntry> small{folder("top")};
    for (int i = 0; i < 24; ++i) small.push_back(file("top/f" + std::to_string(i), tree::patterned(100000)));
    const std::vector<diskCase> cases = {
        {"a large file", {folder("top"), file("top/a", "a"), file("top/big", tree::patterned(3000000))},
         "plix: cannot write \"top/big\": "},
        {"small files, written behind", small, "plix: cannot write \"top/f"},
    };
    for (const diskCase& c : cases) {
        SCOPED_TRACE(c.what);
        tempDir dst;
        const std::string tar = tree::tarOf(c.entries);
        const std::string report = tree::reportOnSmallDisk(dst.path(), [&]() -> std::string {
            std::string out;
            {
                archiveExtractor x(dst.path(), manifestFor(c.entries));
                if (x.extract(tree::chunkedSource(tar, 65536))) return "extracted";
                out = x.error() + (x.failedHere() ? "" : " (blamed on the archive)");
            }
            for (const std::string& name : tree::namesIn(dst.path())) out += " left: " + name;
            return out;
        });
        EXPECT_TRUE(report.starts_with(c.says) && report.ends_with("\": no space left on device")) << report;
    }
}

// Small files waiting to be written hold descriptors: with few allowed, the
// extraction waits for them rather than failing.
TEST(archiveExtractor, FewDescriptorsStillExtractEveryFile) {
    tempDir dst;
    std::vector<rawEntry> entries{folder("top")};
    for (int i = 0; i < 400; ++i) entries.push_back(file("top/f" + std::to_string(i), std::to_string(i)));
    const std::string tar = tree::tarOf(entries);
    const std::string report = tree::reportFromChild([&]() -> std::string {
        const rlimit few{48, 48};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return "cannot lower the limit";
        archiveExtractor x(dst.path(), manifestFor(entries));
        if (!x.extract(tree::chunkedSource(tar, 65536)) || !x.commit(false)) return x.error();
        return "extracted";
    });
    ASSERT_EQ(report, "extracted");
    for (int i = 0; i < 400; i += 57) EXPECT_EQ(tree::readFile(dst / ("top/f" + std::to_string(i))), std::to_string(i));
    EXPECT_EQ(tree::namesIn(dst / "top").size(), 400u);
}

// Whoever may write the destination can move the staging folder away and put
// a link to a folder of their choosing in its place, while the archive is
// unpacked or before it is committed: plix stops, writes nothing through the
// link and moves nothing out of where it leads.
TEST(archiveExtractor, aStagingFolderSwappedForALinkStopsIt) {
    const std::vector<rawEntry> entries{folder("top"), file("top/a", "a"), file("top/b", tree::patterned(100000))};
    const std::string tar = tree::tarOf(entries);
    for (const bool duringExtraction : {true, false}) {
        SCOPED_TRACE(duringExtraction ? "while unpacking" : "before the commit");
        tempDir dst, target;
        tree::makeFolder(target / "top");
        tree::writeFile(target / "top/own", "own");
        const auto before = tree::describeTree(target.path());
        std::string staging;
        auto swap = [&] {
            for (const std::string& name : tree::namesIn(dst.path()))
                if (name.starts_with(".plix-")) staging = name;
            ASSERT_FALSE(staging.empty());
            ASSERT_EQ(::rename((dst / staging).c_str(), (dst / staging + ".old").c_str()), 0);
            ASSERT_EQ(::symlink(target.path().c_str(), (dst / staging).c_str()), 0);
        };
        archiveExtractor x(dst.path(), manifestFor(entries));
        std::size_t at = 0;
        const bool extracted = x.extract([&] {
            if (duringExtraction && at == 10240) swap();
            std::string_view piece = std::string_view(tar).substr(std::min(at, tar.size()), 10240);
            at += piece.size();
            return piece;
        });
        if (!duringExtraction) {
            ASSERT_TRUE(extracted) << x.error();
            swap();
            EXPECT_FALSE(x.commit(false));
        }
        EXPECT_FALSE(extracted && duringExtraction);
        EXPECT_TRUE(x.failedHere());
        EXPECT_NE(x.error().find("was moved or replaced meanwhile"), std::string::npos) << x.error();
        x.abort();
        EXPECT_EQ(tree::describeTree(target.path()), before);
        EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{staging, staging + ".old"}));
        EXPECT_EQ(tree::namesIn(dst / staging + ".old"), std::vector<std::string>{});
    }
}

// In a long archive, a staging folder swapped midway stops the extraction
// within a few hundred entries, not only at its end, and all that came
// after the swap stays in the folder moved away, which the abort empties.
TEST(archiveExtractor, aStagingFolderSwappedMidwayStopsItSoon) {
    std::vector<rawEntry> entries{folder("top")};
    for (int i = 0; i < 2000; ++i) entries.push_back(file("top/f" + std::to_string(i)));
    const std::string tar = tree::tarOf(entries);
    tempDir dst, target;
    tree::makeFolder(target / "top");
    const auto before = tree::describeTree(target.path());
    std::string staging;
    std::size_t files = 0, swappedAt = 0;
    extractOptions options{.progress = [&](const std::string&, std::uint64_t) {
        if (++files != 10) return;
        for (const std::string& name : tree::namesIn(dst.path()))
            if (name.starts_with(".plix-")) staging = name;
        ASSERT_EQ(::rename((dst / staging).c_str(), (dst / staging + ".old").c_str()), 0);
        ASSERT_EQ(::symlink(target.path().c_str(), (dst / staging).c_str()), 0);
        swappedAt = files;
    }};
    archiveExtractor x(dst.path(), manifestFor(entries), options);
    EXPECT_FALSE(x.extract(tree::chunkedSource(tar, 65536)));
    EXPECT_NE(x.error().find("was moved or replaced meanwhile"), std::string::npos) << x.error();
    EXPECT_EQ(swappedAt, 10u);
    EXPECT_LE(files - swappedAt, 256u);
    x.abort();
    EXPECT_EQ(tree::describeTree(target.path()), before);
    EXPECT_EQ(tree::namesIn(dst / staging + ".old"), std::vector<std::string>{});
}

// More entries or content bytes than the manifest announced stop the
// extraction as they come, not once the disk holds them all.
TEST(archiveExtractor, moreThanTheManifestAnnouncedStopsAtOnce) {
    std::vector<rawEntry> many{folder("top")};
    for (int i = 0; i < 2000; ++i) many.push_back(file("top/f" + std::to_string(i)));
    const std::vector<rawEntry> big{folder("top"), file("top/a", "0123456789"),
                                    file("top/big", tree::patterned(8 << 20))};
    struct row {
        const char* what;
        std::vector<rawEntry> entries;
        archiveManifest manifest;
        const char* error;
    };
    const row rows[] = {
        {"entries", many, {{"top"}, 2000, 3}, "more than the 3 entries announced"},
        {"bytes", big, {{"top"}, 10, 3}, "more than the 10 content bytes announced"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tempDir dst;
        const std::string tar = tree::tarOf(r.entries);
        std::size_t pulled = 0;
        auto source = tree::chunkedSource(tar, 4096);
        archiveExtractor x(dst.path(), r.manifest);
        EXPECT_FALSE(x.extract([&] {
            std::string_view piece = source();
            pulled += piece.size();
            return piece;
        }));
        EXPECT_NE(x.error().find(r.error), std::string::npos) << x.error();
        EXPECT_FALSE(x.failedHere());
        EXPECT_LT(pulled, 64u * 1024) << "of " << tar.size();
    }
}

// The bytes the heap holds, as this build's allocator counts them.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Thousands of files with paths of 3 KiB, all in one folder or each in a
// folder of its own: the receiver's memory stays as it was after the first
// of them, whatever names follow.
TEST(archiveExtractor, memoryDoesNotGrowWithTheNames) {
    std::string deep = "top";
    for (char c = 'a'; c < 'a' + 12; ++c) deep += "/" + std::string(250, c);
    for (const bool folderEach : {false, true}) {
        SCOPED_TRACE(folderEach ? "a folder each" : "one folder");
        std::vector<rawEntry> entries{folder("top")};
        for (int i = 0; i < 2000; ++i) {
            const std::string at = deep + "/m" + std::to_string(i);
            if (folderEach) entries.push_back(folder(at, 0750));
            entries.push_back(file(at + (folderEach ? "/f" : "")));
        }
        const std::string tar = tree::tarOf(entries);
        tempDir dst;
        std::size_t files = 0, settled = 0, peak = 0;
        extractOptions options{.progress = [&](const std::string&, std::uint64_t) {
            const std::size_t now = heapInUse();
            if (++files == 100) settled = now;
            peak = std::max(peak, now);
        }};
        archiveExtractor x(dst.path(), manifestFor(entries), options);
        ASSERT_TRUE(x.extract(tree::chunkedSource(tar, 65536))) << x.error();
        EXPECT_EQ(files, 2000u);
        EXPECT_LT(peak - settled, 1u << 20) << "grew from " << settled << " to " << peak;
        EXPECT_EQ(modeOf(dst / tree::namesIn(dst.path()).at(0) + "/" + deep + "/m7") & 07777,
                  folderEach ? 0750u : 0644u);
    }
}

// A name that cannot be moved puts back those moved before it.
TEST(moveIntoPlace, allOrNothing) {
    tempDir from, to;
    tree::openFolder source(from.path()), destination(to.path());
    tree::writeFile(from / "a", "a");
    tree::makeFolder(from / "ro", 0555);
    tree::writeFile(to / "b", "theirs");
    std::string error;
    bool clashed = true;
    EXPECT_FALSE(moveIntoPlace(source.fd(), destination.fd(), {"a", "ro", "missing"}, {}, error, clashed));
    EXPECT_NE(error.find("cannot move \"missing\" into place: no such file"), std::string::npos) << error;
    EXPECT_FALSE(clashed);  // this system's failure, not a name that exists
    EXPECT_EQ(tree::namesIn(from.path()), (std::vector<std::string>{"a", "ro"}));
    EXPECT_EQ(tree::namesIn(to.path()), std::vector<std::string>{"b"});
    EXPECT_EQ(modeOf(from / "ro") & 07777, 0555u);
    EXPECT_FALSE(moveIntoPlace(source.fd(), destination.fd(), {"a", "b"}, {"a"}, error, clashed));
    EXPECT_TRUE(clashed);
    EXPECT_EQ(tree::namesIn(from.path()), (std::vector<std::string>{"a", "ro"}));
    tree::writeFile(from / "b", "mine");
    ASSERT_TRUE(moveIntoPlace(source.fd(), destination.fd(), {"a", "b", "ro"}, {"b"}, error, clashed)) << error;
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

// An ordinary user, whom permissions stop, removes folders of theirs that
// they may neither read nor write: the modes change through the folders'
// own descriptors.
TEST(stagingFolder, anOrdinaryUserRemovesFoldersClosedToThem) {
    tempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), tree::nobody, tree::nobody), 0);
    const std::string root = dir / "tree";
    const std::string report = tree::reportFromChild([&]() -> std::string {
        if (::setgid(tree::nobody) != 0 || ::setuid(tree::nobody) != 0) return "cannot change user";
        std::string at = root;
        ::mkdir(root.c_str(), 0700);
        for (const char* name : {"/open", "/closed", "/unwritable"}) {
            ::mkdir((at + name).c_str(), 0700);
            tree::writeFile(at + name + "/f", "x", 0);
            at += name;
        }
        if (::chmod((root + "/open/closed/unwritable").c_str(), 0500) != 0 ||
            ::chmod((root + "/open/closed").c_str(), 0) != 0)
            return "cannot close the folders";
        const bool removed = removeTree(root.c_str());
        return removed && modeOf(root) == 0 ? "removed" : "left";
    });
    EXPECT_EQ(report, "removed");
}

// Where a removal's seam moves a folder to, and whence.
std::string movedFrom, movedTo;

// A local user who can write inside a tree being removed moves a folder out
// of it while the removal is inside that folder: the removal stops there,
// and nothing above the folder's new place is touched.
TEST(stagingFolder, aRemovalNeverClimbsOutOfAFolderMovedAway) {
    tempDir scratch;
    tree::makeFolder(scratch / "outer");
    tree::writeFile(scratch / "outer/keep", "keep");
    tree::makeFolder(scratch / "outer/inner");
    tree::writeFile(scratch / "outer/inner/keep", "keep");
    const std::string root = scratch / "tree";
    tree::makeFolder(root);
    tree::makeFolder(root + "/a");
    tree::writeFile(root + "/a/file", "x");
    tree::makeFolder(root + "/a/b");
    tree::makeFolder(root + "/a/b/X");
    for (int i = 0; i < 50; ++i) tree::writeFile(root + "/a/b/X/f" + std::to_string(i), "x");
    movedFrom = root + "/a/b/X";
    movedTo = scratch / "outer/inner/X";
    onFolderEntered = [](int, std::size_t depth) {
        if (depth == 3 && !movedFrom.empty()) ::rename(std::exchange(movedFrom, "").c_str(), movedTo.c_str());
    };
    EXPECT_FALSE(removeTree(root.c_str()));
    onFolderEntered = nullptr;
    EXPECT_TRUE(movedFrom.empty());  // the seam ran
    EXPECT_EQ(tree::readFile(scratch / "outer/keep"), "keep");
    EXPECT_EQ(tree::readFile(scratch / "outer/inner/keep"), "keep");
    EXPECT_EQ(tree::namesIn(scratch / "outer/inner"), (std::vector<std::string>{"X", "keep"}));
    EXPECT_EQ(tree::namesIn(scratch.path()), (std::vector<std::string>{"outer", "tree"}));
}

}  // namespace
}  // namespace plix::client
