// An extraction cut off goes on in a fresh extractor from its journal, and
// ends as an extraction never cut off would, without reading back what it
// had stored; a journal or staging folder that is not what was kept stops it.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "archive/extract_journal.hpp"
#include "archive/plan_fingerprints.hpp"
#include "archive_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace plix::client {
namespace {

using tree::tempDir;

// Gives where the entry's headers start, not its content. An unknown name fails the test and
// yields 0, which is also the first entry's offset.
std::uint64_t offsetOf(const archivePlan& plan, const std::string& name) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i)
        if (plan.entries[i].name == name) return archiveOffsetOf(plan, i).offset;
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

// What an extraction never cut off leaves.
std::map<std::string, std::string> receivedWhole(const archivePlan& plan, std::string_view tar) {
    // The folder goes away on return, but the description is made of strings, so it stays usable
    // as the expected result.
    tempDir whole;
    archiveExtractor x(whole.path(), manifestOf(plan));
    // Pieces of 5000 bytes do not line up with tar's blocks of 512, so headers and content arrive
    // split across pieces.
    EXPECT_TRUE(x.extract(tree::chunkedSource(tar, 5000))) << x.error();
    EXPECT_TRUE(x.commit(false)) << x.error();
    return tree::describeAll(whole, plan.topLevelNames);
}

// Finds the staging folder by its prefix in the destination. An empty result means there is none,
// which is what a finished commit must leave.
std::string stagingIn(const tempDir& dst) {
    for (const std::string& name : tree::namesIn(dst.path()))
        if (name.starts_with(".plix-")) return name;
    return "";
}

// The archive up to cut in pieces of 5000 bytes (the last one ending at
// cut), a checkpoint there, then more bytes to after, then its end: a
// stream that breaks after, with the journal of cut.
struct cutSource {
    // A view, so the archive's bytes must outlive the source.
    std::string_view tar;
    std::uint64_t cut, after;
    // Used when the stream reaches cut, so it must point to the extractor that is reading from
    // this source.
    archiveExtractor* x = nullptr;
    std::string journal;
    // Counts from the start of the whole archive, not of this stream: a resumed extraction starts
    // it at its durable offset.
    std::uint64_t at = 0;

    std::string_view operator()() {
        // An empty journal means that the checkpoint is still to be taken. It is asked for between
        // two pieces, when the extractor has been given exactly the first cut bytes.
        if (at == cut && journal.empty()) journal = x->checkpoint();
        // Pieces stop exactly at cut, or the comparison above would miss it. With cut = 12000 and
        // after = 13000 they are 5000, 5000, 2000, then the checkpoint, then 1000 and an empty
        // one. With after = 0, max() makes end equal to cut, so the piece is empty and end - at
        // cannot wrap below zero.
        const std::uint64_t end = at < cut ? cut : std::max(cut, after);
        std::string_view piece = tar.substr(at, std::min<std::uint64_t>(5000, end - at));
        at += piece.size();
        return piece;
    }
};

// The two belong together: durable is the archive offset from which the stream must be sent again
// for this journal.
struct suspended {
    std::string journal;
    std::uint64_t durable = 0;
};

// Extracts tar into dst until it breaks at cut (after more, past it), and
// keeps the staging folder: the journal of cut, as a process killed then
// would have left it, or the one suspend() gives.
suspended extractUntil(const tempDir& dst, const archiveManifest& manifest, std::string_view tar, std::uint64_t cut,
                       std::uint64_t after) {
    archiveExtractor x(dst.path(), manifest);
    cutSource source{tar, cut, after, &x, {}, 0};
    // std::ref keeps the extractor on this very source; with a copy, the journal taken at the
    // checkpoint would not be found in source below.
    EXPECT_FALSE(x.extract(std::ref(source)));
    suspended s;
    if (after > cut) {
        // Read before suspend(), so that the offset goes with the checkpoint's journal. suspend()
        // still has to run to keep the staging folder, but the journal it returns is dropped, as a
        // killed process could not have saved it.
        s.durable = x.durableOffset();
        s.journal = source.journal;
        x.suspend();
    } else {
        // Here the order is the reverse: suspend() first, then the offset that goes with the
        // journal it gave.
        s.journal = x.suspend();
        s.durable = x.durableOffset();
    }
    EXPECT_FALSE(s.journal.empty());
    // The durable offset may lie before the cut, and the bytes between them are then sent a second
    // time.
    EXPECT_LE(s.durable, cut);
    EXPECT_NE(stagingIn(dst), "");
    return s;
}

