// Intent records lie in the user's folders, where a synced or shared folder or an unpacked archive
// can put anything. A planted or damaged record must never make the next start delete, move or
// trash anything of the user's, nor hang it.

#include "FileFixture.h"

#include "SesviraKit/core/FileSystem.h"

#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "support/ThreadCpuTime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace SesviraKit;
using LibraryTest::Mount;
using LibraryTest::tree;
using LibraryTest::writeFile;

namespace {

QString homeTrash() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonArray strings(const QStringList& list) {
    QJsonArray array;
    for (const QString& item : list) {
        array.append(item);
    }
    return array;
}

const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");

class PlantedRecord : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        library = dir.filePath(QStringLiteral("Aufnahmen"));
        project = dir.filePath(QStringLiteral("Kunde"));
        QDir(homeTrash()).removeRecursively();
        // The user's own things: a folder, two recordings with everything, a project folder, and a
        // file trashed earlier.
        writeFile(library + QStringLiteral("/Privat/Steuer.txt"), "geheim");
        writeFile(library + QStringLiteral("/Privat/Fotos/a.jpg"), "jpg");
        for (const QString& name : {QStringLiteral("A"), QStringLiteral("B")}) {
            const Recording recording = at(name);
            writeFile(recording.audio(), "audio " + name.toUtf8());
            writeFile(recording.sidecarFile(QStringLiteral("ich.m4a")), "ich " + name.toUtf8());
            writeFile(recording.sidecarFile(QStringLiteral("transcript.json")), "{}");
            writeFile(recording.markdownPath(), "# " + name.toUtf8());
            writeFile(ExportFormat(ExportFormat::txt).path(recording.audio()), "txt " + name.toUtf8());
        }
        writeFile(project + QStringLiteral("/Vertrag.pdf"), "vertrag");
        ASSERT_TRUE(QDir().mkpath(project + QStringLiteral("/.sesvira")));
        writeFile(earlier(), "früher gelöscht");
        writeFile(homeTrash() + QStringLiteral("/info/Früher.txt.trashinfo"),
                  "[Trash Info]\nPath=/home/nutzer/Fr%C3%BCher.txt\nDeletionDate=2024-01-01T10:00:00\n");
    }

    Recording at(const QString& name) const {
        return Recording(library + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                         QDateTime::currentDateTimeUtc());
    }
    QString earlier() const { return homeTrash() + QStringLiteral("/files/Früher.txt"); }
    RecordingLibrary open() const {
        QList<Project> projects{Project(QStringLiteral("Kunde"), project)};
        if (far) {
            projects.append(Project(QStringLiteral("Laufwerk"), farFolder()));
        }
        return RecordingLibrary(library, projects);
    }
    // A project folder on a file system of its own, with the recording C in it; false when none
    // can be mounted here.
    bool mountFar() {
        far = Mount::tmpfs(farFolder(), QStringLiteral("8m"));
        if (!far) {
            return false;
        }
        const Recording c(farFolder() + QStringLiteral("/C.m4a"), QDateTime::currentDateTimeUtc());
        writeFile(c.audio(), "audio C");
        writeFile(c.sidecarFile(QStringLiteral("ich.m4a")), "ich C");
        writeFile(c.markdownPath(), "# C");
        return true;
    }
    QString farFolder() const { return dir.filePath(QStringLiteral("Laufwerk")); }
    QString records() const { return library + QStringLiteral("/.sesvira"); }
    // The name the program gives the record of a change to `name`, and the one earlier versions gave.
    QString recordOf(const QString& name) const {
        return records() + QStringLiteral("/.") +
               QString::fromLatin1(
                   QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(32)) +
               QStringLiteral(".intent");
    }
    QString earlierRecordOf(const QString& name) const {
        return records() + QStringLiteral("/.") + name + QStringLiteral(".intent");
    }
    // Identities an attacker who cannot see this machine's inodes would have to guess.
    QStringList guessed() const {
        struct stat info {};
        ::stat(QFile::encodeName(library).constData(), &info);
        QStringList list;
        for (int k = 0; k < 6; ++k) {
            list.append(QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(k + 2));
        }
        return list;
    }
    // The real identities of a recording's items, as only a process on this machine could know them,
    // as the record writes them: "<device>:<inode>", empty for an item that is not there.
    static QStringList identities(const Recording& recording) {
        QStringList list;
        for (const QString& item :
             QStringList{recording.audio(), recording.sidecarFolder()} + recording.exportFiles()) {
            struct stat info {};
            list.append(::lstat(QFile::encodeName(item).constData(), &info) == 0
                            ? QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino))
                            : QString());
        }
        return list;
    }

    // Everything the user has, the trash included.
    QMap<QString, QByteArray> everything() const {
        QMap<QString, QByteArray> all;
        for (const QString& folder : {library, project, homeTrash(), far ? farFolder() : QString()}) {
            if (folder.isEmpty()) {
                continue;
            }
            const auto part = tree(folder);
            for (auto it = part.begin(); it != part.end(); ++it) {
                all.insert(QFileInfo(folder).fileName() + QLatin1Char('/') + it.key(), it.value());
            }
        }
        return all;
    }

    // Sets the folders up afresh, plants a case and runs the start: every file of the user's is
    // where it was, unchanged; only the records may be gone.
    void expectNothingChanged(const char* what, const std::function<void()>& plant, bool needsFar);

    QTemporaryDir dir;
    QString library;
    QString project;
    std::unique_ptr<Mount> far;
};

