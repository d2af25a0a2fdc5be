// The collection below the command line: read planning, the punch store and
// publishing, on real SQLite files in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "clocklink/clocklink.h"
#include "collect/centraldb.h"
#include "collect/clockidentity.h"
#include "collect/copystream.h"
#include "collect/durablefile.h"
#include "collect/export.h"
#include "collect/exportdates.h"
#include "collect/publisher.h"
#include "collect/punchstore.h"
#include "collect/readplan.h"
#include "collect/storewriter.h"
#include "collect/workbook.h"
#include "fakewindow.h"
#include "scriptedclock.h"
#include "tempdir.h"
#include "utils/calendar.h"
#include "utils/errors.h"

namespace {

using namespace collect;
namespace fs = std::filesystem;
constexpr std::int32_t R = kRingSize;

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Sql(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A store of 3000 records whose pages `pages` (counted from 0; negative:
// from the end) are overwritten where their b-tree header lies.
void DamagePages(const std::string& path, const std::vector<int>& pages)
{
    {
        PunchStore store(path, PunchStore::Access::Collect);
        const std::int64_t clock = store.AddClock({"COM1", "COM1", true, 1}).id;
        std::vector<NewRecord> records;
        for (int i = 0; i < 3000; ++i)
            records.push_back({clock, i, false, "payload " + std::to_string(i), "line " + std::to_string(i)});
        store.Commit(store.StartRun("standard", "test"), records, {});
    }
    std::fstream file(PathFromUtf8(path), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const long count = static_cast<long>(file.tellg()) / 4096;
    for (int page : pages) {
        file.seekp((page < 0 ? count + page : page) * 4096L);
        file << std::string(48, '\xff');
    }
}

TEST(ReadPlan, FromTheSavedPositionOrAriUpToAwiAndWhatTheRingLost)
{
    struct Case {
        const char* name;
        RingState ring;
        std::optional<ClockPosition> saved;
        std::optional<std::int32_t> origin;
        std::int32_t start;
        std::int64_t count, overwritten;
        bool gone;
        std::int64_t firstSerial;
    };
    const Case cases[] = {
        {"first run: from ARI", {100, 600, 500}, {}, {}, 100, 500, 0, false, 100},
        {"first run, empty clock", {7, 7, 0}, {}, {}, 7, 0, 0, false, 7},
        {"first run, full ring", {40, 40, R}, {}, {}, 40, R, 0, false, 40},
        {"new records since", {0, 900, 900}, ClockPosition{600, 0}, {}, 600, 300, 0, false, 600},
        {"nothing new", {0, 600, 600}, ClockPosition{600, 0}, {}, 600, 0, 0, false, 600},
        // Serials go on counting across the ring's end: the next lap.
        {"across the ring end",
         {R - 10, 20, 30},
         ClockPosition{R - 5, R - 10},
         {},
         R - 5,
         25,
         0,
         false,
         R - 5},
        {"on the next lap", {5, 30, 25}, ClockPosition{R + 10, 5}, {}, 10, 20, 0, false, R + 10},
        {"origin", {0, 900, 900}, ClockPosition{600, 0}, 100, 100, 800, 0, false, R + 100},
        {"origin at ARI of a full ring", {40, 40, R}, {}, 40, 40, R, 0, false, 40},
        // The ring filled and overwrote 50 old records already read: none lost.
        {"full, old records overwritten",
         {50, 50, R},
         ClockPosition{1000, 0},
         {},
         1000,
         R - 950,
         0,
         false,
         1000},
        // Filled exactly up to the saved position: the whole ring is new.
        {"full exactly up to it", {1000, 1000, R}, ClockPosition{1000, 0}, {}, 1000, R, 0, false, 1000},
        // 1050 overwritten, 1000 of them read before: 50 new ones lost.
        {"wrapped past the position", {1050, 1050, R}, ClockPosition{1000, 0}, {}, 1050, R, 50, false, 1050},
        // Full at the save and all read (next = ARI): it moves in step.
        {"full ring, all read, 30 new", {530, 530, R}, ClockPosition{500, 500}, {}, 500, 30, 0, false, 500},
        {"full ring, all read, none new", {500, 500, R}, ClockPosition{500, 500}, {}, 500, 0, 0, false, 500},
        {"cleared clock", {0, 40, 40}, ClockPosition{5000, 0}, {}, 0, 40, 0, true, R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadPlan plan = PlanNewRecords(c.ring, c.saved, c.origin);
        EXPECT_EQ(plan.start, c.start);
        EXPECT_EQ(plan.count, c.count);
        EXPECT_EQ(plan.overwritten, c.overwritten);
        EXPECT_EQ(plan.savedPositionGone, c.gone);
        EXPECT_EQ(FirstSerial(c.saved, plan.start), c.firstSerial);
    }
}

TEST(PointerReply, EveryDigitOnBothBuses)
{
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"00042\r", 42},
        {"253578\r", 253578},
        {"\x01\x01\x01"
         "00123"
         "0\r",
         123},
        {"\x01\x01\x01"
         "0250000"
         "7\r",
         250000},
        {"\x01\x01\x01"
         "25000"
         "7\r",
         25000},  // a check byte that is a digit
        // One noisy digit, the check byte of the true value: refused.
        {"\x01\x01\x01"
         "00133"
         "0\r",
         std::nullopt},
        {"\x01\x01\x01"
         "00123"
         "3\r",
         std::nullopt},
        {"253579\r", std::nullopt},
        {"12a4\r", std::nullopt},
        {"00042", std::nullopt},
        {"\r", std::nullopt},
        {"\x01\x01\x01\r", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [reply, value] : cases)
        EXPECT_EQ(PointerReplyValue(reply, PointerRule::RingPosition, true), value) << reply;
}

TEST(DurableFile, AFailedWriteLeavesNothingAndARenameNeverReplacesAFile)
{
    TempDir dir;
    fs::create_directories(PathFromUtf8(dir / "Blocked.Txt") / "inside");
    EXPECT_THROW(WriteFileDurably(dir / "Blocked.Txt", "text\r\n"), EInOutError);
    EXPECT_TRUE(fs::is_directory(PathFromUtf8(dir / "Blocked.Txt") / "inside"));
    EXPECT_FALSE(RenameFile(dir / "absent", dir / "Dump-1-1.Txt"));
    EXPECT_FALSE(fs::exists(PathFromUtf8(dir / "Dump-1-1.Txt")));
    WriteFileDurably(dir / "a", "text");
    EXPECT_TRUE(RenameFile(dir / "a", dir / "b"));
    EXPECT_EQ(ReadWhole(dir / "b"), "text");

    // A rename that replaced would lose a published file the importer has
    // not taken yet.
    WriteFileDurably(dir / "c", "new");
    try {
        RenameFile(dir / "c", dir / "b");
        ADD_FAILURE() << "replaced";
    } catch (const EInOutError& error) {
        EXPECT_NE(std::string(error.what()).find(dir / "c"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(dir / "b" + " already exists"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(ReadWhole(dir / "b"), "text");
    EXPECT_EQ(ReadWhole(dir / "c"), "new");
#ifndef _WIN32
    // Both names on one file, as a kill between link and unlink leaves them:
    // the rename ends instead of failing for ever.
    fs::create_hard_link(PathFromUtf8(dir / "c"), PathFromUtf8(dir / "d"));
    EXPECT_TRUE(RenameFile(dir / "c", dir / "d"));
    EXPECT_FALSE(fs::exists(PathFromUtf8(dir / "c")));
    EXPECT_EQ(ReadWhole(dir / "d"), "new");
#endif
}

TEST(FolderLock, HoldsWhateverBecomesOfTheLockFile)
{
    // A lock on the lock file alone is lost with it, letting a second run in.
    TempDir dir;
    FolderLock held;
    ASSERT_TRUE(held.Acquire(dir / "Punches.lock", 0, {}));
    std::error_code refusedOnWindows;
    fs::remove(PathFromUtf8(dir / "Punches.lock"), refusedOnWindows);
    FolderLock second;
    EXPECT_FALSE(second.Acquire(dir / "Punches.lock", 0, {}));
}

TEST(DurableFile, ALocalFolderIsNoNetworkFileSystem)
{
    TempDir dir;
    EXPECT_EQ(NetworkFileSystemOf(dir.path()), std::nullopt);
#ifdef _WIN32
    EXPECT_EQ(NetworkFileSystemOf("\\\\server\\share\\ClockReader"), "network share");
    EXPECT_EQ(NetworkFileSystemOf("//server/share/ClockReader"), "network share");
    EXPECT_EQ(NetworkFileSystemOf("\\\\?\\UNC\\server\\share"), "network share");
#else
    EXPECT_EQ(NetworkFileSystemOf("/proc"), std::nullopt);
    EXPECT_EQ(NetworkFileSystemOf("/dev/shm"), std::nullopt);
#endif
}

// Faults caught: a reader (export, clocks) that trusts a damaged store
// because the pages it reads are whole; an empty file beside a log that
// holds records taken for a making cut short, and made anew.
TEST(PunchStore, RefusesWhatIsNotAPunchStoreBeforeWritingAnything)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        StoreError::Kind kind;
        const char* says;
        bool unmade = false;
    };
    const Case cases[] = {
        {"another program's database",
         [](const std::string& path) { Sql(path, "CREATE TABLE invoices (id INTEGER)"); },
         StoreError::NotAStore, "another program's database"},
        {"a newer punch store",
         [](const std::string& path) {
             PunchStore{path, PunchStore::Access::Collect};
             Sql(path, "PRAGMA user_version = 9");
         },
         StoreError::NotAStore, "newer version"},
        {"a damaged file",
         [](const std::string& path) {
             std::ofstream(PathFromUtf8(path), std::ios::binary) << std::string(8192, 'x');
         },
         StoreError::NotAStore, "not a punch store, or damaged"},
        {"an empty file", [](const std::string& path) { std::ofstream(PathFromUtf8(path)); },
         StoreError::NotAStore, "empty file", true},
        {"an empty file beside a log that holds records",
         [](const std::string& path) {
             std::ofstream(PathFromUtf8(path));
             std::ofstream(PathFromUtf8(path + "-wal"), std::ios::binary) << std::string(4096 + 32, 'w');
         },
         StoreError::NotAStore, "empty file"},
        // Pages overwritten near the start, in the middle and at the end.
        {"damaged pages",
         [](const std::string& path) {
             DamagePages(path, {2, 12, -1});
         },
         StoreError::Damaged, "damaged"},
        {"a damaged page", [](const std::string& path) { DamagePages(path, {-2}); }, StoreError::Damaged,
         "damaged"},
        // Well-formed pages all, but 14 bytes of a record changed.
        {"a record's bytes changed",
         [](const std::string& path) {
             DamagePages(path, {});
             std::fstream file(PathFromUtf8(path), std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(ReadWhole(path).find("payload 1500line 1500")));
             file << std::string(14, '#');
         },
         StoreError::Damaged, "record 1501 does not match its checksum"},
        {"a read-only store",
         [](const std::string& path) {
             PunchStore{path, PunchStore::Access::Collect};
             fs::permissions(PathFromUtf8(path), fs::perms::owner_read | fs::perms::group_read);
         },
         StoreError::ReadOnly, "read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / kStoreFileName;
        c.make(path);
        const std::string before = ReadWhole(path), log = ReadWhole(path + "-wal");
        EXPECT_EQ(PunchStore::Unmade(path), c.unmade);
        for (const PunchStore::Access access : {PunchStore::Access::Collect, PunchStore::Access::Read}) {
            try {
                PunchStore store(path, access);
                // Root (and Wine's user) may write a file without write
                // permission; a reader takes a read-only store.
                if (c.kind != StoreError::ReadOnly) ADD_FAILURE() << "accepted";
            } catch (const StoreError& error) {
                EXPECT_EQ(error.kind(), c.kind);
                EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
                EXPECT_EQ(ReadWhole(path), before);
                EXPECT_EQ(ReadWhole(path + "-wal"), log);
            }
        }
    }
}

// A store with one clock and a writer into it, publishing into the folder.
struct Collection {
    TempDir dir;
    PunchStore store{dir / kStoreFileName, PunchStore::Access::Collect};
    Publisher publisher{store, dir.path()};
    StoreWriter writer{store, publisher, store.StartRun("standard", "test")};

    // The published files of `prefix` in name order, their lines joined.
    std::string Published(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(PathFromUtf8(dir.path()))) {
            const std::string name = Utf8FromPath(entry.path().filename());
            if (name.rfind(prefix + "-", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) text += ReadWhole(dir / name);
        return text;
    }
};

TEST(PunchStore, KeepsEachRecordWithItsClockLapAndPositionAndTheClocksNextPosition)
{
    Collection c;
    const KnownClock one = c.store.AddClock({"/dev/ttyS0", "COM1", false, 1}),
                     two = c.store.AddClock({"/dev/ttyS0", "COM1", false, 2});
    EXPECT_EQ(c.store.ClockNamed({"/dev/ttyS0", "/dev/ttyS0", false, 1})->id, one.id);
    EXPECT_FALSE(c.store.ClockNamed({"/dev/ttyS0", "COM1", true, 1}));
    EXPECT_FALSE(c.store.ClockNamed({"/dev/ttyS0", "COM1", false, 1})->position);
    // Clock 1 read across the ring's end, then clock 2.
    c.writer.BeginClock(one, R - 1, 7, "COM1 rs485 clock 1", "COM1");
    c.writer.ClockDate(true, "1405/09/16");
    c.writer.Good(0, "p1", "line 1");
    c.writer.Flagged(1, "???");
    c.writer.Undecodable(2, "p3", "bad date");
    c.writer.BeginClock(two, 40, 40, "COM1 rs485 clock 2", "/dev/ttyS0");
    c.writer.Good(0, "p4", "line 4");
    c.writer.Commit();

    const KnownClock first = *c.store.ClockNamed({"/dev/ttyS0", "COM1", false, 1});
    EXPECT_EQ(first.position->nextSerial, R + 2);
    EXPECT_EQ(first.position->ari, 7);
    // The fingerprint: the last two records read that the clock answered
    // with its own bytes, newest first; a flagged answer is none.
    ASSERT_EQ(first.marks.size(), 2u);
    EXPECT_EQ(first.marks[0].serial, R + 1);
    EXPECT_EQ(first.marks[0].raw, "p3");
    EXPECT_EQ(first.marks[1].serial, R - 1);
    EXPECT_EQ(first.marks[1].raw, "p1");
    EXPECT_EQ(c.store.ClockNamed({"/dev/ttyS0", "COM1", false, 2})->position->nextSerial, 41);
    std::vector<std::string> seen;
    c.store.ForEachRecord({}, [&](const StoredRecord& r) {
        seen.push_back(r.port + " " + std::to_string(r.clock) + " " + std::to_string(r.serial) + " " +
                       (r.flagged ? "F " : "") + r.raw + " | " + r.line + " | " + r.calendar);
    });
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            "COM1 1 " + std::to_string(R - 1) + " p1 | line 1 | solar",
            "COM1 1 " + std::to_string(R) + " F ??? | COM1 rs485 clock 1, position 0: ??? | solar",
            "COM1 1 " + std::to_string(R + 1) +
                " F p3 | COM1 rs485 clock 1, position 1: the date does not decode (bad date): p3 | solar",
            "/dev/ttyS0 2 40 p4 | line 4 | ",
        }));
    EXPECT_EQ(c.Published("Dump"), "line 1\r\nline 4\r\n");
    EXPECT_EQ(c.Published("BadRecs"),
              "COM1 rs485 clock 1, position 0: ???\r\nCOM1 rs485 clock 1, position 1: the date does not "
              "decode (bad date): p3\r\n");
    EXPECT_TRUE(fs::exists(PathFromUtf8(c.dir / DumpFileName(FileStem(c.store.Identity(), 1, 4)))));

    // The positions a whole ring's reading let the writer pass, read again
    // a lap on: a good record equal to the one stored a lap before is that
    // record; a flagged answer equal to the one stored is not (equal "???"
    // answers do not make one record), and is stored as a new punch.
    c.writer.BeginClock(one, 2 * R - 1, 7, "COM1 rs485 clock 1", "COM1");
    c.writer.SkipRecordsStoredALapBefore();
    c.writer.Good(0, "p1", "line 1");
    c.writer.Flagged(1, "???");
    c.writer.Commit();
    EXPECT_FALSE(c.store.RawAt(one.id, 2 * R - 1));
    EXPECT_EQ(c.store.RawAt(one.id, 2 * R), "???");

    // The importer's view names lap and position, and reads the records
    // after an id from that id on, not through every record of the clock.
    sqlite3* db = nullptr;
    sqlite3_open((c.dir / kStoreFileName).c_str(), &db);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT clock, lap, position, flagged, layout FROM punches WHERE record_id = 2",
                       -1, &query, nullptr);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 1), 1);
    EXPECT_EQ(sqlite3_column_int(query, 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 4))), "standard");
    sqlite3_finalize(query);
    sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT * FROM punches WHERE clock = 12 AND record_id > 3", -1,
                       &query, nullptr);
    std::string plan;
    while (sqlite3_step(query) == SQLITE_ROW)
        plan += reinterpret_cast<const char*>(sqlite3_column_text(query, 3)) + std::string("\n");
    EXPECT_NE(plan.find("SEARCH r USING INTEGER PRIMARY KEY (rowid>?)"), std::string::npos) << plan;
    sqlite3_finalize(query);
    sqlite3_close(db);
}

