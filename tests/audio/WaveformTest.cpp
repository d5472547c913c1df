/*
 * Tests the bars that Waveform computes from audio and the JSON record it keeps beside the audio
 * file. The sounds are made on the spot with sox, which must be installed. load answers from the
 * record if it decodes and is fresh, and otherwise computes the bars and writes the record again.
 * Several tests therefore load once, replace the record with a stale or damaged one, and load
 * again to see whether it was used or rebuilt.
 */
#include "SesviraKit/library/RecordingWaveform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// sox makes the fixture: `seconds` or an exact frame count at 8 kHz.
QString makeWav(const QTemporaryDir& dir, const QString& name, const QStringList& synth, int rate = 8000) {
    const QString path = dir.filePath(name);
    // The rate goes on both sides so that sample counts in `synth` are at that rate; no dither keeps
    // silence exactly zero.
    QStringList args{QStringLiteral("-D"),
                     QStringLiteral("-r"),
                     QString::number(rate),
                     QStringLiteral("-n"),
                     QStringLiteral("-r"),
                     QString::number(rate),
                     QStringLiteral("-c"),
                     QStringLiteral("1"),
                     QStringLiteral("-b"),
                     QStringLiteral("16"),
                     path};
    // sox reads effects after the output file, so these arguments have to come last.
    args << synth;
    // A sox that is missing or fails gives a nonzero result and shows up here. EXPECT is used
    // because ASSERT returns without a value, which this function cannot do.
    EXPECT_EQ(QProcess::execute(QStringLiteral("sox"), args), 0);
    return path;
}

// Only the last suffix is dropped: Meeting.wav has its record at .sesvira/Meeting/waveform.json in
// the same folder.
QString cachePath(const QString& audio) {
    const QFileInfo info(audio);
    return info.absolutePath() + QStringLiteral("/.sesvira/") + info.completeBaseName() +
           QStringLiteral("/waveform.json");
}

} // namespace

TEST(Waveform, BarCountFollowsTheFrameCount) {
    QTemporaryDir dir;
    // The requested 600 sets the bar width, not the exact count. The width is frames divided by
    // 600, rounded down, and a remainder gets a bar of its own. For 80000 frames that is 133
    // frames a bar, and 80000 / 133 = 601.5 gives 602 bars; for 1000 frames the width is 1.
    const struct {
        const char* frames;
        size_t bars;
    } cases[] = {
        {"480000s", 600}, // one minute: 600 bars of 800 frames
        {"480001s", 601}, // one frame more makes one more bar
        {"80000s", 602},  // ten seconds
        {"1000s", 1000},  // under 1200 frames: one bar per frame
    };
    for (const auto& c : cases) {
        const QString wav =
            makeWav(dir, QStringLiteral("t%1.wav").arg(c.frames),
                    {QStringLiteral("synth"), QString::fromLatin1(c.frames), QStringLiteral("sine"),
                     QStringLiteral("300"), QStringLiteral("vol"), QStringLiteral("0.5")});
        const auto bars = Waveform::peaks(wav, 600);
        EXPECT_EQ(bars.size(), c.bars) << c.frames;
        // The tone is made at half volume, yet the highest bar is 1, since bars are scaled to the
        // loudest one.
        EXPECT_FLOAT_EQ(*std::max_element(bars.begin(), bars.end()), 1.0f) << c.frames;
    }
}

TEST(Waveform, SilentFileGivesZerosAndALouderPassageStandsOut) {
    QTemporaryDir dir;
    const QString silent = makeWav(dir, QStringLiteral("silent.wav"),
                                   {QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("10")});
    const auto zeros = Waveform::peaks(silent, 600);
    // Must stop the test if there are no bars, because the next line reads through max_element's
    // result.
    ASSERT_FALSE(zeros.empty());
    // Silence has no loudest bar to scale by, so the bars have to stay at 0 and not turn into NaN.
    EXPECT_EQ(*std::max_element(zeros.begin(), zeros.end()), 0.0f);

    // Quiet first half, loud second half: bars normalise to the loud half.
    const QString quiet = makeWav(dir, QStringLiteral("q.wav"),
                                  {QStringLiteral("synth"), QStringLiteral("30"), QStringLiteral("sine"),
                                   QStringLiteral("200"), QStringLiteral("vol"), QStringLiteral("0.1")});
    const QString loud = makeWav(dir, QStringLiteral("l.wav"),
                                 {QStringLiteral("synth"), QStringLiteral("30"), QStringLiteral("sine"),
                                  QStringLiteral("200"), QStringLiteral("vol"), QStringLiteral("0.8")});
    const QString both = dir.filePath(QStringLiteral("both.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"), {quiet, loud, both}), 0);
    const auto bars = Waveform::peaks(both, 600);
    // 60 seconds at 8 kHz give 600 bars, 300 for each half. Bar 100 is in the quiet half and
    // should be 0.1 / 0.8 = 0.125, bar 500 in the loud one.
    ASSERT_EQ(bars.size(), 600u);
    EXPECT_NEAR(bars[100], 0.125f, 0.02f);
    EXPECT_NEAR(bars[500], 1.0f, 0.02f);
}