TEST(archiveResume, goesOnFromEveryKindOfCutAsIfNeverCut) {
    tempDir src;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    ASSERT_EQ(planned.error, "");
    const archivePlan& plan = planned.plan;
    const std::string tar = tree::archiveOf(plan);
    // Each case is compared with this one result: modes, times, link targets and content, not just
    // the file names.
    const auto whole = receivedWhole(plan, tar);
    const std::uint64_t big = offsetOf(plan, "box/big"), sparse = offsetOf(plan, "box/sparse");
    // A value of after at or below cut ends the stream at cut and takes the journal from
    // suspend(); a larger one takes the checkpoint's journal and lets more bytes reach the disk.
    struct cutCase {
        const char* what;
        std::uint64_t cut, after;
        bool inContent;  // whether it goes on inside the cut file
    };
    const std::vector<cutCase> cases = {
        {"inside a header", big + 100, 0, false},
        {"inside a file's content", big + 1536 + archiveBlock + 1000, 0, true},
        {"inside a small file's content, written behind: made again", offsetOf(plan, "box/block") + 1536 + 1000, 0,
         false},
        {"at an entry's header", offsetOf(plan, "box/block"), 0, false},
        {"inside a file with holes", sparse + 2048 + 1, 0, false},
        {"a checkpoint, then more on disk", big + 1536 + 7000, offsetOf(plan, "box/sparse") + 600, true},
        {"before the archive's end", tar.size() - 1000, 0, false},
    };
    for (const cutCase& c : cases) {
        SCOPED_TRACE(c.what);
        tempDir dst;
        const suspended s = extractUntil(dst, manifestOf(plan), tar, c.cut, c.after);
        // Checks both ways that the durable offset lies within the first three blocks of box/big
        // just when the case says so. A cut in the small box/block must fall back to a point
        // outside that range, even though it was in the middle of content.
        EXPECT_EQ(s.durable > big + 1536 && s.durable < big + 1536 + 3 * archiveBlock, c.inContent) << s.durable;
        // A fresh extractor knows nothing of the first run but the journal and what is on disk.
        archiveExtractor x(dst.path(), manifestOf(plan));
        const std::uint64_t before = tree::bytesReadSoFar();
        const bool resumed =
            x.resume(s.journal, s.durable, tree::chunkedSource(std::string_view(tar).substr(s.durable), 7000));
        // The archive is handed out from memory, so the counter shows what the extractor itself
        // reads, together with reading /proc/self/io.
        EXPECT_LT(tree::bytesReadSoFar() - before, 4096u) << "what was stored is not read back";
        ASSERT_TRUE(resumed) << x.error();
        // The total includes content stored before the cut, so the count has to be carried over by
        // the journal and not start again at zero.
        EXPECT_EQ(x.contentBytes(), plan.totalBytes);
        EXPECT_EQ(x.counts().files, plan.counts().files);
        ASSERT_TRUE(x.commit(false)) << x.error();
        EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), whole);
        EXPECT_EQ(stagingIn(dst), "");
    }
}

// Wherever the stream breaks (every 7919th byte: in headers, content,
// padding, the map of a file with holes, the archive's end), it goes on.
TEST(archiveResume, goesOnFromAnyCut) {
    tempDir src;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    const archivePlan& plan = planned.plan;
    const std::string tar = tree::archiveOf(plan);
    const auto whole = receivedWhole(plan, tar);
    // The step is odd, so the cuts drift through tar's blocks of 512 bytes: 7919 leaves a
    // remainder of 239, twice that 478, three times 205. Any position within a block can thus be
    // hit.
    for (std::uint64_t cut = 7919; cut < tar.size(); cut += 7919) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        tempDir dst;
        const suspended s = extractUntil(dst, manifestOf(plan), tar, cut, 0);
        archiveExtractor x(dst.path(), manifestOf(plan));
        ASSERT_TRUE(x.resume(s.journal, s.durable, tree::chunkedSource(std::string_view(tar).substr(s.durable), 4096)))
            << x.error();
        ASSERT_TRUE(x.commit(false)) << x.error();
        EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), whole);
    }
}

