// A change to a recording's files killed at every one of its steps: a child process (this test
// program again) makes the change and ends itself with SIGKILL at step N; then the next start runs
// here, and the recording must be listed once, whole, with its transcript, notes and summary.

#include "AudioFixture.h"
#include "FileFixture.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingRecovery.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "support/TestChild.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace SesviraKit;
using LibraryTest::readFile;
using LibraryTest::writeFile;

namespace {

const char* const changeVariable = "SESVIRA_KILL_CHANGE";
const char* const rootVariable = "SESVIRA_KILL_ROOT";
const char* const stepVariable = "SESVIRA_KILL_AT";
const char* const nameVariable = "SESVIRA_KILL_NAME";

const QString oldName = QStringLiteral("Besprechung");
// A name of 240 bytes: its own names and the trash's must fit 255 (its Markdown copy's temporary
// name as well, so it can have a transcript; a summary PDF cannot take so long a name).
const QString longName = QString(100, QChar(u'ü')) + QString(40, QLatin1Char('l'));

// The new name of a rename: short for a short name, as long for a long one.
QString renamedName(const QString& name) {
    return name == oldName ? QStringLiteral("Neu") : QString(240, QLatin1Char('N'));
}

bool hasSummaryPDF(const Recording& recording) {
    return QFileInfo(SummaryPDF::path(recording.audio())).fileName().toUtf8().size() <= 255;
}

// The folders of one round: the library, a project beside it, and one on another file system.
struct Folders {
    QString library, project, far;

    explicit Folders(const QString& root, const QString& far = {})
        : library(root + QStringLiteral("/Aufnahmen"))
        , project(root + QStringLiteral("/Kunde"))
        , far(far.isEmpty() ? root + QStringLiteral("/Laufwerk") : far) {}

    Project projectAt(const QString& folder) const { return Project(QFileInfo(folder).fileName(), folder); }
    RecordingLibrary open() const { return RecordingLibrary(library, {projectAt(project), projectAt(far)}); }
};

Transcript transcript(const QString& text) {
    return Transcript(
        QStringLiteral("Whisper"), QDateTime(QDate(2024, 5, 6), QTime(10, 0), Qt::UTC), 4,
        {TranscriptSegment(0, 2, QStringLiteral("Ich"), text),
         TranscriptSegment(2, 4, QStringLiteral("Andere"), text + QStringLiteral(" – Antwort"))});
}

std::vector<RecordingNote> notes(const QString& text) {
    return {RecordingNote(1, text)};
}

Summary summary(const QString& text) {
    return Summary{QStringLiteral("Qwen"), QDateTime(QDate(2024, 5, 6), QTime(11, 0), Qt::UTC), 3, text};
}

// A finished recording with everything a recording can have.
void makeRecording(const Folders& folders, const QString& name = oldName) {
    for (const QString& folder : {folders.library, folders.project, folders.far}) {
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    const Recording recording(folders.library + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                              QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(QDir().mkpath(recording.sidecarFolder()));
    ASSERT_TRUE(LibraryTest::writeM4A(recording.audio(), 4800));
    ASSERT_TRUE(LibraryTest::writeM4A(recording.micTrackPath(), 4800));
    ASSERT_TRUE(LibraryTest::writeM4A(recording.systemTrackPath(), 4800));
    const Recording listed = folders.open().allRecordings().at(0);
    listed.saveMeta(RecordingMeta(listed.created(), QStringLiteral("Zoom")));
    listed.saveNotes(notes(QStringLiteral("Notiz eins")));
    listed.saveSummary(summary(QStringLiteral("Zusammenfassung eins")));
    listed.saveTranscript(transcript(QStringLiteral("Text eins")));
    listed.exportTranscript(ExportFormat(ExportFormat::txt));
    if (hasSummaryPDF(listed)) {
        writeFile(SummaryPDF::path(listed.audio()), "%PDF Zusammenfassung");
    }
}

QString homeTrash() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The Markdown copy without its date line, which follows the audio file's creation time.
QString withoutDate(const QString& markdown) {
    QStringList lines = markdown.split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("- Aufnahme: ")); });
    return lines.join(QLatin1Char('\n'));
}