// Runs the start on another thread; a start that hangs on a pipe is let go by writing line breaks
// into it until its read is satisfied.
void startWithin(const std::function<void()>& start, const QStringList& pipes) {
    auto running = std::async(std::launch::async, start);
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the start hangs";
        const QByteArray breaks(4096, '\n');
        while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            for (const QString& pipe : pipes) {
                const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) {
                    for (int i = 0; i < 64 && ::write(writer, breaks.constData(), size_t(breaks.size())) > 0;
                         ++i) {
                    }
                    ::close(writer);
                }
            }
        }
    }
    running.get();
}

void PlantedRecord::expectNothingChanged(const char* what, const std::function<void()>& plant,
                                         bool needsFar) {
    SCOPED_TRACE(what);
    SetUp();
    if (needsFar && !mountFar()) {
        std::printf("skipped (%s): %s\n", what, Mount::unavailable);
        return;
    }
    const auto withoutRecords = [&] {
        auto all = everything();
        for (const QString& key : all.keys()) {
            if (key.contains(QStringLiteral(".sesvira/.")) && key.endsWith(QStringLiteral(".intent"))) {
                all.remove(key);
            }
        }
        return all;
    };
    plant();
    const auto before = withoutRecords();
    startWithin([&] { open().finishInterruptedChanges(); }, {});
    EXPECT_EQ(withoutRecords(), before);
    far.reset();
    QDir(library).removeRecursively();
    QDir(project).removeRecursively();
}

} // namespace

