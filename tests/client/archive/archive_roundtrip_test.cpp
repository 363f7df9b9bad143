// A tree planned, written as a stream and extracted again keeps what the
// sender had; the sender's mistakes and a file that changes while it is sent
// are caught.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "archive/read_ahead.hpp"
#include "archive_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

namespace plix::client {
namespace {

using tree::tempDir;

TEST(archiveRoundTrip, keepsTreeThroughOddPieces) {
    tempDir src;
    planOutcome planned = planArchive(tree::makeSampleTree(src));
    ASSERT_EQ(planned.error, "");
    const archivePlan& plan = planned.plan;
    EXPECT_EQ(plan.topLevelNames, (std::vector<std::string>{"photos", "note.txt"}));
    std::uint64_t total = 0;
    for (const planEntry& e : plan.entries) total += e.size;
    EXPECT_EQ(plan.totalBytes, total);
    EXPECT_EQ(plan.totalBytes, 6 + 18 + 3 * archiveBlock + 12345 + 8 + 10 + 22 + 5 + 12);
    EXPECT_TRUE(plan.skipped.empty());

    tree::sinkRecord record;
    std::uint64_t lastProgress = 0;
    archiveWriteOutcome written =
        writeArchive(plan, tree::recordingSink(record), [&](const std::string& name, std::uint64_t sent) {
            EXPECT_GT(sent, lastProgress) << name;
            lastProgress = sent;
        });
    ASSERT_EQ(written.failed, archiveWriteOutcome::fault::none) << written.error;
    EXPECT_EQ(lastProgress, plan.totalBytes);
    // Whole blocks but the last, which is not padded out.
    ASSERT_GT(record.pieces.size(), 3u);
    for (std::size_t i = 0; i + 1 < record.pieces.size(); ++i) EXPECT_EQ(record.pieces[i], archiveBlock);
    EXPECT_LE(record.pieces.back(), archiveBlock);
    // Only the one name that is not UTF-8 is marked binary, which GNU tar
    // warns of; the accented one is written as UTF-8.
    std::size_t binaryMarks = 0;
    for (auto at = record.bytes.find("hdrcharset=BINARY"); at != std::string::npos;
         at = record.bytes.find("hdrcharset=BINARY", at + 1))
        ++binaryMarks;
    EXPECT_EQ(binaryMarks, 1u);

    archiveManifest manifest = manifestOf(plan);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{511}, std::size_t{4099}, archiveBlock + 3}) {
        SCOPED_TRACE(chunk);
        tempDir dst;
        std::uint64_t received = 0;
        archiveExtractor x(dst.path(), manifest, {false, [&](const std::string&, std::uint64_t n) { received = n; }});
        ASSERT_TRUE(x.extract(tree::chunkedSource(record.bytes, chunk))) << x.error();
        EXPECT_EQ(received, plan.totalBytes);
        EXPECT_EQ(tree::namesIn(dst.path()).size(), 1u);  // only the staging folder until committed
        ASSERT_TRUE(x.commit(false)) << x.error();
        EXPECT_EQ(tree::namesIn(dst.path()), (std::vector<std::string>{"note.txt", "photos"}));
        EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), tree::describeAll(src, plan.topLevelNames));
        struct stat st {};
        ASSERT_EQ(::lstat((dst / "photos/deep/0/link-up").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));  // sent as the link, not as what it points to
    }
}