// Listed once, whole: transcript, notes, summary (each the old or the new one), both tracks, a
// Markdown copy that matches them, its exports, and nothing else in any folder.
void expectWhole(const Folders& folders, const Recording& recording, const QStringList& texts) {
    SCOPED_TRACE(recording.audio().toStdString());
    const auto stored = recording.loadTranscript();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->segments.size(), 2u);
    const QString text = stored->segments[0].text;
    EXPECT_TRUE(texts.contains(text)) << text.toStdString();
    const auto storedNotes = recording.loadNotes();
    ASSERT_EQ(storedNotes.size(), 1u);
    EXPECT_TRUE(storedNotes[0].text.startsWith(QStringLiteral("Notiz ")));
    const auto storedSummary = recording.loadSummary();
    ASSERT_TRUE(storedSummary.has_value());
    EXPECT_TRUE(storedSummary->text.startsWith(QStringLiteral("Zusammenfassung ")));
    EXPECT_GT(QFileInfo(recording.micTrackPath()).size(), 0);
    EXPECT_GT(QFileInfo(recording.systemTrackPath()).size(), 0);
    EXPECT_EQ(withoutDate(QString::fromUtf8(readFile(recording.markdownPath()))),
              withoutDate(recording.markdown(*stored)));
    // An export is the user's copy of its day: a later save does not rewrite it.
    const QByteArray exported = readFile(ExportFormat(ExportFormat::txt).path(recording.audio()));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const QString& t) { return exported.contains(t.toUtf8()); }));
    if (hasSummaryPDF(recording)) {
        EXPECT_EQ(readFile(SummaryPDF::path(recording.audio())), QByteArray("%PDF Zusammenfassung"));
    }

    const QString name = recording.name();
    for (const QString& folder : {folders.library, folders.project, folders.far}) {
        const bool home =
            QFileInfo(folder).canonicalFilePath() == QFileInfo(recording.folder()).canonicalFilePath();
        QStringList expected{QStringLiteral(".sesvira")};
        if (home) {
            expected += QStringList{name + QStringLiteral(".m4a"), name + QStringLiteral(".md"),
                                    name + QStringLiteral(".txt")};
            if (hasSummaryPDF(recording)) {
                expected.append(name + QStringLiteral(" – Zusammenfassung.pdf"));
            }
        }
        QStringList found = entries(folder);
        if (!home) {
            found.removeAll(QStringLiteral(".sesvira"));
            found.append(QStringLiteral(".sesvira"));
        }
        QStringList sorted = expected;
        sorted.sort();
        found.sort();
        EXPECT_EQ(found, sorted) << folder.toStdString();
        EXPECT_EQ(entries(folder + QStringLiteral("/.sesvira")), home ? QStringList{name} : QStringList{})
            << folder.toStdString();
    }
}

// Runs the child up to step `at`; true when it was killed there, false when it finished first.
bool runChild(const QString& change, const QString& name, const QString& root, const QString& far, int at) {
    QProcess child;
    // The trash lies in this process's data folder.
    SesviraTest::startTestChild(child, QStringLiteral("KillAtEveryStep.DISABLED_Child"),
                                {{QString::fromLatin1(changeVariable), change},
                                 {QString::fromLatin1(rootVariable), root + QLatin1Char('|') + far},
                                 {QString::fromLatin1(stepVariable), QString::number(at)},
                                 {QString::fromLatin1(nameVariable), name},
                                 {QStringLiteral("SESVIRA_TEST_INHERIT_XDG"), QStringLiteral("1")}});
    EXPECT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitStatus() == QProcess::CrashExit) {
        return true;
    }
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    return false;
}

