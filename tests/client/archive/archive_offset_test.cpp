// An archive written from an offset is the tail of the whole one, and the
// file data before that offset is never read.
#include "archive/archive_plan.hpp"
#include "archive/plan_fingerprints.hpp"
#include "archive_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace plix::client {
namespace {

using tree::tempDir;

// An index equal to the number of entries is accepted too and gives the offset just after the last
// entry. A fault is recorded without ending the test.
std::uint64_t offsetOf(const archivePlan& plan, std::size_t index) {
    archiveOffsetOutcome at = archiveOffsetOf(plan, index);
    EXPECT_EQ(at.fault.failed, archiveWriteOutcome::fault::none) << at.fault.error;
    return at.offset;
}

// A missing name fails the test but still returns 0, the index of the first entry, so later
// mismatches may follow from that one failure.
std::size_t indexOf(const archivePlan& plan, const std::string& name) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i)
        if (plan.entries[i].name == name) return i;
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

TEST(archiveFromOffset, givesTheWholeStreamsTailFromEveryKindOfPoint) {
    tempDir src;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    ASSERT_EQ(planned.error, "");
    const archivePlan& plan = planned.plan;
    const std::string whole = tree::archiveOf(plan);
    // Everything below compares a partial stream with this one, so two writes of the same plan
    // must agree first; otherwise a mismatch would say nothing about offsets.
    ASSERT_EQ(tree::archiveOf(plan), whole) << "the stream must not vary between writes";

    const std::uint64_t big = offsetOf(plan, indexOf(plan, "box/big"));
    const std::uint64_t sparse = offsetOf(plan, indexOf(plan, "box/sparse"));
    // The content of box/big begins 1536 bytes after its entry's offset: big + 100 falls in its
    // headers, big + 1536 + 1 one byte into its data. The last two points leave one byte and no
    // byte to write.
    std::vector<std::uint64_t> froms = {0,
                                        1,
                                        big + 100,
                                        big + 1536 + 1,
                                        big + 1536 + archiveBlock + 5,
                                        sparse + 700,
                                        sparse + 2048 + 1,
                                        whole.size() - 1,
                                        whole.size()};
    // The bound is inclusive: the last round asks for the offset after the final entry, where the
    // two zero blocks of 512 bytes that end a tar archive remain.
    for (std::size_t i = 0; i <= plan.entries.size(); ++i) {
        const std::uint64_t at = offsetOf(plan, i);
        froms.push_back(at);
        // Each boundary is a header's start, or the archive's end.
        if (i < plan.entries.size())
            EXPECT_EQ(whole.substr(at + 257, 5), "ustar") << plan.entries[i].name;
        else
            EXPECT_EQ(whole.size() - at, 1024u);
    }
    for (std::uint64_t from : froms) {
        SCOPED_TRACE("from " + std::to_string(from));
        tree::sinkRecord record;
        std::uint64_t firstProgress = 0, lastProgress = 0;
        archiveWriteOutcome out = writeArchive(
            plan, tree::recordingSink(record),
            [&](const std::string&, std::uint64_t sent) {
                // Zero stands for no report yet, so a first report of 0 bytes is replaced by the
                // next one.
                if (firstProgress == 0) firstProgress = sent;
                lastProgress = sent;
            },
            from);
        ASSERT_EQ(out.failed, archiveWriteOutcome::fault::none) << out.error;
        EXPECT_TRUE(record.bytes == whole.substr(from)) << record.bytes.size() << " bytes, not " << whole.size() - from;
        // Only the last piece may differ from archiveBlock. The bound is written p + 1 < size
        // because size - 1 would wrap round when no piece came at all.
        for (std::size_t p = 0; p + 1 < record.pieces.size(); ++p) EXPECT_EQ(record.pieces[p], archiveBlock);
        EXPECT_EQ(lastProgress, plan.totalBytes);
        // The meter starts where the stream does: inside big, with a.txt and
        // what of big came before counted.
        if (from > big + 1536 && from < big + 1536 + 3 * archiveBlock) {
            // The 6 is the length of "hello\n" in box/a.txt: for from = big + 1536 + 1, the first
            // report must be at least 6 + 1 = 7.
            EXPECT_GE(firstProgress, 6 + from - (big + 1536));
        }
        // With no byte left to send, progress is still reported, at the full total.
        if (from == whole.size()) {
            EXPECT_EQ(firstProgress, plan.totalBytes);
        }
    }
}

TEST(archiveFromOffset, skippedFileDataIsNotRead) {
    tempDir src;
    tree::writeFile(src / "first", tree::patterned(4 << 20));
    tree::writeFile(src / "second", "after\n");
    planOutcome planned = planArchive({src / "first", src / "second"});
    ASSERT_EQ(planned.error, "");
    // From the middle of the first file's data, and from the second's header.
    for (std::uint64_t from : {offsetOf(planned.plan, 0) + (3 << 20), offsetOf(planned.plan, 1)}) {
        tree::sinkRecord record;
        const std::uint64_t before = tree::bytesReadSoFar();
        archiveWriteOutcome out = writeArchive(planned.plan, tree::recordingSink(record), tree::ignoreProgress, from);
        const std::uint64_t read = tree::bytesReadSoFar() - before;
        ASSERT_EQ(out.failed, archiveWriteOutcome::fault::none) << out.error;
        // From 3 MiB past the first entry's offset, about 1 MiB of archive remains, so reading the
        // whole 4 MiB file would break the limit. The 8192 bytes on top leave room for reading
        // /proc/self/io itself.
        EXPECT_LT(read, record.bytes.size() + 8192) << "from " << from;
    }
    // Finding an entry's offset reads no file data at all.
    const std::uint64_t before = tree::bytesReadSoFar();
    EXPECT_GT(offsetOf(planned.plan, 2), 4u << 20);
    EXPECT_LT(tree::bytesReadSoFar() - before, 8192u);
}