// Each planted record names the user's things as its targets or sources, in the record format of
// this version and of the earlier one. After the start every file is where it was, unchanged: only
// the planted record itself may be gone.
TEST_F(PlantedRecord, NothingOfTheUsersIsDeletedMovedOrTrashed) {
    const Recording a = at(QStringLiteral("A"));
    const Recording b = at(QStringLiteral("B"));
    const QJsonArray allPresent{true, true, true, true, true, true};
    const auto relocation = [&](const QString& to, bool across) {
        return QJsonObject{
            {"change", "relocate"}, {"from", a.audio()}, {"to", to},     {"present", allPresent},
            {"across", across},     {"id", token},       {"version", 2}, {"items", strings(identities(a))}};
    };
    const auto earlierRelocation = [&](const QString& to, bool across) {
        QJsonObject plan = relocation(to, across);
        plan.remove("version");
        plan.remove("items");
        return plan;
    };
    const auto trashOf = [&](const Recording& recording) {
        return QJsonObject{{"change", "trash"},
                           {"audio", recording.audio()},
                           {"version", 2},
                           {"items", strings(identities(recording))}};
    };

    // Records of C, which lies on another file system, lie there.
    const Recording c(farFolder() + QStringLiteral("/C.m4a"), QDateTime::currentDateTimeUtc());
    const auto farRecord = [&] {
        return farFolder() + QStringLiteral("/.sesvira/.") +
               QString::fromLatin1(
                   QCryptographicHash::hash("C", QCryptographicHash::Sha256).toHex().left(32)) +
               QStringLiteral(".intent");
    };
    const auto acrossFromC = [&](const QString& to) {
        QJsonObject plan = relocation(to, true);
        plan["from"] = c.audio();
        plan["items"] = strings(identities(c));
        return plan;
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needsFar = false;
    };
    const Case cases[] = {
        {"earlier format: an interrupted copy onto the user's folder",
         [&] { writeFile(earlierRecordOf("A"), line(earlierRelocation(library + "/Privat", true))); }},
        {"earlier format: an interrupted copy onto the sidecar root",
         [&] { writeFile(earlierRecordOf("A"), line(earlierRelocation(library + "/.sesvira", true))); }},
        {"earlier format: an interrupted copy onto another recording",
         [&] { writeFile(earlierRecordOf("A"), line(earlierRelocation(b.audio(), true))); }},
        {"earlier format: placed without any copy",
         [&] {
             writeFile(earlierRecordOf("A"), line(earlierRelocation(project + "/A.m4a", true)) +
                                                 line(QJsonObject{{"placed", true}}));
         }},
        {"earlier format: a same-drive move of the user's folder",
         [&] {
             QJsonObject plan = earlierRelocation(library + "/Y.m4a", false);
             plan["from"] = library + "/Privat";
             writeFile(earlierRecordOf("Privat"), line(plan));
         }},
        {"earlier format: a trash of a recording",
         [&] {
             writeFile(earlierRecordOf("A"), line(QJsonObject{{"change", "trash"}, {"audio", a.audio()}}));
         }},
        {"an interrupted copy onto the user's folder",
         [&] { writeFile(recordOf("A"), line(relocation(library + "/Privat", true))); }},
        {"an interrupted copy onto the sidecar root, copies on record",
         [&] {
             writeFile(recordOf("A"), line(relocation(library + "/.sesvira", true)) +
                                          line(QJsonObject{{"copies", strings(guessed())}}));
         }},
        {"placed onto another recording, copies guessed",
         [&] {
             writeFile(recordOf("A"), line(relocation(b.audio(), true)) +
                                          line(QJsonObject{{"copies", strings(guessed())}}) +
                                          line(QJsonObject{{"placed", true}}));
         }},
        {"placed without any copy",
         [&] {
             writeFile(recordOf("A"),
                       line(relocation(project + "/A.m4a", true)) + line(QJsonObject{{"placed", true}}));
         }},
        {"a same-drive move onto the user's folder",
         [&] { writeFile(recordOf("A"), line(relocation(library + "/Privat", false))); }},
        {"a same-drive move of the user's folder, identities guessed",
         [&] {
             QJsonObject plan = relocation(library + "/Y.m4a", false);
             plan["from"] = library + "/Privat";
             plan["items"] = strings(guessed());
             writeFile(recordOf("Privat"), line(plan));
         }},
        {"a same-drive move said to cross drives",
         [&] {
             writeFile(recordOf("A"), line(relocation(project + "/A.m4a", true)) +
                                          line(QJsonObject{{"copies", strings(identities(a))}}) +
                                          line(QJsonObject{{"placed", true}}));
         }},
        {"a move onto another drive said to stay on it",
         [&] { writeFile(recordOf("A"), line(relocation(farFolder() + "/A.m4a", false))); }, true},
        {"from another drive: an interrupted copy onto the user's folder",
         [&] { writeFile(farRecord(), line(acrossFromC(library + "/Privat"))); }, true},
        {"from another drive: copies guessed, onto the sidecar root",
         [&] {
             writeFile(farRecord(), line(acrossFromC(library + "/.sesvira")) +
                                        line(QJsonObject{{"copies", strings(guessed())}}));
         },
         true},
        {"from another drive: placed onto another recording, copies guessed",
         [&] {
             writeFile(farRecord(), line(acrossFromC(b.audio())) +
                                        line(QJsonObject{{"copies", strings(guessed())}}) +
                                        line(QJsonObject{{"placed", true}}));
         },
         true},
        {"from another drive: placed without any copy",
         [&] {
             writeFile(farRecord(),
                       line(acrossFromC(library + "/C.m4a")) + line(QJsonObject{{"placed", true}}));
         },
         true},
        {"a trash that had not begun", [&] { writeFile(recordOf("A"), line(trashOf(a))); }},
        {"a trash naming a slot that holds an earlier trashed file",
         [&] {
             writeFile(recordOf("A"), line(trashOf(a)) + line(QJsonObject{{"item", 2}, {"slot", earlier()}}));
         }},
        {"a trash naming a slot for an item the recording lacks",
         [&] {
             writeFile(recordOf("A"), line(trashOf(a)) + line(QJsonObject{{"item", 5}, {"slot", earlier()}}));
         }},
        {"a trash naming a slot outside the trash",
         [&] {
             writeFile(recordOf("A"),
                       line(trashOf(a)) +
                           line(QJsonObject{{"item", 2}, {"slot", library + "/Privat/Steuer.txt"}}));
         }},
        {"a record too large to be one, a dangerous plan first",
         [&] {
             writeFile(earlierRecordOf("A"), line(earlierRelocation(library + "/Privat", true)));
             QFile record(earlierRecordOf("A"));
             ASSERT_TRUE(record.open(QIODevice::ReadWrite));
             ASSERT_TRUE(record.resize(200 << 20)); // sparse: 200 MB that take no disk
         }},
        {"a record that is a link to a dangerous plan elsewhere",
         [&] {
             writeFile(dir.filePath("elsewhere.intent"), line(earlierRelocation(library + "/Privat", true)));
             ASSERT_TRUE(QDir().mkpath(records()));
             ASSERT_TRUE(QFile::link(dir.filePath("elsewhere.intent"), earlierRecordOf("A")));
         }},
        {"a record that is not valid JSON",
         [&] { writeFile(recordOf("A"), "{\"change\": \"relocate\", \"fr"); }},
    };
    for (const Case& row : cases) {
        expectNothingChanged(row.what, row.plant, row.needsFar);
    }
}