// The next start: what the application model's start and its recovery task run.
void nextStart(const Folders& folders) {
    const RecordingLibrary library = folders.open();
    library.finishInterruptedChanges();
    RecordingRecovery::run({}, library);
}

// Kills the change at each of its steps in turn, until it runs to its end.
void killAtEveryStep(const QString& change, const QString& name,
                     const std::function<void(const Folders&, bool)>& check, bool across = false) {
    SCOPED_TRACE(name.toStdString());
    QTemporaryDir dir;
    std::unique_ptr<LibraryTest::Mount> mount;
    QString far;
    if (across) {
        far = dir.filePath(QStringLiteral("Laufwerk"));
        mount = LibraryTest::Mount::tmpfs(far, QStringLiteral("32m"));
        if (!mount) {
            GTEST_SKIP() << LibraryTest::Mount::unavailable;
        }
    }
    int steps = 0;
    for (int at = 1; at < 200; ++at) {
        SCOPED_TRACE(at);
        const QString root = dir.filePath(QString::number(at));
        const Folders folders(root, across ? far + QLatin1Char('/') + QString::number(at) : QString());
        QDir(homeTrash()).removeRecursively();
        makeRecording(folders, name);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const bool killed = runChild(change, name, root, folders.far, at);
        nextStart(folders);
        check(folders, killed);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        if (!killed) {
            steps = at - 1;
            break;
        }
    }
    EXPECT_GT(steps, 3) << "the change ran to its end after this many steps";
    std::printf("%s (%d bytes): killed at each of %d steps\n", qPrintable(change), int(name.toUtf8().size()),
                steps);
}

void expectRelocated(const Folders& folders, const QStringList& names, const QStringList& places) {
    const auto listed = folders.open().allRecordings();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(names.contains(listed[0].name())) << listed[0].audio().toStdString();
    EXPECT_TRUE(places.contains(listed[0].folder())) << listed[0].audio().toStdString();
    expectWhole(folders, listed[0], {QStringLiteral("Text eins")});
    EXPECT_TRUE(folders.open().unfinishedRecordings().empty());
}

} // namespace

// Run only as the child of the tests below.
TEST(KillAtEveryStep, DISABLED_Child) {
    const QStringList root = qEnvironmentVariable(rootVariable).split(QLatin1Char('|'));
    if (root.size() != 2) {
        GTEST_SKIP() << "only run as the child of the KillAtEveryStep tests";
    }
    const Folders folders(root[0], root[1]);
    const QString change = qEnvironmentVariable(changeVariable);
    const int at = qEnvironmentVariableIntValue(stepVariable);
    int count = 0;
    FileSystem::setStepObserver([&](const QString&) {
        if (++count == at) {
            ::raise(SIGKILL);
        }
    });
    const RecordingLibrary library = folders.open();
    const Recording recording = library.allRecordings().at(0);
    if (change == QLatin1String("rename")) {
        EXPECT_TRUE(library.rename(recording, renamedName(qEnvironmentVariable(nameVariable))).has_value());
    } else if (change == QLatin1String("move")) {
        EXPECT_TRUE(library.move(recording, folders.projectAt(folders.project)).has_value());
    } else if (change == QLatin1String("across")) {
        EXPECT_TRUE(library.move(recording, folders.projectAt(folders.far)).has_value());
    } else if (change == QLatin1String("trash")) {
        EXPECT_FALSE(library.trash(recording).has_value());
    } else if (change == QLatin1String("saves")) {
        recording.saveTranscript(transcript(QStringLiteral("Text zwei")));
        recording.saveNotes(notes(QStringLiteral("Notiz zwei")));
        recording.saveSummary(summary(QStringLiteral("Zusammenfassung zwei")));
    } else {
        ADD_FAILURE() << "unknown change";
    }
    FileSystem::setStepObserver({});
}