TEST(archiveFromOffset, aFileThatShrankIsStillAnInputFault) {
    tempDir src;
    tree::writeFile(src / "f", tree::patterned(2 * archiveBlock));
    planOutcome planned = planArchive({src / "f"});
    // The plan still announces 2 * archiveBlock bytes while the file now holds half of that.
    ASSERT_EQ(::truncate((src / "f").c_str(), archiveBlock), 0);
    tree::sinkRecord record;
    archiveWriteOutcome out = writeArchive(planned.plan, tree::recordingSink(record), tree::ignoreProgress, 2048);
    EXPECT_EQ(out.failed, archiveWriteOutcome::fault::input);
    // Finding the offset after the entry steps over its data without reading it, yet must notice
    // the missing half as well.
    EXPECT_EQ(archiveOffsetOf(planned.plan, 1).fault.failed, archiveWriteOutcome::fault::input);
}

// A change to anything an entry's bytes depend on is found at that entry, and
// the stream before it is the same: the stream goes on from that entry.
TEST(archiveFromOffset, aChangedInputIsFoundAtItsEntry) {
    // An empty entry means that no change is expected; otherwise it names the entry that make
    // alters in the tree it is given.
    struct change {
        const char* what;
        std::string entry;
        std::function<void(const tempDir&)> make;
    };
    const std::vector<change> changes = {
        {"nothing", "", [](const tempDir&) {}},
        {"size", "box/big", [](const tempDir& s) { tree::writeFile(s / "box/big", "shorter"); }},
        {"time", "box/block", [](const tempDir& s) { tree::setTime(s / "box/block", 1700000000, 5); }},
        {"mode", "box/a.txt", [](const tempDir& s) { ::chmod((s / "box/a.txt").c_str(), 0600); }},
        {"identity", "z.txt",
         [](const tempDir& s) {
             struct stat st {};
             ::stat((s / "z.txt").c_str(), &st);
             // Renamed, not deleted: while the old file exists, its inode number cannot be given
             // to the new one, so the two differ in identity even with equal content, time and
             // mode.
             ASSERT_EQ(::rename((s / "z.txt").c_str(), (s / "old").c_str()), 0);
             tree::writeFile(s / "z.txt", "last\n");
             tree::setTime(s / "z.txt", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
             ::chmod((s / "z.txt").c_str(), st.st_mode & 07777);
         }},
        {"target", "box/link",
         [](const tempDir& s) {
             ::unlink((s / "box/link").c_str());
             ASSERT_EQ(::symlink("block", (s / "box/link").c_str()), 0);
         }},
        {"a new entry", "box/c.txt", [](const tempDir& s) { tree::writeFile(s / "box/c.txt", "new\n"); }},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        tempDir src;
        const std::vector<std::string> paths = tree::makeResumableTree(src);
        // All times get one known value before the first plan, so that a folder's time can be put
        // back to it after the change.
        for (auto& [path, d] : tree::describeTree(src.path()))
            if (path != ".") tree::setTime(src / path, 1600000000, 0);
        planOutcome before = planArchive(paths);
        const std::string kept = fingerprintsOf(before.plan), was = tree::archiveOf(before.plan);
        c.make(src);
        // Replacing a name in a folder changes the folder's own time, which would make box the
        // first changed entry. It is left changed for the new entry, where that is what the test
        // expects.
        for (const char* folder : {"box", "."})
            if (c.entry != "box/c.txt") tree::setTime(src / folder, 1600000000, 0);
        planOutcome after = planArchive(paths);
        ASSERT_EQ(after.error, "");
        const std::size_t changed = firstChangedEntry(after.plan, kept);
        if (c.entry.empty()) {
            EXPECT_EQ(changed, after.plan.entries.size());
            continue;
        }
        const std::size_t entry = indexOf(after.plan, c.entry);
        // A new entry changes the folder that holds it first.
        EXPECT_EQ(changed, c.entry == "box/c.txt" ? 0 : entry);
        const std::string is = tree::archiveOf(after.plan);
        // Taken from the new plan, but valid for both archives, since the entries before it are
        // the same.
        const std::size_t at = offsetOf(after.plan, changed);
        EXPECT_TRUE(was.substr(0, at) == is.substr(0, at));
        // A file replaced by one like it has the same bytes, but not the same content for sure.
        if (std::string_view(c.what) != "identity") {
            EXPECT_NE(was.substr(at, 1024), is.substr(at, 1024));
        }
    }
    archivePlan one;
    one.entries.emplace_back();
    // Fingerprints that cannot be understood vouch for no entry, so the first one already counts
    // as changed.
    EXPECT_EQ(firstChangedEntry(one, "damaged"), 0u);
}

}  // namespace
}  // namespace plix::client