TEST(Publisher, EveryRecordReachesExactlyOnePublishedFileWhereverARunStopped)
{
    // Each case leaves a batch as a run stopped at some step would, with the
    // importer having taken what was published by then; Recover must end with
    // every record published once.
    struct Case {
        const char* name;
        Batch::State state;     // the store's word at the stop
        bool temporaryFiles;    // written under their temporary names
        bool partialTemporary;  // ... the Dump one cut short
        bool renamed;           // and renamed to their final names
        bool importerTook;      // and taken by the importer
        bool twoFiles = false;  // each batch written to a file of its own
    };
    const Case cases[] = {
        {"committed, nothing written", Batch::Committed, false, false, false, false},
        {"committed, a temporary file cut short", Batch::Committed, true, true, false, false},
        {"committed, temporary files whole", Batch::Committed, true, false, false, false},
        {"written, not renamed", Batch::Written, true, false, false, false},
        {"written, renamed", Batch::Written, true, false, true, false},
        {"written, renamed and taken away", Batch::Written, true, false, true, true},
        {"published and taken away", Batch::Published, true, false, true, true},
        // Fault caught: two batches of two files recovered as one, the
        // second marked published without its file.
        {"written as two files, not renamed", Batch::Written, true, false, false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Collection c;
        const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
        // Two commits that go out as one pair of files.
        const Batch one = *c.store.Commit(1, {{clock, 0, false, "a", "A"}}, {});
        const Batch two = *c.store.Commit(1, {{clock, 1, true, "?", "?"}}, {});
        const std::string stem = FileStem(c.store.Identity(), 1, 2);
        const std::string dumpStem = k.twoFiles ? FileStem(c.store.Identity(), 1, 1) : stem,
                          badStem = k.twoFiles ? FileStem(c.store.Identity(), 2, 2) : stem;
        const std::string dump = DumpFileName(dumpStem), bad = BadRecordsFileName(badStem);
        if (k.temporaryFiles) {
            std::ofstream(PathFromUtf8(c.dir / ("." + dump + ".part")), std::ios::binary)
                << (k.partialTemporary ? "A" : "A\r\n");
            std::ofstream(PathFromUtf8(c.dir / ("." + bad + ".part")), std::ios::binary) << "?\r\n";
        }
        if (k.renamed) {
            fs::rename(PathFromUtf8(c.dir / ("." + dump + ".part")), PathFromUtf8(c.dir / dump));
            fs::rename(PathFromUtf8(c.dir / ("." + bad + ".part")), PathFromUtf8(c.dir / bad));
        }
        TempDir imported;
        if (k.importerTook) {
            fs::rename(PathFromUtf8(c.dir / dump), PathFromUtf8(imported / dump));
            fs::rename(PathFromUtf8(c.dir / bad), PathFromUtf8(imported / bad));
        }
        if (k.twoFiles) {
            c.store.SetBatchState({one.id}, k.state, dumpStem);
            c.store.SetBatchState({two.id}, k.state, badStem);
        } else {
            c.store.SetBatchState({one.id, two.id}, k.state, k.state == Batch::Committed ? "" : stem);
        }

        c.publisher.Recover();
        EXPECT_TRUE(c.store.UnpublishedBatches().empty());
        const std::string here = c.Published("Dump") + c.Published("BadRecs");
        EXPECT_EQ(here + ReadWhole(imported / dump) + ReadWhole(imported / bad), "A\r\n?\r\n");
        for (const auto& entry : fs::directory_iterator(PathFromUtf8(c.dir.path())))
            EXPECT_NE(entry.path().extension(), ".part") << "left behind: " << entry.path();
    }
}

TEST(Publisher, AStorePutBackPublishesNothingTwiceAndABatchOvertakenIsNotLost)
{
    TempDir dir, keep;
    const std::string path = dir / kStoreFileName;
    std::string taken;  // by the importer, file by file in name order
    const auto take = [&] {
        for (const fs::path& file : std::set<fs::path>(fs::directory_iterator(PathFromUtf8(dir.path())), {}))
            if (file.extension() == ".Txt") taken += ReadWhole(Utf8FromPath(file)), fs::remove(file);
    };
    std::optional<PunchStore> store(std::in_place, path, PunchStore::Access::Collect);
    const std::int64_t clock = store->AddClock({"COM1", "COM1", true, 1}).id, run = store->StartRun("", "");
    const Batch a = *store->Commit(run, {{clock, 0, false, "a", "A"}}, {});
    store->BackUp(keep / "copy.db");  // before `a` went out
    Publisher(*store, dir.path()).Publish({a});
    take();
    store.reset();
    // Removed first: MinGW's copy_file refuses to overwrite under Wine.
    fs::remove(PathFromUtf8(path));
    fs::copy_file(PathFromUtf8(keep / "copy.db"), PathFromUtf8(path));
    store.emplace(path, PunchStore::Access::Collect);
    Publisher publisher(*store, dir.path());
    EXPECT_EQ(publisher.Recover(), 0);
    // `b` lies below the highest id published (another line's, or one after
    // a failed publication, went out first) and still goes out.
    store->Commit(run, {{clock, 1, false, "b", "B"}}, {});
    publisher.Publish({*store->Commit(run, {{clock, 2, false, "c", "C"}}, {})});
    EXPECT_EQ(publisher.Recover(), 1);
    take();
    EXPECT_EQ(taken, "A\r\nB\r\nC\r\n");
    EXPECT_TRUE(store->UnpublishedBatches().empty());

    // Fault caught: a batch that begins at the id the mark ends with taken
    // for one above it, and that record published a second time. A batch
    // up to the mark is marked published, one across it refuses the store.
    for (const std::int64_t through : {1, 2, 3, 4}) {
        SCOPED_TRACE(through);
        Collection c;
        const std::int64_t one = c.store.AddClock({"COM1", "COM1", true, 1}).id;
        c.store.Commit(1, {{one, 0, false, "a", "A"}}, {});
        c.store.Commit(1, {{one, 1, false, "b", "B"}, {one, 2, false, "c", "C"}, {one, 3, false, "d", "D"}},
                       {});
        ReplaceFileDurably(c.dir / kPublishedMarkName, c.store.Identity() + " 4 " + std::to_string(through));
        if (through == 2 || through == 3) {
            EXPECT_THROW(c.publisher.Recover(), StoreError);
            EXPECT_EQ(c.store.UnpublishedBatches().size(), 2u);
        } else {
            EXPECT_EQ(c.publisher.Recover(), through == 1 ? 1 : 0);
            EXPECT_TRUE(c.store.UnpublishedBatches().empty());
        }
        EXPECT_EQ(c.Published("Dump"), through == 1 ? "B\r\nC\r\nD\r\n" : "");
    }

    // Fault caught: a copy one record behind the folder's mark let publish,
    // its next record id published a second time with other records.
    const std::int64_t last = store->LastRecordId();
    for (const std::int64_t highest : {last - 1, last, last + 1}) {
        SCOPED_TRACE(highest);
        ReplaceFileDurably(dir / kPublishedMarkName,
                           store->Identity() + " " + std::to_string(highest) + " " + std::to_string(highest));
        EXPECT_EQ(FolderProblem(dir.path(), &*store).empty(), highest <= last);
    }
}

TEST(Publisher, AFileUnderAFinalNameIsNeverReplacedAndItsBatchStaysUnpublished)
{
    Collection c;
    const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
    const Batch batch = *c.store.Commit(1, {{clock, 0, false, "a", "A"}, {clock, 1, true, "?", "?"}}, {});
    const std::string bad = BadRecordsFileName(FileStem(c.store.Identity(), 1, 2));
    std::ofstream(PathFromUtf8(c.dir / bad), std::ios::binary) << "the importer's\r\n";

    EXPECT_THROW(c.publisher.Publish({batch}), EInOutError);
    EXPECT_EQ(ReadWhole(c.dir / bad), "the importer's\r\n");
    EXPECT_EQ(ReadWhole(c.dir / ("." + bad + ".part")), "?\r\n");
    // Marked published before its files were, the batch's flagged record
    // would never reach the importer.
    const std::vector<Batch> unpublished = c.store.UnpublishedBatches();
    ASSERT_EQ(unpublished.size(), 1u);
    EXPECT_EQ(unpublished[0].id, batch.id);
    EXPECT_EQ(unpublished[0].state, Batch::Written);
}

}  // namespace