TEST(KillAtEveryStep, Rename) {
    for (const QString& name : {oldName, longName}) {
        killAtEveryStep(QStringLiteral("rename"), name, [&](const Folders& folders, bool) {
            expectRelocated(folders, {name, renamedName(name)}, {folders.library});
        });
    }
}

TEST(KillAtEveryStep, MoveIntoAProject) {
    for (const QString& name : {oldName, longName}) {
        killAtEveryStep(QStringLiteral("move"), name, [&](const Folders& folders, bool) {
            expectRelocated(folders, {name}, {folders.library, folders.project});
        });
    }
}

TEST(KillAtEveryStep, MoveOntoAnotherFileSystem) {
    for (const QString& name : {oldName, longName}) {
        killAtEveryStep(
            QStringLiteral("across"), name,
            [&](const Folders& folders, bool) {
                expectRelocated(folders, {name}, {folders.library, folders.far});
            },
            true);
    }
}

// Either the whole recording is in place or all of it is in the trash, each item there with the
// record of where it came from; no record lacks its item.
TEST(KillAtEveryStep, Trash) {
    for (const QString& name : {oldName, longName}) {
        killAtEveryStep(QStringLiteral("trash"), name, [&](const Folders& folders, bool) {
            const auto listed = folders.open().allRecordings();
            const QString files = homeTrash() + QStringLiteral("/files");
            const QString info = homeTrash() + QStringLiteral("/info");
            QStringList records;
            for (const QString& entry : entries(info)) {
                EXPECT_TRUE(entry.endsWith(QStringLiteral(".trashinfo"))) << entry.toStdString();
                records.append(entry.chopped(int(qstrlen(".trashinfo"))));
            }
            QStringList items = entries(files);
            records.sort();
            items.sort();
            EXPECT_EQ(records.join(QStringLiteral(", ")), items.join(QStringLiteral(", ")))
                << "an item and its record go together";
            EXPECT_TRUE(folders.open().unfinishedRecordings().empty());
            if (listed.size() == 1) {
                expectWhole(folders, listed[0], {QStringLiteral("Text eins")});
                EXPECT_TRUE(entries(files).isEmpty());
                return;
            }
            ASSERT_TRUE(listed.empty());
            EXPECT_EQ(entries(folders.library), QStringList{".sesvira"});
            EXPECT_TRUE(entries(folders.library + QStringLiteral("/.sesvira")).isEmpty());
            const Recording gone(folders.library + QLatin1Char('/') + name + QStringLiteral(".m4a"), {});
            QStringList originals = QStringList{gone.audio(), gone.sidecarFolder(), gone.markdownPath(),
                                                ExportFormat(ExportFormat::txt).path(gone.audio())};
            if (hasSummaryPDF(gone)) {
                originals.append(SummaryPDF::path(gone.audio()));
            }
            QString sidecarSlot;
            EXPECT_EQ(entries(files).size(), originals.size());
            for (const QString& record : records) {
                const QByteArray content =
                    readFile(info + QLatin1Char('/') + record + QStringLiteral(".trashinfo"));
                EXPECT_TRUE(content.startsWith("[Trash Info]\nPath=")) << content.toStdString();
                const QByteArray path = content.split('\n').value(1).mid(5);
                const QString original = QFile::decodeName(QByteArray::fromPercentEncoding(path));
                EXPECT_TRUE(originals.removeOne(original)) << path.toStdString();
                if (original == gone.sidecarFolder()) {
                    sidecarSlot = files + QLatin1Char('/') + record;
                }
            }
            EXPECT_FALSE(readFile(sidecarSlot + QStringLiteral("/transcript.json")).isEmpty());
        });
    }
}