TEST(archivePlan, namesAndRefusals) {
    tempDir src;
    tree::makeFolder(src / "a");
    tree::makeFolder(src / "b");
    tree::makeFolder(src / "a/photos");
    tree::writeFile(src / "b/photos", "x");
    tree::writeFile(src / "a/photos/f", "12345");
    ASSERT_EQ(::mkfifo((src / "a/photos/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("a/photos", (src / "tolink").c_str()), 0);
    struct row {
        std::vector<std::string> paths;
        std::vector<std::string> names;  // when planned
        std::string error;  // a part of the error otherwise
    };
    // A trailing slash or /. still yields the folder's own name, but f/.. is refused rather than
    // shortened to photos, because f is a regular file. Paths conflict by their last name alone,
    // so a/photos and b/photos cannot go together though one is a folder and the other a file.
    const row rows[] = {
        {{src / "a/photos/"}, {"photos"}, ""},
        {{src / "a/photos/."}, {"photos"}, ""},
        {{src / "a/photos/f/.."}, {}, "not a directory"},
        {{src / "a/photos/f", src / "tolink"}, {"f", "tolink"}, ""},
        {{src / "a/photos", src / "b/photos"}, {}, "would both be sent as photos"},
        {{"/"}, {}, "/ has no name"},
        {{"//"}, {}, "has no name"},
        {{src / "missing"}, {}, "cannot open " + src / "missing"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.paths.front());
        planOutcome out = planArchive(r.paths);
        // A refused row expects no names either, even when its first path was good by itself, as
        // in the row with two photos.
        EXPECT_EQ(out.plan.topLevelNames, r.names);
        if (r.error.empty()) {
            EXPECT_EQ(out.error, "");
        } else {
            EXPECT_NE(out.error.find(r.error), std::string::npos) << out.error;
        }
    }
    // A FIFO is left out with a warning, and its folder is sent without it.
    planOutcome out = planArchive({src / "a/photos"});
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.plan.skipped.size(), 1u);
    EXPECT_NE(out.plan.skipped[0].find("skipping " + src / "a/photos/fifo"), std::string::npos);
    // The folder itself and f; only f adds to totalBytes, with its 5 bytes.
    ASSERT_EQ(out.plan.entries.size(), 2u);
    EXPECT_EQ(out.plan.entries[1].name, "photos/f");
    EXPECT_EQ(out.plan.totalBytes, 5u);
    // A symbolic link given as a path is sent as the link.
    out = planArchive({src / "tolink"});
    ASSERT_EQ(out.plan.entries.size(), 1u);
    EXPECT_EQ(out.plan.entries[0].kind, entryKind::symlink);
    // The target is kept as the text stored in the link, still relative, and the folder behind it
    // adds no entries.
    EXPECT_EQ(out.plan.entries[0].target, "a/photos");
}

// A file that is not what the plan found when it is sent makes an error, and
// what was written so far cannot pass for a whole archive.
TEST(archiveWriter, fileChangingSizeIsAnError) {
    // The Before cases alter the file between planning and writing, the WhileSent ones from the
    // progress callback, once sending it has begun.
    enum class change { growBefore, shrinkBefore, growWhileSent, shrinkWhileSent, goneBefore };
    for (change c : {change::growBefore, change::shrinkBefore, change::growWhileSent, change::shrinkWhileSent,
                     change::goneBefore}) {
        SCOPED_TRACE(static_cast<int>(c));
        tempDir src;
        tree::makeFolder(src / "top");
        tree::writeFile(src / "top/first", "first\n");
        std::string file = src / "top/moving";
        tree::writeFile(file, tree::patterned(2 * archiveBlock + 7));
        planOutcome planned = planArchive({src / "top"});
        ASSERT_EQ(planned.error, "");
        if (c == change::growBefore) tree::writeFile(file, tree::patterned(2 * archiveBlock + 8));
        if (c == change::shrinkBefore) {
            ASSERT_EQ(::truncate(file.c_str(), 100), 0);
        }
        if (c == change::goneBefore) {
            ASSERT_EQ(::unlink(file.c_str()), 0);
        }
        tree::sinkRecord record;
        bool changed = false;
        archiveWriteOutcome out =
            writeArchive(planned.plan, tree::recordingSink(record), [&](const std::string& name, std::uint64_t) {
                // The callback gets the name in the archive, not the path on disk. Reports for
                // top/first are passed over, and changed lets only the first report for top/moving
                // alter the file.
                if (name != "top/moving" || changed) return;
                changed = true;
                if (c == change::growWhileSent) tree::writeFile(file, tree::patterned(3 * archiveBlock));
                if (c == change::shrinkWhileSent) {
                    ASSERT_EQ(::truncate(file.c_str(), 10), 0);
                }
            });
        EXPECT_EQ(out.failed, archiveWriteOutcome::fault::input);
        const char* expected = c == change::goneBefore ? "cannot open " : "changed size while it was sent";
        EXPECT_NE(out.error.find(expected), std::string::npos) << out.error;
        EXPECT_NE(out.error.find(file), std::string::npos) << out.error;

        tempDir dst;
        // The manifest comes from the same plan, so it announces the full content, and the cut-off
        // stream must not be accepted in its place. After abort even the staging folder is gone.
        archiveExtractor x(dst.path(), manifestOf(planned.plan));
        EXPECT_FALSE(x.extract(tree::chunkedSource(record.bytes, 1000)));
        x.abort();
        EXPECT_TRUE(tree::namesIn(dst.path()).empty());
    }
}

// The files of a folder are opened a few ahead of the one being sent, never
// all at once, and one that goes missing before its turn is named when its
// turn comes, after all those before it were sent.
TEST(archiveWriter, filesAheadAreFewAndOneGoneIsNamedInItsTurn) {
    tempDir src;
    tree::makeFolder(src / "top");
    const int files = 40;
    const auto nameOf = [](int i) { return "f" + std::to_string(100 + i); };
    for (int i = 0; i < files; ++i) tree::writeFile(src / "top/" + nameOf(i), "file " + nameOf(i) + "\n");
    planOutcome planned = planArchive({src / "top"});
    ASSERT_EQ(planned.error, "");
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = openFiles();
    auto most = before;
    std::vector<std::string> sent;
    const std::string gone = src / "top/" + nameOf(30);
    tree::sinkRecord record;
    archiveWriteOutcome out =
        writeArchive(planned.plan, tree::recordingSink(record), [&](const std::string& name, std::uint64_t) {
            most = std::max(most, openFiles());
            sent.push_back(name);
            if (name == "top/" + nameOf(5)) {
                ASSERT_EQ(::unlink(gone.c_str()), 0);
            }
        });
    EXPECT_EQ(out.failed, archiveWriteOutcome::fault::input);
    EXPECT_NE(out.error.find("cannot open "), std::string::npos) << out.error;
    EXPECT_NE(out.error.find(gone), std::string::npos) << out.error;
    // The directory iterator's own descriptor counts too.
    EXPECT_LE(most - before, static_cast<long>(readAhead::depth) + 1);
    EXPECT_GE(most - before, 2);
    std::vector<std::string> allBefore;
    for (int i = 0; i < 30; ++i) allBefore.push_back("top/" + nameOf(i));
    EXPECT_EQ(sent, allBefore);
    EXPECT_EQ(openFiles(), before);
}

// A file with holes travels as its data and arrives with its holes.
TEST(archiveRoundTrip, sparseFileKeepsItsHoles) {
    tempDir src, dst;
    std::string path = src / "sparse";
    // One GiB and 7 bytes, with the second piece of data 300 MiB in. ftruncate then extends the
    // file past that data, which leaves one hole between the two pieces and another up to the end;
    // the 7 keeps the end off a block boundary.
    constexpr off_t size = (1LL << 30) + 7, middle = 300LL << 20;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, middle), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    planOutcome planned = planArchive({path});
    // Holes count in full here, and in contentBytes after extraction, though the archive itself
    // must stay under 1 MiB.
    ASSERT_EQ(planned.plan.totalBytes, static_cast<std::uint64_t>(size));
    std::string tar = tree::archiveOf(planned.plan);
    EXPECT_LT(tar.size(), 1u << 20);
    archiveExtractor x(dst.path(), manifestOf(planned.plan));
    ASSERT_TRUE(x.extract(tree::chunkedSource(tar, 5000))) << x.error();
    EXPECT_EQ(x.contentBytes(), static_cast<std::uint64_t>(size));
    ASSERT_TRUE(x.commit(false)) << x.error();
    struct stat st {};
    ASSERT_EQ(::stat((dst / "sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Less than 1 MiB
    // allocated for a length of 1 GiB shows that the holes were not filled with written zeros.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    fd = ::open((dst / "sparse").c_str(), O_RDONLY | O_CLOEXEC);
    // zeros and last start as ones, so a read that brings nothing cannot pass for a hole; head and
    // mid keep a spare zero byte that ends the string for EXPECT_STREQ.
    char head[5] = {}, mid[7] = {}, zeros[4] = {1, 1, 1, 1}, last = 1;
    EXPECT_EQ(::pread(fd, head, 4, 0), 4);
    EXPECT_EQ(::pread(fd, mid, 6, middle), 6);
    EXPECT_EQ(::pread(fd, zeros, 4, middle - 4), 4);
    EXPECT_EQ(::pread(fd, &last, 1, size - 1), 1);
    ::close(fd);
    EXPECT_STREQ(head, "head");
    EXPECT_STREQ(mid, "middle");
    EXPECT_EQ(std::string(zeros, 4), std::string(4, '\0'));
    EXPECT_EQ(last, 0);
}

TEST(archiveWriter, sinkRefusalStopsTheArchive) {
    tempDir src;
    tree::writeFile(src / "big", tree::patterned(5 * archiveBlock));
    planOutcome planned = planArchive({src / "big"});
    int pieces = 0;
    // The sink takes the first piece (1 < 2) and refuses the second (2 < 2 is false). Five blocks
    // of content need more pieces than that, so a count still at 2 shows that the sink is not
    // called again once it has refused.
    archiveWriteOutcome out = writeArchive(
        planned.plan, [&](std::string_view) { return ++pieces < 2; }, tree::ignoreProgress);
    EXPECT_EQ(out.failed, archiveWriteOutcome::fault::sink);
    EXPECT_EQ(pieces, 2);
}

}  // namespace
}  // namespace plix::client