namespace {

// The ring as ReadRing makes it of a clock whose answers to "ARI?", "AWI?"
// and SO the test scripts: each the answers in turn, blank-separated, the
// last one repeated.
std::optional<RingState> RingOf(const std::string& ari, const std::string& awi, const std::string& count,
                                bool bus = false)
{
    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& [command, list] : {std::pair{"ARI?", ari}, {"AWI?", awi}, {"\x0e", count}}) {
        std::istringstream words(list);
        for (std::string word; words >> word;) answers[command].push_back(word == "-" ? "" : word);
    }
    std::map<std::string, std::size_t> asked;
    ScriptedClock clock(bus, [&](const std::string& command, int) {
        std::string key = command;
        if (!key.empty() && (key.back() == CR || key.back() == '^')) key.pop_back();
        const std::vector<std::string>& list = answers[key];
        if (list.empty()) return std::string();
        return list[std::min(asked[key]++, list.size() - 1)] + "\r";
    });
    FakeWindow window;
    window.portName = clock.PortPath();
    window.rs232 = !bus;
    SetUpPortFromWindow(window);
    const std::optional<RingState> ring = ReadRing(window);
    ReleaseSharedPort();
    return ring;
}

}  // namespace

TEST(ReadRing, BelievesThePointersOnlyOnceConfirmedAndSeesTheRingFillWhileAsked)
{
    // Answers to ARI?, AWI? and SO ("-": none), and the ring ReadRing makes
    // of them ("none": no ring).
    const char* const cases[][5] = {
        {"answers that agree", "00100", "00600", "500", "100 600 500"},
        // One noisy digit is outvoted; answers that jump about are no answer.
        {"a noisy ARI", "00133 00100", "00600", "500", "100 600 500"},
        {"a noisy count", "00100", "00600", "900 500", "100 600 500"},
        // Fault caught: fewer than six asks, which two noisy answers use up.
        {"two noisy ARIs among good ones", "00100 00133 00100 00150 00100", "00600", "500", "100 600 500"},
        {"ARI never twice the same", "00001 50000 120000 7 90000 500", "00600", "500", "none"},
        {"no count", "00100", "00600", "-", "none"},
        // Moving AWI and counter: two answers in a row agree; never a noisy 150.
        {"punches arriving", "00100", "00600 00601 00602", "500 501 502", "100 602 502"},
        {"a noisy AWI while punches arrive", "00100", "00100 00101 00150 00101", "1", "100 101 1"},
        // The ring filled after AWI was asked: the counter says so, and the
        // reading begins where AWI is now.
        {"filled between the reads", "00000", "253578 253578 00000", "253579", "0 0 253579"},
        {"full, the counter behind", "00005", "00005", "253578", "5 5 253579"},
        {"empty", "00007", "00007", "0", "7 7 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const std::optional<RingState> ring = RingOf(c[1], c[2], c[3]);
        EXPECT_EQ(ring ? std::to_string(ring->ari) + " " + std::to_string(ring->awi) + " " +
                             std::to_string(ring->held)
                       : "none",
                  c[4]);
    }
    // On RS-485 an answer without SOH SOH SOH has lost its check byte.
    const std::string framed = "\x01\x01\x01";
    EXPECT_TRUE(RingOf(framed + "001001", framed + "006006", "500", true));
    EXPECT_FALSE(RingOf("00100", "00600", "500", true));
}

TEST(ClockIdentity, AClockIsKnownByWhatItHoldsAndNeverByAFlaggedRecord)
{
    // Clock A was read up to position 299 under /dev/ttyS0: "r297", "r298"
    // and at 299 "r299", or a flagged record ("???").
    const ClockName here{"/dev/ttyS0", "COM1", true, 1}, elsewhere{"/dev/ttyUSB0", "COM3", true, 1};
    using Holds = std::map<std::int32_t, std::string>;  // what the clock answers now at a position
    const Holds a{{297, "r297"}, {298, "r298"}, {299, "r299"}};
    enum Newest { Good, Flagged };
    struct Case {
        const char* name;
        Newest newest;
        ClockName name_;
        RingState ring;
        Holds holds;
        Identity::Kind kind;
        bool clockA;
        std::function<void(PunchStore&, std::int64_t)> before;
    };
    const Case cases[] = {
        {"the same clock", Good, here, {0, 400, 400}, a, Identity::Same, true, {}},
        {"the saved position overwritten since", Good, here, {1000, 1000, R}, {}, Identity::Same, true, {}},
        // Nothing new: nothing is read, so nothing is read back until there is.
        {"nothing new", Good, here, {0, 300, 300}, {}, Identity::Same, true, {}},
        {"moved to another port", Good, elsewhere, {0, 400, 400}, a, Identity::Moved, true, {}},
        {"moved, nothing new since", Good, elsewhere, {0, 300, 300}, a, Identity::Moved, true, {}},
        {"another clock at another port",
         Good,
         elsewhere,
         {0, 400, 400},
         {{299, "other"}, {298, "r298"}},
         Identity::FirstSight,
         false,
         {}},
        // Fault caught: a clock whose fingerprint nothing could compare
        // taken for A moved here (the read index passed A's records since).
        {"at another port, A's records passed since",
         Good,
         elsewhere,
         {300, 400, 100},
         {},
         Identity::FirstSight,
         false,
         {}},
        {"replaced", Good, here, {0, 500, 500}, {{299, "other"}, {298, "r298"}}, Identity::NewLife, true, {}},
        // Both records of the fingerprint are compared, not the newest alone.
        {"replaced, only the older record differs",
         Good,
         here,
         {0, 500, 500},
         {{299, "r299"}, {298, "other"}},
         Identity::NewLife,
         true,
         {}},
        {"cleared, fewer records now", Good, here, {0, 100, 100}, {}, Identity::NewLife, true, {}},
        // Fault caught: the newest known record one past what it holds now
        // taken as still held, and the clock as the same.
        {"cleared, one record fewer than the newest known",
         Good,
         here,
         {0, 299, 299},
         {},
         Identity::NewLife,
         true,
         {}},
        {"cleared, empty", Good, here, {0, 0, 0}, {}, Identity::NewLife, true, {}},
        // A moved away to the other port; the clock here now is another one.
        {"a new clock where A was",
         Good,
         here,
         {0, 400, 400},
         {{299, "other"}, {298, "r298"}},
         Identity::FirstSight,
         false,
         [&](PunchStore& store, std::int64_t a) { store.NameClock(elsewhere, a); }},
        // A flagged newest record names no clock: its answer may change from
        // one read to the next, and another clock may flag the same position.
        {"the newest flagged, answered in another form now",
         Flagged,
         here,
         {0, 400, 400},
         {{297, "r297"},
          {298, "r298"},
          {299,
           "\x02"
           "29???\x0d"}},
         Identity::Same,
         true,
         {}},
        {"the newest flagged, moved to another port",
         Flagged,
         elsewhere,
         {0, 400, 400},
         {{297, "r297"},
          {298, "r298"},
          {299,
           "\x02"
           "1???\x0d"}},
         Identity::Moved,
         true,
         {}},
        {"replaced by a clock that flags the same position",
         Flagged,
         here,
         {0, 400, 400},
         {{297, "o297"}, {298, "o298"}, {299, "\x02???\x0d"}},
         Identity::NewLife,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collection collection;
        const KnownClock known = collection.store.AddClock(here);
        collection.writer.BeginClock(known, 297, 0, "COM1 rs232 clock 1", "COM1");
        collection.writer.Good(0, "r297", "l297");
        collection.writer.Good(1, "r298", "l298");
        if (c.newest == Good)
            collection.writer.Good(2, "r299", "l299");
        else
            collection.writer.Flagged(2, "\x02???\x0d");
        collection.writer.Commit();
        if (c.before) c.before(collection.store, known.id);
        std::vector<std::int32_t> readBack;
        const Identity identity =
            IdentifyClock(collection.store, c.name_, c.ring, [&](std::int32_t position) {
                readBack.push_back(position);
                const auto held = c.holds.find(position);
                return held == c.holds.end() ? std::nullopt : std::optional<std::string>(held->second);
            });
        EXPECT_EQ(identity.kind, c.kind);
        EXPECT_EQ(identity.clock.id == known.id, c.clockA);
        // What the store now knows under the name is what was decided.
        EXPECT_EQ(collection.store.ClockNamed(c.name_)->id, identity.clock.id);
        EXPECT_LE(readBack.size(), 2u);
        // A flagged record is never read back: it would name no clock.
        if (c.newest == Flagged) {
            EXPECT_EQ(std::count(readBack.begin(), readBack.end(), 299), 0);
        }
        if (c.kind == Identity::Moved) {
            EXPECT_EQ(identity.knownAs, "COM1");
        }
        if (c.kind == Identity::NewLife) {
            // A new life starts over from the clock's ARI, on serials above
            // every one of the life before; the store keeps it only with the
            // life's first commit, so a run that fails first decides nothing.
            EXPECT_EQ(identity.clock.life, 2);
            EXPECT_FALSE(identity.clock.position);
            EXPECT_EQ(identity.clock.lifeBase, R);
            const KnownClock stored = *collection.store.ClockNamed(c.name_);
            EXPECT_EQ(stored.life, 1);
            EXPECT_EQ(stored.position->nextSerial, 300);
            // Fault caught: a second commit of the run beginning the life
            // again, and failing.
            collection.writer.BeginClock(identity.clock, R, 0, "COM1 rs232 clock 1", "COM1");
            collection.writer.Good(0, "n0", "n0");
            collection.writer.Commit();
            collection.writer.Good(1, "n1", "n1");
            collection.writer.Commit();
            const KnownClock after = *collection.store.ClockNamed(c.name_);
            EXPECT_EQ(after.life, 2);
            EXPECT_EQ(after.position->nextSerial, R + 2);
            ASSERT_EQ(after.marks.size(), 2u);
            EXPECT_EQ(after.marks[1].raw, "n0");
        }
    }
    // A record that must be compared and cannot be read, or is answered
    // only flagged, decides nothing.
    for (const std::optional<std::string>& answer :
         {std::optional<std::string>(), std::optional<std::string>("\x02???\x0d")}) {
        TempDir dir;
        PunchStore store(dir / kStoreFileName, PunchStore::Access::Collect);
        const std::int64_t a = store.AddClock(here).id;
        store.Commit(store.StartRun("standard", "test"), {},
                     {{a, {300, 0}, "", "", "COM1", {{299, "r299"}}}});
        EXPECT_THROW(IdentifyClock(store, here, {0, 400, 400}, [&](std::int32_t) { return answer; }),
                     ClockSilent);
        EXPECT_EQ(store.ClockNamed(here)->life, 1);
    }
}

TEST(PunchStore, RecordsAndTheirClocksPositionAreCommittedTogetherOrNotAtAll)
{
    Collection c;
    const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
    // The clock's position cannot be saved: the records must not stay either.
    Sql(c.dir / kStoreFileName,
        "CREATE TRIGGER refuse BEFORE UPDATE OF next_serial ON clock BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_THROW(
        c.store.Commit(1, {{clock, 0, false, "a", "A"}}, {{clock, {1, 0}, "", "", "COM1", {{0, "a"}}}}),
        StoreError);
    EXPECT_EQ(c.store.LastRecordId(), 0);
    EXPECT_TRUE(c.store.UnpublishedBatches().empty());
    // Nor a record stored twice under its clock and serial.
    Sql(c.dir / kStoreFileName, "DROP TRIGGER refuse");
    c.store.Commit(1, {{clock, 0, false, "a", "A"}}, {});
    EXPECT_THROW(c.store.Commit(1, {{clock, 1, false, "b", "B"}, {clock, 0, false, "a", "A"}}, {}),
                 StoreError);
    EXPECT_EQ(c.store.LastRecordId(), 1);
}

TEST(PunchStore, ARecordChangedSinceTheStoreOpenedIsNeitherPublishedNorRead)
{
    Collection c;
    const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
    const Batch batch = *c.store.Commit(1, {{clock, 0, false, "a", "A"}, {clock, 1, false, "b", "B"}}, {});
    // Changed by another program, which does not keep the checksum.
    Sql(c.dir / kStoreFileName, "UPDATE record SET line = 'C' WHERE id = 2");
    EXPECT_THROW(c.store.ForEachLine(batch, [](bool, const std::string&) {}), StoreError);
    EXPECT_THROW(c.store.ForEachRecord({}, [](const StoredRecord&) {}), StoreError);
}

// Fault caught: a store that notes where its own records begin while at
// home, so that a copy given its own identity pushes the original's records
// as its own.
TEST(PunchStore, ACopyIsAwayFromHomeAndOwnsOnlyWhatItCollectedThere)
{
    TempDir home, away;
    std::int64_t clock = 0;
    {
        PunchStore store(home / kStoreFileName, PunchStore::Access::Collect);
        clock = store.AddClock({"COM1", "COM1", true, 1}).id;
        store.Commit(1, {{clock, 0, false, "a", "A"}, {clock, 1, false, "b", "B"}}, {});
        EXPECT_TRUE(store.AtHome());
    }
    fs::copy_file(PathFromUtf8(home / kStoreFileName), PathFromUtf8(away / kStoreFileName));
    {
        PunchStore copy(away / kStoreFileName, PunchStore::Access::Collect);
        EXPECT_FALSE(copy.AtHome());
        copy.Commit(1, {{clock, 2, false, "c", "C"}}, {});
        const std::string original = copy.Identity();
        EXPECT_EQ(copy.TakeNewIdentity("Shiraz"), original);
        EXPECT_NE(copy.Identity(), original);
        EXPECT_TRUE(copy.AtHome());
    }
    PunchStore again(away / kStoreFileName, PunchStore::Access::Read);
    EXPECT_EQ(again.OwnRecordsAfter(), 2);
    EXPECT_EQ(again.SiteName(), "Shiraz");
}

// Faults caught: a clock whose layout is known judged again on every run,
// and refused when its records look like the other layout's; the layout
// its first records proved not kept.
TEST(StoreWriter, AClockIsJudgedOnItsFirstRecordsOnlyWhileItsLayoutIsNotKnown)
{
    // Plausible as Vireo records, not as standard ones.
    const std::vector<std::string> payloads = {"0000012345050901173001005", "0000012345050901080001005",
                                               "0000067890050901081501005"};
    struct Case {
        const char* name;
        const char* known;   // the clock's layout before the run
        bool vireo;          // the run's
        const char* layout;  // the clock's layout after it; null: refused
    };
    const Case cases[] = {
        {"not known, the wrong layout", "", false, nullptr},
        {"not known, the right layout", "", true, "vireo"},
        {"known, set so on purpose", "standard", false, "standard"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        PunchStore store(dir / kStoreFileName, PunchStore::Access::Collect);
        Publisher publisher(store, dir.path());
        const ClockName name{"COM1", "COM1", true, 1};
        const std::int64_t id = store.AddClock(name).id;
        store.Commit(1, {}, {{id, {0, 0}, "", "", "COM1", {}, 0, 0, k.known}});
        StoreWriter writer(store, publisher, store.StartRun(k.vireo ? "vireo" : "standard", "test"), k.vireo);
        writer.BeginClock(*store.ClockNamed(name), 0, 0, "COM1 rs232 clock 1", "COM1");
        for (std::size_t i = 0; i < payloads.size(); ++i)
            writer.Good(static_cast<std::int64_t>(i), payloads[i], "line");
        if (!k.layout) {
            EXPECT_THROW(writer.Commit(), WrongLayout);
            EXPECT_EQ(store.LastRecordId(), 0);
        } else {
            writer.Commit();
            EXPECT_EQ(store.LastRecordId(), 3);
        }
        EXPECT_EQ(store.ClockNamed(name)->layout, k.layout ? k.layout : "");
    }
}

// Fault caught: an acknowledgement that takes the last value written, so
// a push that overlapped another sends again what was acknowledged.
TEST(PunchStore, EachCentralDatabasesAcknowledgementOnlyMovesUp)
{
    TempDir dir;
    PunchStore store(dir / kStoreFileName, PunchStore::Access::Collect);
    EXPECT_EQ(store.PushedThrough("central a"), 0);
    store.SetPushedThrough("central a", 20000);
    store.SetPushedThrough("central a", 10000);
    store.SetPushedThrough("central b", 5);
    EXPECT_EQ(store.PushedThrough("central a"), 20000);
    EXPECT_EQ(store.PushedThrough("central b"), 5);
    store.SetPushedThrough("central b", 30000);
    EXPECT_EQ(store.PushedThrough("central b"), 30000);
}

// Faults caught: a failure of the thread that reads a push's batches taken
// for the end of the records, so a push that met a damaged record reports
// itself complete; an acknowledgement handed to that thread and never noted
// when the push ends, failing or not; a store that could not note it
// taken for one that did.
TEST(ReadAhead, HandsOverEveryBatchReadThenTheFailureAndNotesEveryAcknowledgement)
{
    Collection c;
    const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
    c.store.Commit(1, {{clock, 0, false, "a", "A"}, {clock, 1, false, "b", "B"}, {clock, 2, false, "c", "C"}},
                   {});
    const auto read = [](PunchStore& store, std::int64_t after) {
        EncodedBatch batch{"", after, 0};
        store.ForEachRecord({.port = "", .clock = 0, .afterId = after, .limit = 1},
                            [&](const StoredRecord& record) {
                                batch.bytes += record.line;
                                batch.last = record.id;
                                ++batch.count;
                            });
        return batch;
    };
    const auto note = [](PunchStore& store, std::int64_t id) { store.SetPushedThrough("central", id); };
    EXPECT_EQ(c.store.PushedThrough("central"), 0);
    Sql(c.dir / kStoreFileName, "UPDATE record SET line = 'X' WHERE id = 3");
    {
        ReadAhead ahead(c.store, 0, read, note);
        EXPECT_EQ(ahead.Next().bytes, "A");
        ahead.Acknowledge(1);
        EXPECT_EQ(ahead.Next().bytes, "B");
        EXPECT_THROW(ahead.Next(), StoreError);
        EXPECT_THROW(ahead.Next(), StoreError);
        ahead.Acknowledge(2);
    }
    EXPECT_EQ(c.store.PushedThrough("central"), 2);
    Sql(c.dir / kStoreFileName, "UPDATE record SET line = 'C' WHERE id = 3");
    {
        ReadAhead ahead(c.store, 2, read, note);
        EXPECT_EQ(ahead.Next().bytes, "C");
        EXPECT_EQ(ahead.Next().count, 0);
        EXPECT_EQ(ahead.Next().count, 0);
        ahead.Acknowledge(3);
        ahead.Finish();
    }
    EXPECT_EQ(c.store.PushedThrough("central"), 3);
    Sql(c.dir / kStoreFileName,
        "CREATE TRIGGER refuse BEFORE UPDATE ON central BEGIN SELECT RAISE(ABORT, 'no'); END");
    ReadAhead ahead(c.store, 0, read, note);
    ahead.Next();
    ahead.Acknowledge(4);
    EXPECT_THROW(ahead.Finish(), StoreError);
}

// Faults caught: a password left readable in a connection text that a
// message or the status file shows, in a URI's user part or query or in a
// key=value text, whatever characters it holds, or quoted by a message as
// libpq decoded it. libpq's own reading is the judge: the masked text holds
// no password but "***".
TEST(CentralDb, APasswordIsMaskedHoweverTheConnectionTextWritesIt)
{
    const std::string uri = "postgresql://clerk@db.example/payroll";
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://clerk:s3cret@db.example/payroll", "postgresql://clerk:***@db.example/payroll"},
        {uri + "?password=s3cret", uri + "?password=***"},
        {uri + "?sslmode=require&password=s3cret&connect_timeout=5",
         uri + "?sslmode=require&password=***&connect_timeout=5"},
        {"postgresql://db.example?password=s3cret", "postgresql://db.example?password=***"},
        // What a URI or libpq reads in its own way, as written and encoded.
        {"postgresql://clerk:p?a#s&s%25w@db.example:5432/payroll",
         "postgresql://clerk:***@db.example:5432/payroll"},
        {"postgresql://clerk:p%40s%3Fs%23w@db.example/payroll", "postgresql://clerk:***@db.example/payroll"},
        {"postgresql://clerk:p@ss@db.example/payroll", "postgresql://clerk:***@db.example/payroll"},
        {uri + "?password=p%26a%3Fs%23s%40w%25&sslmode=disable", uri + "?password=***&sslmode=disable"},
        {uri + "?password=p?a#s@s%25w", uri + "?password=***"},
        {"host=db.example password=p?a#s&s@w%rd user=clerk", "host=db.example password=*** user=clerk"},
        {"host=db.example password = 's3 c\\'r&t' user=clerk", "host=db.example password = *** user=clerk"},
        {"host=db.example password=s3\\ cr\\'t user=clerk", "host=db.example password=*** user=clerk"},
        {"host=db.example user=clerk", "host=db.example user=clerk"},
        {uri, uri},
        // A key libpq decodes: shown as libpq reads the text.
        {uri + "?pass%77ord=s3cret&sslmode=require",
         "user=clerk password=*** dbname=payroll host=db.example sslmode=require"},
        {"host=db.example password=***", "host=db.example password=***"},
    };
    // The password libpq reads in `text`, if any.
    const auto password = [](const std::string& text) -> std::optional<std::string> {
        char* problem = nullptr;
        PQconninfoOption* options = PQconninfoParse(text.c_str(), &problem);
        PQfreemem(problem);
        std::optional<std::string> found;
        for (PQconninfoOption* option = options; option && option->keyword; ++option)
            if (std::string(option->keyword) == "password" && option->val) found = option->val;
        PQconninfoFree(options);
        return found;
    };
    for (const auto& [connection, masked] : cases) {
        SCOPED_TRACE(connection);
        EXPECT_EQ(MaskPassword(connection), masked);
        const std::optional<std::string> secret = password(connection);
        EXPECT_EQ(password(masked), secret ? std::optional<std::string>("***") : std::nullopt);
        // A message that quotes the text as written.
        EXPECT_EQ(MaskPasswordIn("cannot read \"" + connection + "\"", connection),
                  "cannot read \"" + masked + "\"");
        if (secret && secret->size() >= 3) {
            EXPECT_EQ(MaskPasswordIn("refused " + *secret, connection), "refused ***");
        }
    }
}

TEST(Export, DatesEachRecordAsItsClockDidWhenCollectedAndEndsBeforeTo)
{
    Collection c;
    const std::int64_t clock = c.store.AddClock({"COM1", "COM1", true, 1}).id;
    // Dump lines of days 09/01 to 09/03 of year 05 of a Solar clock; then
    // the clock was set to Gregorian dates, and a record of 2026/11/23
    // (Solar 1405/09/02) came.
    const auto line = [](const char* mmdd, const char* yy) {
        return std::string("\x02\x02\x02") + "001" + "12345678" + "X0800" + mmdd + " " + yy + "17,01";
    };
    c.store.Commit(1,
                   {{clock, 0, false, "a", line("0901", "05")},
                    {clock, 1, false, "b", line("0902", "05")},
                    {clock, 2, false, "c", line("0903", "05")}},
                   {{clock, {3, 0}, "solar", "1405/09/16", "COM1", {}}});
    c.store.Commit(1, {{clock, 3, false, "d", line("1123", "26")}},
                   {{clock, {4, 0}, "gregorian", "2026/12/07", "COM1", {}}});
    ExportRequest request;
    request.from = "1405/09/01";
    request.to = "1405/09/03";
    request.format = ExportFormat::Csv;
    TempDir dir;
    std::FILE* out = std::fopen((dir / "out.csv").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ExportRecords(c.store, request, out), 3);
    std::fclose(out);
    const std::string csv = ReadWhole(dir / "out.csv");
    for (const char* day : {"1405/09/01,2026-11-22", "1405/09/02,2026-11-23", "2026-11-23"})
        EXPECT_NE(csv.find(day), std::string::npos) << day << "\n" << csv;
    EXPECT_EQ(csv.find("1405/09/03"), std::string::npos) << csv;

    // The daily summary counts a card's punches of a day over every clock:
    // an earlier punch on another clock is the day's first.
    const std::int64_t other = c.store.AddClock({"COM2", "COM2", true, 1}).id;
    std::string early = line("0901", "05");
    early.replace(early.find("X0800") + 1, 4, "0630");
    c.store.Commit(1, {{other, 0, false, "e", early}}, {{other, {1, 0}, "solar", "1405/09/16", "COM2", {}}});
    request.format = ExportFormat::Daily;
    request.to.clear();
    out = std::fopen((dir / "daily.csv").c_str(), "wb");
    EXPECT_EQ(ExportRecords(c.store, request, out), 5);
    std::fclose(out);
    const std::string site = c.store.SiteName();
    EXPECT_EQ(ReadWhole(dir / "daily.csv"), "site,card,day,first,last,punches\r\n" + site +
                                                ",12345678,2026-11-22,06:30,08:00,2\r\n" + site +
                                                ",12345678,2026-11-23,08:00,08:00,2\r\n" + site +
                                                ",12345678,2026-11-24,08:00,08:00,1\r\n");
}

// The days an export takes, with today fixed. Faults caught: a Solar
// date with separators or an ISO date refused or read in the wrong
// calendar; yesterday or last month wrong across a month's or a year's
// end (Esfand of 29 or 30 days); a yymmdd given the wrong century; a day
// that does not exist taken; the Solar calendar off by a day anywhere the
// clocks' own conversion holds.
TEST(ExportDates, DatesAsPeopleWriteThemAndNamedSpansAgainstAFixedToday)
{
    const auto day = [](int y, int m, int d) { return DaysFromGregorian({y, m, d}); };
    struct Row {
        ExportDates given;
        std::int64_t today;
        std::string from, to;  // the span; or, with `to` "!", a refusal holding `from`
    };
    const std::int64_t dec8 = day(2026, 12, 8);  // 1405/09/17
    const Row rows[] = {
        {{"050901", "", "", ""}, dec8, "1405/09/01", ""},
        {{"990101", "250101", "", ""}, dec8, "1399/01/01", "1425/01/01"},
        {{"260101", "", "", ""}, dec8, "1326/01/01", ""},
        {{"2026-12-01", "1405/10/01", "", ""}, dec8, "1405/09/10", "1405/10/01"},
        {{"1405-9-1", "2027.01.01", "", ""}, dec8, "1405/09/01", "1405/10/11"},
        {{"", "", "today", ""}, dec8, "1405/09/17", "1405/09/18"},
        {{"", "", "yesterday", ""}, dec8, "1405/09/16", "1405/09/17"},
        {{"", "", "2026-03-20", ""}, dec8, "1404/12/29", "1405/01/01"},
        {{"", "", "", "this"}, dec8, "1405/09/01", "1405/10/01"},
        {{"", "", "", "last"}, dec8, "1405/08/01", "1405/09/01"},
        {{"", "", "", "1403/12"}, dec8, "1403/12/01", "1404/01/01"},
        // 1405/01/01 and the leap day 1403/12/30.
        {{"", "", "yesterday", ""}, day(2026, 3, 21), "1404/12/29", "1405/01/01"},
        {{"", "", "", "last"}, day(2026, 3, 21), "1404/12/01", "1405/01/01"},
        {{"", "", "today", ""}, day(2025, 3, 20), "1403/12/30", "1404/01/01"},
        {{"", "", "", "this"}, day(2025, 3, 20), "1403/12/01", "1404/01/01"},
        {{"1405/12/30", "", "", ""}, dec8, "not a day of the Solar Hijri calendar", "!"},
        {{"2026-02-29", "", "", ""}, dec8, "not a day of the Gregorian calendar", "!"},
        {{"1700-01-01", "", "", ""}, dec8, "from 1200 to 1599 is Solar Hijri", "!"},
        {{"05/09/01", "", "", ""}, dec8, "is not a date: write yymmdd", "!"},
        {{"1405/09/10", "2026-12-01", "", ""}, dec8, "is not before --to 2026-12-01 (1405/09/10)", "!"},
        {{"", "", "", "1405/13"}, dec8, "--month", "!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given.from + "|" + row.given.to + "|" + row.given.day + "|" + row.given.month);
        if (row.to == "!") {
            try {
                ResolveExportDates(row.given, row.today);
                ADD_FAILURE() << "taken";
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(row.from), std::string::npos) << error.what();
            }
            continue;
        }
        const ExportSpan span = ResolveExportDates(row.given, row.today);
        EXPECT_EQ(span.from, row.from);
        EXPECT_EQ(span.to, row.to);
    }
    // Every day of the years where the clocks' own conversion holds.
    for (std::int64_t d = DaysFromSolar({1343, 1, 1}); d < DaysFromSolar({1475, 1, 1}); ++d) {
        const CalendarDay solar = SolarFromDays(d);
        ASSERT_EQ(DaysFromSolar(solar), d);
        ASSERT_EQ(IsoText(d), SolarToGregorianText(static_cast<std::uint16_t>(solar.year),
                                                   static_cast<std::uint16_t>(solar.month),
                                                   static_cast<std::uint16_t>(solar.day), '-'));
        ASSERT_EQ(SolarOfIso(IsoText(d)), SolarText(d));
    }
}

// Excel refuses a workbook whose sheet names hold []:*?/\, pass 31
// characters, start or end with ' or repeat one (in any case).
TEST(Export, SheetNamesAreOnesExcelTakesAndUnique)
{
    std::set<std::string> taken{"daily"};
    const std::pair<std::string, std::string> rows[] = {
        {"COM1", "COM1"},
        {"com1", "com1 (2)"},
        {"Daily", "Daily (2)"},
        {"rfc2217://10.0.0.5:4001 clock 12", "fc2217___10.0.0.5_4001 clock 12"},
        {"'quoted'", "quoted"},
        {"", "clock"},
        {std::string(40, 'x'), std::string(31, 'x')},
        {std::string(40, 'x'), std::string(27, 'x') + " (2)"},
        // 40 Persian letters: 31 characters, not 31 bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "خ";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 31; ++i) s += "خ";
             return s;
         }()},
    };
    for (const auto& [wanted, name] : rows) EXPECT_EQ(SheetName(wanted, taken), name) << wanted;
    // A clock's sheet is named by its port as people know it, not by the
    // end of a URL ("ocket___127.0.0.1_4001").
    const std::tuple<std::string, int, std::string> clocks[] = {
        {"COM7", 1, "COM7 clock 1"},
        {"socket://127.0.0.1:4001", 3, "127.0.0.1 4001 clock 3"},
        {"rfc2217://converter.branch.example:4001/", 12, "converter.branch.example 4001 clock 12"},
        {"socket://[::1]:4001", 2, "::1 4001 clock 2"},
        {"/dev/ttyUSB0", 1, "ttyUSB0 clock 1"},
        {"\\\\.\\CNCA0", 1, "CNCA0 clock 1"},
    };
    for (const auto& [port, number, name] : clocks) EXPECT_EQ(ClockSheetName(port, number), name);
}