// Transcript, notes and summary saved one after another: whichever of them is new, the Markdown copy
// matches them after the next start.
TEST(KillAtEveryStep, SavesOfTranscriptNotesAndSummary) {
    killAtEveryStep(QStringLiteral("saves"), oldName, [](const Folders& folders, bool killed) {
        const auto listed = folders.open().allRecordings();
        ASSERT_EQ(listed.size(), 1u);
        expectWhole(folders, listed[0], {QStringLiteral("Text eins"), QStringLiteral("Text zwei")});
        if (!killed) {
            EXPECT_EQ(listed[0].loadSummary()->text, QStringLiteral("Zusammenfassung zwei"));
        }
    });
}

// The leftovers of interrupted saves of a recording's files go at the next start: in the sidecar
// folder every "<file>.XXXXXX" of its JSON files, beside the audio file only what a save of the
// Markdown copy can leave (empty, or beginning with its heading). A Markdown copy older than the
// transcript is written again.
TEST(SaveLeftovers, AreRemovedAtTheNextStartAndAStaleMarkdownCopyIsRewritten) {
    QTemporaryDir dir;
    const Folders folders(dir.path());
    makeRecording(folders);
    const Recording recording = folders.open().allRecordings().at(0);
    const QString side = recording.sidecarFolder();
    const QString beside = recording.folder();
    struct Case {
        QString path;
        QByteArray content;
        bool removed;
    };
    const Case cases[] = {
        {side + QStringLiteral("/transcript.json.Ab12Cd"), "{\"engine\": ", true},
        {side + QStringLiteral("/notes.json.x9Y8z7"), "", true},
        {side + QStringLiteral("/meta.json.QwErTy"), "[", true},
        {beside + QStringLiteral("/Besprechung.md.Qw3rT5"), "# Besprechung\n\n- Aufn", true},
        {beside + QStringLiteral("/Besprechung.md.Zz9Zz9"), "", true},
        {beside + QStringLiteral("/Besprechung.md.backup"), "meine eigenen Notizen", false},
        {beside + QStringLiteral("/Besprechung.md.toolong"), "# Besprechung\n", false},
        {beside + QStringLiteral("/Anderes.md.Ab12Cd"), "# Anderes\n", false},
        {beside + QStringLiteral("/Besprechung.txt.Ab12Cd"), "", false},
    };
    for (const Case& c : cases) {
        writeFile(c.path, c.content);
        QFile file(c.path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite)); // left by an earlier run
        ASSERT_TRUE(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    }
    // The Markdown copy is older than the transcript, as a kill between the two writes leaves it.
    recording.writeTranscript(transcript(QStringLiteral("Text drei")), recording.transcriptPath());
    QFile markdown(recording.markdownPath());
    ASSERT_TRUE(markdown.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        markdown.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    markdown.close();

    nextStart(folders);
    for (const Case& c : cases) {
        EXPECT_EQ(QFileInfo::exists(c.path), !c.removed) << c.path.toStdString();
    }
    EXPECT_TRUE(readFile(recording.markdownPath()).contains("Text drei"));
}

// Whether a save of this run is under way is known from this process's own saves, not from file
// times: a transcript an earlier run saved in the very tick of this start (here: stamped later
// than the start, as a clock the file system disagrees with leaves it) still gets its Markdown copy.
TEST(SaveLeftovers, AStaleMarkdownCopyIsRewrittenWhateverTheFileTimesSay) {
    QTemporaryDir dir;
    const Folders folders(dir.path());
    makeRecording(folders);
    const Recording recording = folders.open().allRecordings().at(0);
    recording.writeTranscript(transcript(QStringLiteral("Text vier")), recording.transcriptPath());
    for (const auto& [file, offset] :
         {std::pair{recording.transcriptPath(), 3600}, {recording.markdownPath(), -60}}) {
        QFile stamped(file);
        ASSERT_TRUE(stamped.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stamped.setFileTime(QDateTime::currentDateTime().addSecs(offset),
                                        QFileDevice::FileModificationTime));
    }
    nextStart(folders);
    EXPECT_TRUE(readFile(recording.markdownPath()).contains("Text vier"));
}
