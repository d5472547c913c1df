#include "support/DamagedTrack.h"
#include "AudioFixtures.h"
#include "support/LogCatcher.h"

#include "SesviraKit/audio/Mixdown.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace DamagedTrack;

namespace {

struct Case {
    const char* name;
    double at;       // where the damage starts, as a share of the file's size
    bool onFragment; // moved onto the header of the next fragment
    qint64 length;
    Damage kind;
};

const Case cases[] = {
    {"zeroed 4 KiB at 30 %", 0.3, false, 4096, Damage::zeros},
    {"zeroed 4 KiB over a fragment header", 0.3, true, 4096, Damage::zeros},
    {"512 garbage bytes at 30 %", 0.3, false, 512, Damage::garbage},
    {"512 garbage bytes in a fragment header", 0.3, true, 512, Damage::garbage},
    {"zeroed 4 KiB over the first fragment header", 0.0, true, 4096, Damage::zeros},
};

} // namespace

// A damaged stretch of the microphone track costs that stretch only: the mix has the full length,
// the healthy system track is whole, and the microphone keeps its place on the time line after
// the damage (its silent second 15 stays at 15).
TEST(DamagedTrack, MixKeepsTheFullLengthAndBothTracksAroundTheDamage) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString sidecar = dir.filePath(QStringLiteral(".sesvira/Besprechung"));
        ASSERT_TRUE(QDir().mkpath(sidecar));
        const QString mic = sidecar + QStringLiteral("/ich.m4a");
        const QString system = sidecar + QStringLiteral("/andere.m4a");
        writeTone(mic, 20.0, 440, 15.0, 16.0);
        writeTone(system, 20.0, 880);
        qint64 at = qint64(double(QFileInfo(mic).size()) * c.at);
        if (c.onFragment) {
            at = fragmentAfter(mic, at) + (c.kind == Damage::zeros ? 0 : 24);
        }
        ASSERT_TRUE(damage(mic, at, c.length, c.kind));

        LogCatcher log;
        const QString audio = dir.filePath(QStringLiteral("Besprechung.m4a"));
        const TrackList tracks{{mic, 0}, {system, 0}};
        ASSERT_EQ(Mixdown::readableTracks(tracks), tracks);
        Mixdown::mixdown(audio, sidecar + QStringLiteral("/mix.m4a"), tracks);

        const std::vector<float> mix = AudioFixtures::decodeAll(audio, 48000, 1);
        EXPECT_NEAR(double(mix.size()) / 48000.0, 20.0, 0.05);
        for (const auto& [from, to] : {std::pair{2.0, 5.0}, {8.0, 14.0}, {16.5, 19.5}}) {
            EXPECT_GT(tonePower(mix, 880, from, to), 0.07) << from;
            EXPECT_GT(tonePower(mix, 440, from, to), 0.05) << from;
        }
        EXPECT_LT(tonePower(mix, 440, 15.1, 15.9), 0.002);
        EXPECT_EQ(log.count(QStringLiteral("ich.m4a: beschädigte Stelle bei 0:0")), 1)
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.count(QStringLiteral("andere.m4a:")), 0);
    }
}

// Reading the damaged track on its own gives the same: its length, the tone up to the damage and
// after it; a read past the end keeps giving nothing.
TEST(DamagedTrack, ReaderPutsSilenceOfTheSkippedLengthInPlace) {
    QTemporaryDir dir;
    const QString track = dir.filePath(QStringLiteral("ich.m4a"));
    writeTone(track, 10.0, 440);
    const qint64 at = qint64(double(QFileInfo(track).size()) * 0.5);
    ASSERT_TRUE(damage(track, at, 4096, Damage::zeros));
    LogCatcher log;
    AudioFile file(track);
    file.setOutputFormat(48000, 1);
    std::vector<float> samples;
    while (file.read(samples, 8192) > 0) {
    }
    EXPECT_NEAR(double(samples.size()) / 48000.0, 10.0, 0.05);
    EXPECT_GT(tonePower(samples, 440, 0.5, 4.0), 0.07);
    EXPECT_GT(tonePower(samples, 440, 6.5, 9.5), 0.07);
    EXPECT_EQ(file.read(samples, 8192), 0);
    ASSERT_EQ(log.count(QStringLiteral("ich.m4a: beschädigte Stelle bei 0:0")), 1);
    const QString line = log.lines().filter(QStringLiteral("beschädigte Stelle")).front();
    EXPECT_TRUE(line.contains(QRegularExpression(QStringLiteral(R"(\(\d+,\d\d s\)$)"))))
        << line.toStdString();
}