// A resumed extraction cut off in its turn goes on again.
TEST(archiveResume, goesOnAfterBeingCutTwice) {
    tempDir src, dst;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    const archivePlan& plan = planned.plan;
    const std::string tar = tree::archiveOf(plan);
    // The first cut falls inside the content of box/big, the second in the entry of box/sparse, so
    // the second journal has to cover work done in two separate runs.
    const suspended first = extractUntil(dst, manifestOf(plan), tar, offsetOf(plan, "box/big") + 1536 + 3000, 0);
    suspended second;
    {
        // The block ends this extractor's life before the third one takes over the same staging
        // folder.
        archiveExtractor x(dst.path(), manifestOf(plan));
        const std::uint64_t cut = offsetOf(plan, "box/sparse") + 700;
        // The cut is an offset in the whole archive, so the source starts at first.durable and the
        // pieces run from there to the cut.
        cutSource source{tar, cut, 0, &x, {}, first.durable};
        EXPECT_FALSE(x.resume(first.journal, first.durable, std::ref(source)));
        // Braces evaluate from left to right, so the offset is read after suspend(), as it must be
        // to go with the journal.
        second = {x.suspend(), x.durableOffset()};
    }
    // Without progress in the second run, the third would merely repeat the first resume.
    ASSERT_GT(second.durable, first.durable);
    archiveExtractor x(dst.path(), manifestOf(plan));
    ASSERT_TRUE(x.resume(second.journal, second.durable,
                         tree::chunkedSource(std::string_view(tar).substr(second.durable), 7000)))
        << x.error();
    EXPECT_EQ(x.counts().files, plan.counts().files);
    ASSERT_TRUE(x.commit(false)) << x.error();
    EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), receivedWhole(plan, tar));
}

// A file whose bits do not let its owner write goes on all the same, for a
// user to whom such bits mean what they say.
TEST(archiveResume, aReadOnlyFileGoesOnForAnOrdinaryUser) {
    tempDir src, dst;
    // Larger than fileWriters::maxFileBytes, so that the extraction goes on inside the file
    // instead of making it again, and has to write to a file whose mode is 0444.
    tree::writeFile(src / "ro", tree::patterned(fileWriters::maxFileBytes + 3 * archiveBlock), 0444);
    planOutcome planned = planArchive({src / "ro"});
    const archivePlan& plan = planned.plan;
    const std::string tar = tree::archiveOf(plan);
    const auto whole = receivedWhole(plan, tar);
    // The child must be able to create its staging folder here after it has given up root.
    ASSERT_EQ(::chown(dst.path().c_str(), tree::nobody, tree::nobody), 0);
    // Giving up root cannot be undone, so it happens in a child. A failed gtest check there would
    // not reach this process, which is why the body returns each outcome as text.
    const std::string report = tree::reportFromChild([&]() -> std::string {
        // The group goes first: once setuid() has given up root, the process may no longer change
        // its group.
        if (::setgid(tree::nobody) != 0 || ::setuid(tree::nobody) != 0) return "cannot change user";
        std::string journal;
        std::uint64_t durable = 0;
        {
            archiveExtractor x(dst.path(), manifestOf(plan));
            // The lone file is the archive's first entry, at offset 0, so its content starts at
            // 1536 and the cut lies 5000 bytes into its second block.
            cutSource source{tar, 1536 + archiveBlock + 5000, 0, &x, {}, 0};
            if (x.extract(std::ref(source))) return "not cut off";
            journal = x.suspend();
            durable = x.durableOffset();
        }
        archiveExtractor x(dst.path(), manifestOf(plan));
        // A durable offset at or before the content's start would mean the file is made anew, and
        // the read-only case would go untested.
        if (durable <= 1536) return "not inside the file";
        if (!x.resume(journal, durable, tree::chunkedSource(std::string_view(tar).substr(durable), 7000)) ||
            !x.commit(false))
            return x.error();
        return "resumed";
    });
    EXPECT_EQ(report, "resumed");
    // Descriptions hold no owner, so files made by nobody compare equal to those this process
    // received.
    EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), whole);
}