// A pipe named like a record (or like one being made) would block the start's read for ever, on the
// main thread before any window; it is passed over without being opened, and so are devices.
TEST_F(PlantedRecord, PipesAndDevicesAreNotOpened) {
    ASSERT_TRUE(QDir().mkpath(records()));
    const QStringList pipes{records() + QStringLiteral("/.x.intent"),
                            recordOf(QStringLiteral("A")) + QLatin1Char('.') + token};
    for (const QString& pipe : pipes) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    }
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), records() + QStringLiteral("/.link.intent")));
    // A device node needs root, as the tests have.
    ::mknod(QFile::encodeName(records() + QStringLiteral("/.null.intent")).constData(), S_IFCHR | 0600,
            makedev(1, 3));
    const auto before = everything();
    startWithin([&] { open().finishInterruptedChanges(); }, pipes);
    EXPECT_EQ(everything(), before);
}

// Garbage records are cleared without a flush of the folder for each, so ten thousand of them take
// the start well under a second or two rather than many.
TEST_F(PlantedRecord, TenThousandGarbageRecordsAreClearedQuickly) {
    ASSERT_TRUE(QDir().mkpath(records()));
    const auto before = everything();
    for (int i = 0; i < 10000; ++i) {
        writeFile(records() + QStringLiteral("/.müll%1.intent").arg(i), "{\"change\": \"unbekannt\"}\n");
    }
    // Each disk change is a step: one record at a time would be ten thousand of them, each with a
    // flush of the folder.
    int steps = 0;
    FileSystem::setStepObserver([&](const QString&) { ++steps; });
    const SesviraTest::ThreadCpuTime cpu;
    open().finishInterruptedChanges();
    FileSystem::setStepObserver({});
    EXPECT_LT(steps, 10);
    // Against work that grows with the square of the records: the thread's own processor time
    // (its removals included), which neither a busy machine nor a slow disk stretches.
    EXPECT_LT(cpu.elapsedMs(), 5000);
    EXPECT_EQ(everything(), before);
}