TEST(Waveform, LoadCachesAndHonoursFreshness) {
    QTemporaryDir dir;
    const QString wav = makeWav(
        dir, QStringLiteral("Meeting.wav"),
        {QStringLiteral("synth"), QStringLiteral("5"), QStringLiteral("sine"), QStringLiteral("300")});
    const auto first = Waveform::load(wav);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bars, 600);
    const QString cache = cachePath(wav);
    ASSERT_TRUE(QFile::exists(cache)); // the sidecar folder was created on first load

    // The cache's date is a number of seconds since 2001, and the file is compact.
    QFile file(cache);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray json = file.readAll();
    file.close();
    EXPECT_FALSE(json.contains('\n'));
    const auto decoded = Waveform::decodeEntry(json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(Waveform::isFresh(*decoded, wav));

    // The date may be off by less than a second either way: 900 ms passes and 1000 ms does not. A
    // different bar count makes the record stale even when the date matches.
    const struct {
        qint64 shiftMs;
        int64_t bars;
        bool fresh;
    } cases[] = {{900, 600, true}, {-900, 600, true}, {1000, 600, false}, {0, 300, false}};
    for (const auto& c : cases) {
        Waveform::Entry e = *decoded;
        e.modified = e.modified.addMSecs(c.shiftMs);
        e.bars = c.bars;
        EXPECT_EQ(Waveform::isFresh(e, wav), c.fresh) << c.shiftMs << " " << c.bars;
    }

    // A stale record (bars 300) is recomputed and overwritten.
    Waveform::Entry stale = *decoded;
    stale.bars = 300;
    // One bar of 0.5 differs from the real result, so handing back the stale record would show.
    stale.peaks = {0.5f};
    // Truncating matters because the stale record is shorter than the old one, whose tail would
    // otherwise remain in the file.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(Waveform::encodeEntry(stale));
    file.close();
    const auto again = Waveform::load(wav);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->peaks, first->peaks);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Reads the file itself, since the returned entry alone would not show that the record was
    // replaced.
    EXPECT_EQ(Waveform::decodeEntry(file.readAll())->bars, 600);
}

TEST(Waveform, BadCacheFilesAreRecomputed) {
    QTemporaryDir dir;
    const QString wav = makeWav(
        dir, QStringLiteral("x.wav"),
        {QStringLiteral("synth"), QStringLiteral("2"), QStringLiteral("sine"), QStringLiteral("300")});
    // The test writes the record before any load has had a chance to create the folder.
    QDir().mkpath(QFileInfo(cachePath(wav)).absolutePath());
    // The first record has its date as text instead of a number, the second has no date, and the
    // third breaks off after a key.
    for (const QByteArray& bad :
         {QByteArray(R"({"size":1,"modified":"2024-01-01T00:00:00Z","bars":600,"peaks":[]})"),
          QByteArray(R"({"size":1,"bars":600,"peaks":[]})"), QByteArray("{\"size\":"),
          // Numbers no 64-bit count or date can hold.
          QByteArray(R"({"size":1e300,"modified":0,"bars":600,"peaks":[]})"),
          QByteArray(R"({"size":1,"modified":1e300,"bars":600,"peaks":[]})")}) {
        QFile file(cachePath(wav));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bad);
        file.close();
        EXPECT_FALSE(Waveform::decodeEntry(bad).has_value());
        // A record that does not decode counts as no record: load goes back to the audio and
        // succeeds.
        const auto loaded = Waveform::load(wav);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->peaks.empty());
    }
}

TEST(Waveform, UnreadableAudioAndReadOnlyFolders) {
    QTemporaryDir dir;
    const QString junk = dir.filePath(QStringLiteral("junk.m4a"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not audio at all");
    file.close();
    EXPECT_FALSE(Waveform::load(junk).has_value());
    // A failed load leaves no record behind.
    EXPECT_FALSE(QFile::exists(cachePath(junk)));
    EXPECT_FALSE(Waveform::load(dir.filePath(QStringLiteral("missing.m4a"))).has_value());

    // A folder that cannot take the cache (here ".sesvira" is a file, which stops even root):
    // the entry is still returned and nothing is written.
    QDir().mkpath(dir.filePath(QStringLiteral("ro")));
    const QString wav = makeWav(
        dir, QStringLiteral("ro/r.wav"),
        {QStringLiteral("synth"), QStringLiteral("1"), QStringLiteral("sine"), QStringLiteral("300")});
    QFile blocker(dir.filePath(QStringLiteral("ro/.sesvira")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Storing the record is optional for load; failing to do so does not cost the caller the bars.
    EXPECT_TRUE(Waveform::load(wav).has_value());
    EXPECT_FALSE(QFile::exists(cachePath(wav)));
}

// A fresh record whose bars lie outside 0…1 (or are too large for a number) is damaged: the bars
// are computed again, and the file is rewritten.
TEST(Waveform, FreshRecordWithBarsOutsideTheRangeIsRebuilt) {
    QTemporaryDir dir;
    const QString wav = makeWav(
        dir, QStringLiteral("w.wav"),
        {QStringLiteral("synth"), QStringLiteral("2"), QStringLiteral("sine"), QStringLiteral("300")});
    const auto computed = Waveform::load(wav);
    ASSERT_TRUE(computed.has_value());
    // A valid, fresh record that the loop damages in one place at a time.
    const QByteArray good = Waveform::encodeEntry(*computed);
    for (const QByteArray& bad : {QByteArray("-0.5,"), QByteArray("1.5,"), QByteArray("1e999,")}) {
        QByteArray json = good;
        // Puts one bad bar in front of the good ones; its comma keeps the list well formed. Size,
        // date and bar count stay right, so only the bar itself can get the record refused. 1e999
        // is beyond the range of a double.
        json.replace("\"peaks\":[", "\"peaks\":[" + bad);
        QFile file(cachePath(wav));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
        file.close();
        EXPECT_FALSE(Waveform::decodeEntry(json).has_value()) << bad.constData();
        const auto loaded = Waveform::load(wav);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->peaks, computed->peaks) << bad.constData();
        // Reads the record back from disk to show that load replaced the damaged one and did not
        // just return good bars.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const auto rewritten = Waveform::decodeEntry(file.readAll());
        ASSERT_TRUE(rewritten.has_value()) << bad.constData();
        EXPECT_EQ(rewritten->peaks, computed->peaks);
    }
}