TEST(PunchStore, AStoreOfThePreviousVersionIsUpgradedWithEveryRecordAndACopyKept)
{
    TempDir dir;
    const std::string path = dir / kStoreFileName;
    // The previous version's tables, with two records of COM7 across the
    // ring's end, one batch published and one written.
    Sql(path, R"(
        CREATE TABLE clock (id INTEGER PRIMARY KEY, port TEXT, bus TEXT, number INTEGER, next_serial INTEGER,
            ari INTEGER, calendar TEXT, clock_date TEXT, UNIQUE (port, bus, number));
        CREATE TABLE run (id INTEGER PRIMARY KEY, started_at TEXT, layout TEXT, program TEXT);
        CREATE TABLE batch (id INTEGER PRIMARY KEY, run_id INTEGER, collected_at TEXT, first_record INTEGER,
            last_record INTEGER, flagged INTEGER, state INTEGER);
        CREATE INDEX batch_unpublished ON batch (state) WHERE state < 2;
        CREATE TABLE segment (id INTEGER PRIMARY KEY, batch_id INTEGER, clock_id INTEGER, first_record INTEGER,
            last_record INTEGER, first_serial INTEGER, UNIQUE (clock_id, first_serial));
        CREATE TABLE record (id INTEGER PRIMARY KEY, flagged INTEGER, raw BLOB, line TEXT);
        CREATE VIEW punches AS SELECT r.id AS record_id FROM record r;
        INSERT INTO clock VALUES (1, 'COM7', 'rs232', 1, 253580, 0, 'solar', '1405/09/16');
        INSERT INTO run VALUES (1, '2026-12-01T00:00:00Z', 'standard', 'clockreader-cli 0.1');
        INSERT INTO batch VALUES (1, 1, '2026-12-01T00:00:01Z', 1, 1, 0, 2), (2, 1, '2026-12-01T00:00:02Z', 2, 2, 0, 1);
        INSERT INTO segment VALUES (1, 1, 1, 1, 1, 253578), (2, 2, 1, 2, 2, 253579);
        INSERT INTO record VALUES (1, 0, 'p1', 'A'), (2, 0, 'p2', 'B');
        PRAGMA application_id = 1131172452;
        PRAGMA user_version = 1;)");
    {
        PunchStore store(path, PunchStore::Access::Collect);
        std::vector<std::string> seen;
        store.ForEachRecord({}, [&](const StoredRecord& r) {
            seen.push_back(r.port + " " + std::to_string(r.serial) + " " + r.raw + " " + r.calendar);
        });
        EXPECT_EQ(seen, (std::vector<std::string>{"COM7 253578 p1 solar", "COM7 253579 p2 solar"}));
        // Known by its spelling until a run gives its name a key; its last
        // record is its fingerprint.
        const std::optional<KnownClock> clock = store.ClockNamed({"/dev/pts/9", "COM7", true, 1});
        ASSERT_TRUE(clock);
        EXPECT_EQ(clock->position->nextSerial, 253580);
        ASSERT_FALSE(clock->marks.empty());
        EXPECT_EQ(clock->marks[0].raw, "p2");
        // The written batch is renamed under the name it was written with.
        const std::vector<Batch> waiting = store.UnpublishedBatches();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].fileStem, "0000000002-0000000002");
    }
    // The copy kept is the store as it was.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((path + ".v1").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT user_version FROM pragma_user_version), group_concat(raw) FROM record",
                       -1, &query, nullptr);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(query, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 1))), "p1,p2");
    sqlite3_finalize(query);
    sqlite3_close(db);
    // Of this version but made before records had checksums: read as it
    // is, then given them by a collection, after a copy as it was.
    Sql(path, "ALTER TABLE record DROP COLUMN checksum");
    EXPECT_FALSE(PunchStore(path, PunchStore::Access::Read).RecordsChecksummed());
    EXPECT_TRUE(PunchStore(path, PunchStore::Access::Collect).AddChecksums());
    EXPECT_FALSE(PunchStore(path + ".v2", PunchStore::Access::Read).RecordsChecksummed());
    PunchStore again(path, PunchStore::Access::Read);
    EXPECT_EQ(again.LastRecordId(), 2);
    EXPECT_EQ(again.UnpublishedBatches().at(0).fileStem, "0000000002-0000000002");
    EXPECT_EQ(again.IntegrityProblems(), std::vector<std::string>{});
}