// With many spent records, the caller's thread only reads them; they are cleared where the caller
// says (the program's recovery task), with nothing lost meanwhile.
TEST_F(PlantedRecord, ManySpentRecordsAreLeftToTheCaller) {
    ASSERT_TRUE(QDir().mkpath(records()));
    const auto before = everything();
    for (int i = 0; i < 1000; ++i) {
        writeFile(records() + QStringLiteral("/.müll%1.intent").arg(i), "kein JSON");
    }
    QStringList leftovers;
    open().finishInterruptedChanges(&leftovers);
    EXPECT_EQ(leftovers.size(), 1000);
    EXPECT_EQ(QDir(records()).entryList(QDir::Files | QDir::Hidden).size(), 1000);
    RecordingLibrary::clearRecords(leftovers);
    EXPECT_EQ(everything(), before);

    // A few are cleared at once.
    writeFile(records() + QStringLiteral("/.eins.intent"), "kein JSON");
    open().finishInterruptedChanges(&leftovers);
    EXPECT_EQ(everything(), before);
}

// A record that names the true identities of the user's things, as a process on this machine could
// write it: a copy is taken back only where the change's own copy list names it, a source removed
// only for a copy that list names, and an item counts as moved on one drive only where its old name
// is free. Anything else changes nothing.
TEST_F(PlantedRecord, TrueIdentitiesOfOtherItemsChangeNothing) {
    const Recording a = at(QStringLiteral("A"));
    const Recording d = at(QStringLiteral("D"));
    const Recording c(farFolder() + QStringLiteral("/C.m4a"), QDateTime::currentDateTimeUtc());
    const auto relocation = [&](const Recording& to, bool across, const QStringList& items) {
        return QJsonObject{{"change", "relocate"},   {"from", a.audio()}, {"to", to.audio()},
                           {"across", across},       {"id", token},       {"version", 2},
                           {"items", strings(items)}};
    };
    // C with the shape of A: the same names, each of the same size.
    const auto shapeCLikeA = [&] {
        writeFile(c.sidecarFile(QStringLiteral("transcript.json")), "{}");
        writeFile(ExportFormat(ExportFormat::txt).path(c.audio()), "txt C");
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool needsFar;
    };
    const Case cases[] = {
        {"an interrupted copy whose copies are C's items",
         [&] {
             writeFile(recordOf("A"), line(relocation(c, true, identities(a))) +
                                          line(QJsonObject{{"copies", strings(identities(c))}}));
         },
         true},
        {"placed, the copies C's items in A's shape",
         [&] {
             shapeCLikeA();
             writeFile(recordOf("A"), line(relocation(c, true, identities(a))) +
                                          line(QJsonObject{{"copies", strings(identities(c))}}) +
                                          line(QJsonObject{{"placed", true}}));
         },
         true},
        {"one drive: D's audio file named as A's, A's other items left",
         [&] {
             writeFile(d.audio(), "audio D");
             QStringList items = identities(a);
             items[0] = identities(d)[0];
             writeFile(recordOf("A"), line(relocation(d, false, items)));
         },
         false},
        {"one drive: the user's D.txt named as A's export, moved out of order",
         [&] {
             writeFile(ExportFormat(ExportFormat::txt).path(d.audio()), "txt D");
             QStringList items = identities(a);
             items[4] = identities(d)[4];
             writeFile(recordOf("A"), line(relocation(d, false, items)));
         },
         false},
    };
    for (const Case& row : cases) {
        expectNothingChanged(row.what, row.plant, row.needsFar);
    }
}