// A receiver killed (no handler runs) after a checkpoint, with more on disk
// by then, goes on from the checkpoint's journal in a later process.
TEST(archiveResume, aReceiverKilledGoesOnFromItsLastCheckpoint) {
    tempDir src, dst, kept;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    const archivePlan& plan = planned.plan;
    const std::string tar = tree::archiveOf(plan);
    // Kept outside dst, so the journal does not mix with the extraction's own files.
    const std::string journalFile = kept / "journal";
    const std::uint64_t cut = offsetOf(plan, "box/big") + 1536 + 9000;
    const pid_t child = ::fork();
    // The child leaves by a signal or _exit(), so no destructor runs in it: the staging folder
    // stays as it was, and the temporary folders it shares with the parent are not removed.
    if (child == 0) {
        archiveExtractor x(dst.path(), manifestOf(plan));
        std::uint64_t at = 0;
        x.extract([&]() -> std::string_view {
            // True once: pieces before it are trimmed to end at cut, and the next one moves past
            // it.
            if (at == cut) {
                const std::string journal = x.checkpoint();
                const int fd = ::open(journalFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                // The journal is fully written before any later byte is handed out. Exit code 2
                // tells a failed save from code 3, an extraction that ended before the kill.
                if (fd < 0 || ::write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size()))
                    ::_exit(2);
                ::close(fd);
            }
            // By now 20 more pieces of 5000 bytes were handed out after the checkpoint, none of
            // which its journal knows of.
            if (at >= cut + 100000) ::raise(SIGKILL);
            std::string_view piece =
                std::string_view(tar).substr(at, at < cut ? std::min<std::uint64_t>(5000, cut - at) : 5000);
            at += piece.size();
            return piece;
        });
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string journal = tree::readFile(journalFile);
    // If the child saved nothing, readFile() gives "<absent>", which must not decode, so the test
    // stops here.
    const std::optional<extractJournal> j = decodeJournal(journal);
    ASSERT_TRUE(j.has_value());
    ASSERT_NE(stagingIn(dst), "");

    archiveExtractor x(dst.path(), manifestOf(plan));
    // The child's memory is gone, so the offset has to come from the journal itself.
    const std::uint64_t from = j->durableOffset();
    // Less than 5000 bytes before the checkpoint may be asked for again.
    EXPECT_GT(from, cut - 5000);
    ASSERT_TRUE(x.resume(journal, from, tree::chunkedSource(std::string_view(tar).substr(from), 7000))) << x.error();
    ASSERT_TRUE(x.commit(false)) << x.error();
    EXPECT_EQ(tree::describeAll(dst, plan.topLevelNames), receivedWhole(plan, tar));
}

// The sender's input changed from an entry on: the receiver goes back to
// it, and what it and those after it made is made again.
TEST(archiveResume, goesBackToAnEarlierEntryThatChanged) {
    tempDir src, dst;
    const std::vector<std::string> paths = tree::makeResumableTree(src);
    planOutcome first = planArchive(paths);
    const std::string tar = tree::archiveOf(first.plan), kept = fingerprintsOf(first.plan);
    // The cut comes after box/link was extracted, so the staging folder already holds a link that
    // the changed tree will not have.
    const suspended s = extractUntil(dst, manifestOf(first.plan), tar, offsetOf(first.plan, "box/sparse") + 2600, 0);

    tree::writeFile(src / "box/big", "now shorter");
    ASSERT_EQ(::unlink((src / "box/link").c_str()), 0);
    planOutcome now = planArchive(paths);
    const std::size_t changed = firstChangedEntry(now.plan, kept);
    ASSERT_EQ(now.plan.entries.at(changed).name, "box");  // its folder's time changed with it
    // With the folder's time put back, the first difference moves from box to box/big, so the
    // resume goes back to an entry in the middle of the folder.
    tree::setTime(src / "box", first.plan.entries[0].mtime.tv_sec, first.plan.entries[0].mtime.tv_nsec);
    now = planArchive(paths);
    const std::size_t big = firstChangedEntry(now.plan, kept);
    ASSERT_EQ(now.plan.entries.at(big).name, "box/big");
    // An offset in the new archive, yet usable with the old journal, because the two archives are
    // equal up to there.
    const std::uint64_t from = archiveOffsetOf(now.plan, big).offset;
    // The point must lie before what was already stored, or nothing would have to be taken back.
    ASSERT_LT(from, s.durable);
    tree::sinkRecord rest;
    ASSERT_EQ(writeArchive(now.plan, tree::recordingSink(rest), tree::ignoreProgress, from).failed,
              archiveWriteOutcome::fault::none);

    // The manifest is that of the new plan, as the sizes and entries to expect have changed, while
    // the journal is still the old one.
    archiveExtractor x(dst.path(), manifestOf(now.plan));
    ASSERT_TRUE(x.resume(s.journal, from, tree::chunkedSource(rest.bytes, 3000))) << x.error();
    ASSERT_TRUE(x.commit(false)) << x.error();
    EXPECT_EQ(tree::describeAll(dst, now.plan.topLevelNames), receivedWhole(now.plan, tree::archiveOf(now.plan)));
    // The link was deleted at the source after it had been extracted, so this shows that what came
    // from entries after the restart point is dropped, not merely overwritten.
    EXPECT_EQ(tree::describeAll(dst, now.plan.topLevelNames).count("box/link"), 0u);
}

// A staging folder moved, replaced by a link or by another folder stops the
// resume, and nothing outside it is touched.
TEST(archiveResume, aStagingFolderThatIsNotTheOneKeptStopsIt) {
    for (const char* swap : {"link", "folder", "gone", "opened up"}) {
        SCOPED_TRACE(swap);
        tempDir src, dst, elsewhere;
        planOutcome planned = planArchive(tree::makeResumableTree(src));
        const std::string tar = tree::archiveOf(planned.plan);
        const suspended s =
            extractUntil(dst, manifestOf(planned.plan), tar, offsetOf(planned.plan, "box/big") + 3000, 0);
        const std::string staging = stagingIn(dst);
        // Every case starts by moving the kept folder away; "gone" does nothing more, the others
        // put something back under its name.
        ASSERT_EQ(::rename((dst / staging).c_str(), (elsewhere / "moved").c_str()), 0);
        tree::writeFile(elsewhere / "mine", "untouched");
        if (std::string_view(swap) == "link") {
            ASSERT_EQ(::symlink((elsewhere / "moved").c_str(), (dst / staging).c_str()), 0);
        }
        // Same name and same mode as a staging folder, but not the folder that was kept.
        if (std::string_view(swap) == "folder") tree::makeFolder(dst / staging, 0700);
        if (std::string_view(swap) == "opened up") {  // the very folder, but no longer closed to others
            ASSERT_EQ(::rename((elsewhere / "moved").c_str(), (dst / staging).c_str()), 0);
            ASSERT_EQ(::chmod((dst / staging).c_str(), 0750), 0);
        }
        // Taken after the swap. It covers the moved folder where that is still elsewhere, so a
        // resume that followed the link and changed a file there would show.
        const auto before = tree::describeTree(elsewhere.path());

        archiveExtractor x(dst.path(), manifestOf(planned.plan));
        EXPECT_FALSE(
            x.resume(s.journal, s.durable, tree::chunkedSource(std::string_view(tar).substr(s.durable), 7000)));
        EXPECT_NE(x.error().find("moved or replaced"), std::string::npos) << x.error();
        EXPECT_EQ(tree::describeTree(elsewhere.path()), before);
    }
}

TEST(archiveResume, aDamagedJournalOrAnOffsetItDoesNotHaveIsRefused) {
    tempDir src;
    planOutcome planned = planArchive(tree::makeResumableTree(src));
    const std::string tar = tree::archiveOf(planned.plan);
    const std::uint64_t big = offsetOf(planned.plan, "box/big");
    // Decodes, changes one field and encodes again, so that the wrong value arrives in a freshly
    // encoded journal and not as damaged bytes. If decoding fails, the failure is recorded and the
    // result is empty.
    auto edited = [](const std::string& journal, const std::function<void(extractJournal&)>& edit) {
        std::optional<extractJournal> j = decodeJournal(journal);
        EXPECT_TRUE(j.has_value());
        if (!j) return std::string();
        edit(*j);
        return encodeJournal(*j);
    };
    // Each case turns the kept journal into a bad one, or shifts the offset by from, and must end
    // in an error that contains says.
    struct damage {
        const char* what;
        std::function<std::string(const std::string&)> journal;
        std::int64_t from = 0;  // from the durable offset
        const char* says = "cannot go on";
    };
    const std::vector<damage> damages = {
        {"cut short", [](const std::string& j) { return j.substr(0, j.size() - 1); }},
        {"one byte more", [](const std::string& j) { return j + "x"; }},
        {"another version", [](std::string j) { return j.replace(12, 1, "\x02"); }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"a byte changed",
         [](std::string j) { return j.replace(j.size() / 2, 1, 1, static_cast<char>(j[j.size() / 2] ^ 1)); }},
        {"more of the cut file than it holds",
         [&](const std::string& j) {
             // The edits of e.cut need a journal with a file cut in the middle, and those of
             // e.done[1] one with at least two finished entries. The cut 5000 bytes into box/big,
             // after box and box/a.txt, provides both.
             return edited(j, [](extractJournal& e) { e.cut->written += 4 * archiveBlock; });
         }},
        {"a cut file outside",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.cut->name = "../x"; }); }},
        {"an absolute cut file",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.cut->name = "/etc/x"; }); }},
        {"an unannounced name",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.cut->name = "other/x"; }); }},
        {"a top-level name the manifest lacks",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.done[1].top = 7; }); }},
        {"another staging folder",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.stagingName = ".."; }); }, 0,
         "moved or replaced"},
        {"more bytes than announced",
         [&](const std::string& j) { return edited(j, [](extractJournal& e) { e.done[1].size = 1ULL << 40; }); }},
        {"an offset it has nothing at", [](const std::string& j) { return j; }, 1},
    };
    {
        tempDir dst;
        const suspended s = extractUntil(dst, manifestOf(planned.plan), tar, big + 1536 + 5000, 0);
        ASSERT_TRUE(decodeJournal(s.journal).has_value());
        // Every proper prefix, from the empty one to all but the last byte, must fail to decode;
        // the full journal was just shown to decode.
        for (std::size_t size = 0; size < s.journal.size(); ++size)
            EXPECT_FALSE(decodeJournal(std::string_view(s.journal).substr(0, size)).has_value()) << size;
    }
    for (const damage& d : damages) {
        SCOPED_TRACE(d.what);
        tempDir dst;
        // Each case gets its own destination and its own first run, so that one refused resume
        // cannot affect the next.
        const suspended s = extractUntil(dst, manifestOf(planned.plan), tar, big + 1536 + 5000, 0);
        archiveExtractor x(dst.path(), manifestOf(planned.plan));
        // The stream below starts at the same shifted offset, so in the last case the bytes match
        // the offset asked for, and the journal's having nothing there is the reason left to
        // refuse.
        const std::uint64_t from = s.durable + static_cast<std::uint64_t>(d.from);
        EXPECT_FALSE(
            x.resume(d.journal(s.journal), from, tree::chunkedSource(std::string_view(tar).substr(from), 7000)));
        EXPECT_NE(x.error().find(d.says), std::string::npos) << x.error();
    }
}

}  // namespace
}  // namespace plix::client
