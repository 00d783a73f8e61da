/*
 * Exercises a typed key-value store, first through a contract that runs on both an INI file and an
 * in-memory double, then through tests specific to each. The contract tests see an implementation
 * only through Backend, which hides how it is reopened and how its writes are made to fail. The
 * INI tests replace, remove or block the file behind an open store and compare what that store
 * still reports with what a new instance reads. Most of them need a successful write first,
 * because that is what creates the file to be disturbed.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <limits>

#include "platform/async/coded_error.h"
#include "platform/storage/app_paths.h"
#include "platform/storage/ini_preferences.h"
#include "tests/support/storage_memory_preferences.h"

// Kept global beside QString so that GoogleTest's lookup finds it; the PrintTo overloads below sit
// in the namespace of their own types for the same reason.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::storage {
namespace {

using testing::MemoryPreferences;

// ---- The contract, run on the INI store and on the in-memory double that other tests use ----

// One implementation under test: how to make it, how to see it again as a later reader would
// (a new instance on the same file, or a reload), and how to make its writes fail and work again.
struct Backend {
    // Fixtures own backends through unique_ptr<Backend>, so deletion through the base class needs
    // a virtual destructor.
    virtual ~Backend() = default;
    virtual Preferences& store() = 0;
    // The result may be the same object as store() or a separate one, so tests must not count on
    // two independent instances. A later call can invalidate an earlier reference.
    virtual Preferences& reopen() = 0;
    virtual void breakWrites() = 0;
    virtual void repairWrites() = 0;
};

class IniBackend final : public Backend {
public:
    IniBackend()
        : path_(dir_.filePath(QStringLiteral("prefs.ini"))),
          store_(std::make_unique<IniPreferences>(path_)) {}
    Preferences& store() override { return *store_; }
    Preferences& reopen() override {
        // The first store stays open next to the new one, so the new instance sees only what has
        // already reached the file. Calling this again destroys the previous second instance.
        other_ = std::make_unique<IniPreferences>(path_);
        return *other_;
    }
    // The file's path taken by a directory: the atomic rename of the write cannot succeed, also
    // for root, which ignores permission bits.
    void breakWrites() override {
        // The file must already exist or this rename fails, so a test has to write something
        // before it breaks the writes. The old contents wait under ".away".
        ASSERT_TRUE(QFile::rename(path_, path_ + QStringLiteral(".away")));
        ASSERT_TRUE(QDir().mkdir(path_));
    }
    void repairWrites() override {
        // rmdir removes only an empty directory, so anything a failed write left inside it would
        // make this assertion fail.
        ASSERT_TRUE(QDir().rmdir(path_));
        ASSERT_TRUE(QFile::rename(path_ + QStringLiteral(".away"), path_));
    }

private:
    // Declared first because path_ is built from it; being destroyed last, it also keeps the
    // directory until both stores are gone.
    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<IniPreferences> store_;
    std::unique_ptr<IniPreferences> other_;
};

class MemoryBackend final : public Backend {
public:
    Preferences& store() override { return store_; }
    // Hands back the same object after a reload, so values that lived only in its current view and
    // not in its backing storage would show up as lost.
    Preferences& reopen() override {
        store_.reload();
        return store_;
    }
    void breakWrites() override { store_.setFailWrites(true); }
    void repairWrites() override { store_.setFailWrites(false); }

private:
    MemoryPreferences store_;
};

// Holds a factory rather than a finished backend, so each test starts with an empty store of its
// own.
struct BackendCase {
    const char* name;
    std::function<std::unique_ptr<Backend>()> make;
};
// Without this GoogleTest would print the parameter as raw bytes in failure messages.
void PrintTo(const BackendCase& backend, std::ostream* out) {
    *out << backend.name;
}

class PreferencesContract : public ::testing::TestWithParam<BackendCase> {
protected:
    void SetUp() override { backend_ = GetParam().make(); }
    Preferences& store() { return backend_->store(); }
    std::unique_ptr<Backend> backend_;
};

struct ValueCase {
    const char* name;
    PreferenceValue value;
};

// Values that break naive INI handling: separators, quotes, escapes, a one-item list (which
// QSettings reads back as a plain string), the store's own tag prefixes, extreme numbers.
std::vector<ValueCase> valueCases() {
    // The C++ type of each entry selects the variant alternative, hence qint64(0) and 2.0; "whole
    // double" must not come back as an integer. NaN cannot join this table, because results are
    // compared with == and NaN never equals itself.
    return {
        {"empty string", QString()},
        {"comma and space", QStringLiteral("a, b")},
        {"semicolon and equals", QStringLiteral("x;y=z")},
        {"newline and tab", QStringLiteral("line\nbreak\tend")},
        {"quotes and backslash", QStringLiteral("\"q\" \\ \\n")},
        {"leading and trailing spaces", QStringLiteral("  padded  ")},
        {"at sign first", QStringLiteral("@Variant(x)")},
        {"looks like a tag", QStringLiteral("i:42")},
        {"unicode", QStringLiteral("ünïcödé 中文 🚀")},
        {"true", true},
        {"false", false},
        {"zero", qint64(0)},
        {"int64 max", std::numeric_limits<qint64>::max()},
        {"int64 min", std::numeric_limits<qint64>::min()},
        {"tenth", 0.1},
        {"huge double", 1.7976931348623157e308},
        {"smallest subnormal", 5e-324},
        {"negative infinity", -std::numeric_limits<double>::infinity()},
        {"whole double", 2.0},
        {"empty list", QStringList()},
        {"one-item list", QStringList{QStringLiteral("only")}},
        {"list with separators", QStringList{QStringLiteral("a, b"), QString(),
                                             QStringLiteral("\"c\""), QStringLiteral("中")}},
    };
}

// The case numbers must follow the order of the alternatives in PreferenceValue, since the caller
// compares typeIndex with index(). For the text "i:42", index 0 has to return the string and index
// 2 has to return nothing.
std::optional<PreferenceValue> readAs(const Preferences& prefs, const QString& key,
                                      std::size_t typeIndex) {
    switch (typeIndex) {
        case 0:
            if (auto v = prefs.getString(key)) return PreferenceValue(*v);
            break;
        case 1:
            if (auto v = prefs.getBool(key)) return PreferenceValue(*v);
            break;
        case 2:
            if (auto v = prefs.getInt(key)) return PreferenceValue(*v);
            break;
        case 3:
            if (auto v = prefs.getDouble(key)) return PreferenceValue(*v);
            break;
        case 4:
            if (auto v = prefs.getStringList(key)) return PreferenceValue(*v);
            break;
    }
    // Reached when the getter found no value of its type, and also for an index without a case. A
    // new variant alternative therefore needs a case here before its values can pass.
    return std::nullopt;
}

TEST_P(PreferencesContract, EveryValueReadsBackOnlyAsItsOwnTypeAlsoAfterReopening) {
    const auto cases = valueCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(store().setValue(QStringLiteral("key%1").arg(i), cases[i].value))
            << cases[i].name;
    }
    // Both pointers are evaluated before the loop body runs, so reopening happens once, after all
    // writes. For the in-memory backend they are the same object, already reloaded in the first
    // pass.
    for (Preferences* prefs : {&store(), &backend_->reopen()}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const QString key = QStringLiteral("key%1").arg(i);
            for (std::size_t type = 0; type < std::variant_size_v<PreferenceValue>; ++type) {
                const auto read = readAs(*prefs, key, type);
                if (type == cases[i].value.index()) {
                    // Fatal on purpose: the next line dereferences the optional.
                    ASSERT_TRUE(read.has_value()) << cases[i].name;
                    EXPECT_EQ(*read, cases[i].value) << cases[i].name;
                } else {
                    EXPECT_FALSE(read.has_value()) << cases[i].name << " read as type " << type;
                }
            }
        }
    }
}

TEST_P(PreferencesContract, MissingRemovedAndInvalidKeysReadAsNothing) {
    Preferences& prefs = store();
    // Written as "b" before "a", so the key lists expected below also show that keys() returns
    // them sorted and not in order of insertion.
    ASSERT_TRUE(prefs.setString(QStringLiteral("b"), QStringLiteral("B")));
    ASSERT_TRUE(prefs.setInt(QStringLiteral("a"), 1));
    ASSERT_TRUE(prefs.setBool(QStringLiteral("gone"), true));
    ASSERT_TRUE(prefs.remove(QStringLiteral("gone")));
    // Removing a valid key that is absent counts as success, while the invalid key further down
    // makes remove return false.
    EXPECT_TRUE(prefs.remove(QStringLiteral("never-there")));

    // The empty key and the key with a slash are invalid; QSettings treats a slash as a group
    // separator. Reading them yields nothing rather than an error.
    for (const QString& key : {QStringLiteral("gone"), QStringLiteral("never-there"), QString(),
                               QStringLiteral("a/b")}) {
        EXPECT_FALSE(prefs.contains(key)) << key.toStdString();
        EXPECT_FALSE(prefs.value(key).has_value()) << key.toStdString();
        EXPECT_FALSE(prefs.getBool(key).has_value()) << key.toStdString();
    }
    EXPECT_FALSE(prefs.setString(QString(), QStringLiteral("x")));
    EXPECT_FALSE(prefs.setString(QStringLiteral("group/key"), QStringLiteral("x")));
    EXPECT_FALSE(prefs.remove(QStringLiteral("group/key")));
    EXPECT_EQ(prefs.keys(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(backend_->reopen().keys(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

// The integer 7 and the text "7" look alike, so only the stored type tells them apart. The old
// integer must be gone both in the open store and after reopening.
TEST_P(PreferencesContract, OverwritingChangesTheType) {
    Preferences& prefs = store();
    ASSERT_TRUE(prefs.setInt(QStringLiteral("k"), 7));
    ASSERT_TRUE(prefs.setString(QStringLiteral("k"), QStringLiteral("7")));
    EXPECT_FALSE(prefs.getInt(QStringLiteral("k")).has_value());
    EXPECT_EQ(backend_->reopen().getString(QStringLiteral("k")), QStringLiteral("7"));
}

// A failed write reports false, leaves the store as it was, and is not written later either.
TEST_P(PreferencesContract, FailedWritesReportFalseAndChangeNothing) {
    Preferences& prefs = store();
    // These writes also create the file that the INI backend moves aside in breakWrites.
    ASSERT_TRUE(prefs.setString(QStringLiteral("kept"), QStringLiteral("old")));
    ASSERT_TRUE(prefs.setInt(QStringLiteral("doomed"), 1));
    backend_->breakWrites();

    // Covers the three kinds of change: overwriting a value, adding a key and removing one. The
    // reads that follow run while writes are still broken, so they show the open store's own view.
    EXPECT_FALSE(prefs.setString(QStringLiteral("kept"), QStringLiteral("new")));
    EXPECT_FALSE(prefs.setBool(QStringLiteral("fresh"), true));
    EXPECT_FALSE(prefs.remove(QStringLiteral("doomed")));
    EXPECT_EQ(prefs.getString(QStringLiteral("kept")), QStringLiteral("old"));
    EXPECT_FALSE(prefs.contains(QStringLiteral("fresh")));
    EXPECT_EQ(prefs.getInt(QStringLiteral("doomed")), 1);

    backend_->repairWrites();
    // A successful write would carry along any failed change still held in memory, so the reopened
    // store is checked only after it.
    ASSERT_TRUE(prefs.setString(QStringLiteral("later"), QStringLiteral("ok")));
    Preferences& again = backend_->reopen();
    EXPECT_EQ(again.getString(QStringLiteral("kept")), QStringLiteral("old"));
    EXPECT_FALSE(again.contains(QStringLiteral("fresh")));
    EXPECT_EQ(again.getInt(QStringLiteral("doomed")), 1);
    EXPECT_EQ(again.getString(QStringLiteral("later")), QStringLiteral("ok"));
}

// The last argument turns the parameter names into test name suffixes, so they must be unique and
// contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Backends, PreferencesContract,
    ::testing::Values(BackendCase{"Ini", [] { return std::unique_ptr<Backend>(new IniBackend()); }},
                      BackendCase{"Memory",
                                  [] { return std::unique_ptr<Backend>(new MemoryBackend()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The double's controls that other tests lean on: another writer, a lying store, a failing reload.
TEST(MemoryPreferencesTest, ControlsPlayTheBackingStorage) {
    MemoryPreferences prefs;
    // Changes only the backing storage; the store's own view does not show it until reload.
    prefs.putBacking(QStringLiteral("theirs"), PreferenceValue(qint64(5)));
    EXPECT_FALSE(prefs.contains(QStringLiteral("theirs")));
    ASSERT_TRUE(prefs.reload());
    EXPECT_EQ(prefs.getInt(QStringLiteral("theirs")), 5);

    prefs.setDropWrites(true);
    // The write claims success although nothing is stored, unlike setFailWrites, which makes the
    // write return false.
    EXPECT_TRUE(prefs.setString(QStringLiteral("lost"), QStringLiteral("x")));
    EXPECT_FALSE(prefs.contains(QStringLiteral("lost")));
    prefs.setDropWrites(false);

    prefs.setFailReload(true);
    prefs.removeBacking(QStringLiteral("theirs"));
    // A failed reload keeps the previous view, so the value 5 is still readable although its
    // backing entry has been removed.
    EXPECT_FALSE(prefs.reload());
    EXPECT_EQ(prefs.getInt(QStringLiteral("theirs")), 5);
    // Only the dropped setString counts as a write; changes made through putBacking and
    // removeBacking do not.
    EXPECT_EQ(prefs.writeCount(), 1);
    // The failed reload is counted too: one success and one failure.
    EXPECT_EQ(prefs.reloadCount(), 2);
}

// ---- The INI store and its file ----

class IniPreferencesTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("prefs.ini")); }

    // Replaces the file the way another process would (new inode, other size).
    void writeFile(const QByteArray& text) {
        QSaveFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        // QSaveFile writes to a temporary file and replaces the target only on commit; without
        // this call the old file would remain.
        ASSERT_TRUE(file.commit());
    }

    QTemporaryDir dir_;
};

TEST_F(IniPreferencesTest, ReloadShowsAnotherWritersChanges) {
    IniPreferences prefs(path());
    ASSERT_TRUE(prefs.setString(QStringLiteral("mine"), QStringLiteral("1")));
    // Stored values carry a type tag before the colon: "s:" is read as a string and "i:" as an
    // integer, so "count=i:12" gives 12.
    writeFile("[General]\nmine=s:1\ntheirs=s:written elsewhere\ncount=i:12\n");
    ASSERT_TRUE(prefs.reload());
    EXPECT_EQ(prefs.getString(QStringLiteral("theirs")), QStringLiteral("written elsewhere"));
    EXPECT_EQ(prefs.getInt(QStringLiteral("count")), 12);

    ASSERT_TRUE(QFile::remove(path()));
    // A missing file is a valid empty store, not a failed reload, so the earlier keys disappear.
    ASSERT_TRUE(prefs.reload());
    EXPECT_TRUE(prefs.keys().isEmpty());
}

// What another program might have left in the file: readable as no type at all.
TEST_F(IniPreferencesTest, ValuesNotWrittenByTheStoreReadAsNothing) {
    writeFile(
        "[General]\n"
        "plain=hello\n"
        "number=42\n"
        "list=a, b\n"
        "padded_int=i:042\n"
        "spaced_int=i: 4\n"
        "yes_bool=b:yes\n"
        "word_double=d:many\n"
        "numbers_list=l:[1,2]\n"
        "broken_list=l:[\n"
        "unknown_tag=x:1\n");
    IniPreferences prefs(path());
    for (const QString& key : prefs.keys()) {
        // Unreadable entries still count as present: contains and keys report them, while value
        // returns nothing. Callers therefore cannot take contains as proof that a read will
        // succeed.
        EXPECT_TRUE(prefs.contains(key));
        EXPECT_FALSE(prefs.value(key).has_value()) << key.toStdString();
    }
    // One key per line above. It also keeps the loop from passing without a single check if
    // nothing was loaded.
    EXPECT_EQ(prefs.keys().size(), 10);
}

TEST_F(IniPreferencesTest, OversizedFileIsNotLoaded) {
    // The first file has 20 bytes and fits; the second has 10 + 8 + 64 + 1 = 83 and does not.
    constexpr qint64 kBound = 64;
    writeFile("[General]\nsmall=s:x\n");
    IniPreferences prefs(path(), kBound);
    writeFile("[General]\nsmall=s:" + QByteArray(kBound, 'y') + "\n");
    EXPECT_FALSE(prefs.reload());
    // The refused reload leaves the earlier contents in place.
    EXPECT_EQ(prefs.getString(QStringLiteral("small")), QStringLiteral("x"));
    // Writing is refused as well while the file on disk is over the bound.
    EXPECT_FALSE(prefs.setBool(QStringLiteral("other"), true));
    // An open store reports the oversized file by returning false, but the constructor has no
    // earlier contents to fall back on and throws.
    try {
        IniPreferences tooBig(path(), kBound);
        FAIL() << "opened a file over the bound";
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), "preferences_file_too_large");
    }
}

struct BreakCase {
    const char* name;
    std::function<void(const QString& dir, const QString& file)> breakIt;
    std::function<void(const QString& dir, const QString& file)> repair;
    // Set for the ways that rely on permission bits, which root ignores; as root those writes
    // would succeed and the test would fail.
    bool needsNonRoot;
};
void PrintTo(const BreakCase& way, std::ostream* out) {
    *out << way.name;
}

// Adds parameters to the plain fixture and uses its temporary directory, but not path(), because
// the test needs a directory it can break.
class IniWriteFailureTest : public IniPreferencesTest,
                            public ::testing::WithParamInterface<BreakCase> {};

TEST_P(IniWriteFailureTest, WriteFailsAndTheFileKeepsItsContents) {
    if (GetParam().needsNonRoot && ::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    // One level below the temporary directory, so this directory can be renamed or made read-only
    // while its parent stays writable.
    const QString dir = dir_.filePath(QStringLiteral("store"));
    const QString file = dir + QStringLiteral("/prefs.ini");
    ASSERT_TRUE(QDir().mkdir(dir));
    IniPreferences prefs(file);
    ASSERT_TRUE(prefs.setString(QStringLiteral("kept"), QStringLiteral("old")));

    // Up to the repair only EXPECT checks are used, so a failing check does not skip the repair.
    GetParam().breakIt(dir, file);
    EXPECT_FALSE(prefs.setString(QStringLiteral("kept"), QStringLiteral("new")));
    EXPECT_FALSE(prefs.setStringList(QStringLiteral("fresh"), {QStringLiteral("x")}));
    EXPECT_EQ(prefs.getString(QStringLiteral("kept")), QStringLiteral("old"));
    GetParam().repair(dir, file);

    // As in the contract, a later successful write would expose a failed change that had been kept
    // for a retry.
    ASSERT_TRUE(prefs.setBool(QStringLiteral("after"), true));
    IniPreferences reader(file);
    EXPECT_EQ(reader.getString(QStringLiteral("kept")), QStringLiteral("old"));
    EXPECT_FALSE(reader.contains(QStringLiteral("fresh")));
    EXPECT_EQ(reader.getBool(QStringLiteral("after")), true);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, IniWriteFailureTest,
    ::testing::Values(BreakCase{"ReadOnlyDirectory",
                                [](const QString& dir, const QString&) {
                                    // Without write permission on the directory, no file can be
                                    // created in it or renamed into it, though existing files can
                                    // still be read.
                                    QFile::setPermissions(
                                        dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                                },
                                [](const QString& dir, const QString&) {
                                    QFile::setPermissions(dir, QFileDevice::ReadOwner |
                                                                   QFileDevice::WriteOwner |
                                                                   QFileDevice::ExeOwner);
                                },
                                true},
                      BreakCase{"ReadOnlyFile",
                                [](const QString&, const QString& file) {
                                    // On Unix, replacing a file by rename depends on the
                                    // directory's permissions, not the file's, and the directory
                                    // stays writable here. The store is still expected to refuse
                                    // the write.
                                    QFile::setPermissions(file, QFileDevice::ReadOwner);
                                },
                                [](const QString&, const QString& file) {
                                    QFile::setPermissions(
                                        file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                                },
                                true},
                      BreakCase{"DirectoryReplacedByAFile",
                                [](const QString& dir, const QString&) {
                                    // With a regular file at the directory's path, every path
                                    // below it is invalid, for root as well.
                                    QDir().rename(dir, dir + QStringLiteral(".away"));
                                    QFile blocker(dir);
                                    blocker.open(QIODevice::WriteOnly);
                                },
                                [](const QString& dir, const QString&) {
                                    // The blocker has to go first, because QDir::rename does not
                                    // replace an existing file.
                                    QFile::remove(dir);
                                    QDir().rename(dir + QStringLiteral(".away"), dir);
                                },
                                false},
                      BreakCase{"FilePathTakenByADirectory",
                                [](const QString&, const QString& file) {
                                    QDir().rename(file, file + QStringLiteral(".away"));
                                    // A file cannot be renamed over a directory, so replacing the
                                    // INI file fails whatever the permissions are.
                                    QDir().mkdir(file);
                                },
                                [](const QString&, const QString& file) {
                                    QDir().rmdir(file);
                                    QDir().rename(file + QStringLiteral(".away"), file);
                                },
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenPreferencesTest, KeepsItsFileInTheApplicationSupportDirectory) {
    QTemporaryDir root;
    // Neither level exists yet, so opening the preferences has to work on a first start.
    const QString support = root.filePath(QStringLiteral("support/app"));
    AppPaths paths(support, root.filePath(QStringLiteral("cache")),
                   root.filePath(QStringLiteral("tmp")));
    auto prefs = openPreferences(paths);
    ASSERT_TRUE(prefs->setString(QStringLiteral("locale"), QStringLiteral("de")));
    // Opened while prefs is still alive, so the value must have been written by setString itself
    // and not when the store is destroyed.
    IniPreferences reader(support + QStringLiteral("/preferences.ini"));
    EXPECT_EQ(reader.getString(QStringLiteral("locale")), QStringLiteral("de"));
}

}  // namespace
}  // namespace zorv::storage
