/*
 * Runs the one-time import of settings and data from a Flatpak installation against made-up
 * folders and inspects what arrives. The fixture sets a home folder, the Flatpak data folder
 * derived from it and a target folder, but creates none of them; each test writes just the files
 * it needs. runImport() then does the import, and the tests compare the target, the settings and
 * the log. Existing data in the target matters as much as the source, because several rules depend
 * on which side has a file or has the newer one.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "support/LogCatcher.h"

#include <QFile>
#include <QFileInfo>

#include <sys/time.h>

namespace FlatpakImport = Sesvira::FlatpakImport;

namespace {

// Creates missing parent folders as well. The assertions need a function without a return value
// and leave only this helper, so the calling test goes on after a failure here.
void write(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// Gives empty bytes for a file that is missing or can't be opened, so an empty result alone
// doesn't tell a missing file from an empty one.
QByteArray read(const QString& file) {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Call it after the file's last write, as writing would set the time anew. The file is opened
// without truncating, so its contents stay.
void setModified(const QString& file, const QDateTime& when) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

class FlatpakImportTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        home = path(QStringLiteral("home"));
        data = FlatpakImport::sourceData(home);
        target = path(QStringLiteral("support"));
    }
    // The settings are passed in and written out with sync() before the tests look at them.
    void runImport() {
        QSettings settings = appSettings();
        FlatpakImport::run(settings, home, target);
        settings.sync();
    }
    QString home;
    QString data;
    QString target;
};

} // namespace

// With no source present the import still counts as done. It must not create the target folder or
// write to the log.
TEST_F(FlatpakImportTest, NothingToImportSetsTheFlagSilently) {
    LogCatcher log;
    runImport();
    EXPECT_TRUE(appSettings().value(QLatin1String(FlatpakImport::doneKey)).toBool());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(FlatpakImportTest, DoneFlagStopsEverything) {
    // There is something to import here, so only the flag can be what holds it back.
    write(data + QStringLiteral("/voices.json"), "[]");
    appSettings().setValue(QLatin1String(FlatpakImport::doneKey), true);
    runImport();
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/voices.json")));
}

TEST_F(FlatpakImportTest, SettingsAndDataAreTakenOver) {
    {
        // The inner block matters: the settings object writes its values to the file at the latest
        // when it is destroyed, and that has to happen before the import reads them.
        QSettings source(FlatpakImport::sourceSettings(home), QSettings::IniFormat);
        source.setValue(QStringLiteral("autoRecord"), false);
        source.setValue(QStringLiteral("folder"), data + QStringLiteral("/Aufnahmen"));
        source.setValue(QStringLiteral("folderBookmarks"), QByteArray("{}"));
    }
    // Whole days apart, so the order is clear whatever precision the file system keeps for its
    // times.
    const QDateTime old = QDateTime::currentDateTime().addDays(-2);
    const QDateTime newer = QDateTime::currentDateTime().addDays(-1);
    // voices.json: the Flatpak copy is newer; summary-models.json: this build's is newer.
    write(data + QStringLiteral("/voices.json"), "store voices");
    write(target + QStringLiteral("/voices.json"), "own voices");
    setModified(target + QStringLiteral("/voices.json"), old);
    setModified(data + QStringLiteral("/voices.json"), newer);
    write(data + QStringLiteral("/summary-models.json"), "store models");
    write(target + QStringLiteral("/summary-models.json"), "own models");
    setModified(data + QStringLiteral("/summary-models.json"), old);
    setModified(target + QStringLiteral("/summary-models.json"), newer);
    // Help stays as this build has it; Recording is never copied.
    write(data + QStringLiteral("/Help/hilfe.md"), "store help");
    write(target + QStringLiteral("/Help/own.md"), "own help");
    write(data + QStringLiteral("/Recording/ich.m4a"), "staged");
    // Engines merge entry by entry.
    write(data + QStringLiteral("/Engines/only-store/model.bin"), "store model");
    // Present on both sides, so the target's own copy is expected to win, while the entry found
    // only in the source is added.
    write(data + QStringLiteral("/Engines/both/model.bin"), "store both");
    write(target + QStringLiteral("/Engines/both/model.bin"), "own both");
    // engines.json with escaped Flatpak paths is rewritten, still escaped.
    QString escaped = data + QStringLiteral("/Engines/only-store");
    // JSON may write a slash as "\/", so a path like a/b appears as a\/b. Looking only for the
    // plain path would not find it.
    escaped.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    write(data + QStringLiteral("/engines.json"), QStringLiteral("{\"path\":\"%1\"}").arg(escaped).toUtf8());
    // A link to a file outside is not copied.
    write(path(QStringLiteral("outside.txt")), "secret");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside.txt")), data + QStringLiteral("/outside.txt")));
    // A second link sits inside Engines, because that folder is merged by entry and links must be
    // skipped there too.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside.txt")), data + QStringLiteral("/Engines/link.bin")));

    LogCatcher log;
    runImport();

    QSettings settings = appSettings();
    EXPECT_FALSE(settings.value(QStringLiteral("autoRecord")).toBool());
    // The recordings folder keeps its old path, although paths in engines.json are moved to the
    // target: the recordings themselves are not copied.
    EXPECT_EQ(settings.value(QStringLiteral("folder")).toString(), data + QStringLiteral("/Aufnahmen"));
    EXPECT_FALSE(settings.contains(QStringLiteral("folderBookmarks")));
    EXPECT_TRUE(settings.value(QLatin1String(FlatpakImport::doneKey)).toBool());

    EXPECT_EQ(read(target + QStringLiteral("/voices.json")), "store voices");
    EXPECT_EQ(read(target + QStringLiteral("/summary-models.json")), "own models");
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Help/hilfe.md")));
    EXPECT_EQ(read(target + QStringLiteral("/Help/own.md")), "own help");
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Recording")));
    EXPECT_EQ(read(target + QStringLiteral("/Engines/only-store/model.bin")), "store model");
    EXPECT_EQ(read(target + QStringLiteral("/Engines/both/model.bin")), "own both");
    EXPECT_FALSE(QFileInfo(target + QStringLiteral("/outside.txt")).exists());
    // Asked separately because exists() follows links and would also say no for a link whose
    // target is gone.
    EXPECT_FALSE(QFileInfo(target + QStringLiteral("/outside.txt")).isSymLink());
    EXPECT_FALSE(QFileInfo(target + QStringLiteral("/Engines/link.bin")).isSymLink());

    // Only the front part of the path changes, from the source folder to the target; the rest and
    // the escaping stay.
    QString expected = target + QStringLiteral("/Engines/only-store");
    expected.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    EXPECT_EQ(read(target + QStringLiteral("/engines.json")),
              QStringLiteral("{\"path\":\"%1\"}").arg(expected).toUtf8());
    EXPECT_EQ(log.count(QStringLiteral("Einstellungen und Modelle aus der Store-Version übernommen")), 1);
}

TEST_F(FlatpakImportTest, FileWithoutFlatpakPathsIsNotRewritten) {
    // The path lies outside the Flatpak folder, so the file is copied but its text must stay
    // exactly as it was.
    write(data + QStringLiteral("/engines.json"), "{\"path\":\"/elsewhere\"}");
    runImport();
    EXPECT_EQ(read(target + QStringLiteral("/engines.json")), "{\"path\":\"/elsewhere\"}");
    EXPECT_EQ(read(target + QStringLiteral("/summary-models.json")), QByteArray());
}

TEST_F(FlatpakImportTest, HalfCopiedEntryIsCopiedAgain) {
    // The leftover "comp" is the beginning of this text, so a copy that was wrongly kept would
    // show in the comparison.
    write(data + QStringLiteral("/Engines/whisper/model.bin"), "complete model");
    // What a killed import leaves: a partial copy under the temporary name, nothing under the real one.
    write(target + QStringLiteral("/Engines.sesvira-import/whisper/model.bin"), "comp");
    runImport();
    EXPECT_EQ(read(target + QStringLiteral("/Engines/whisper/model.bin")), "complete model");
    // The temporary folder must be gone as well, or remains of the broken import would stay beside
    // the real one.
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Engines.sesvira-import")));
}
