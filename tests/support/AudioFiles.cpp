/*
 * Writes, reads and synthesises the audio that tests work with. Samples pass through the
 * SesviraKit writer and reader as one channel at the caller's rate, while speech comes from an
 * espeak-ng process.
 */
#include "support/AudioFiles.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioFileWriter.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace SesviraTest {

void writeAudio(const QString& path, const std::vector<float>& samples, double rate) {
    try {
        SesviraKit::AudioFileWriter::Options options;
        options.sampleRate = rate;
        options.channels = 1;
        SesviraKit::AudioFileWriter writer(path, options);
        // An empty list skips the write, and the file is still opened and closed.
        if (!samples.empty()) {
            writer.write(samples.data(), int64_t(samples.size()));
        }
        // Closed inside the try block, so that an error while finishing the file also fails the
        // test.
        writer.close();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "writing " << path.toStdString() << ": " << error.what();
    }
}

std::vector<float> readAudio(const QString& path, double rate) {
    SesviraKit::AudioFile file(path);
    file.setOutputFormat(rate, 1);
    std::vector<float> all;
    std::vector<float> block;
    while (true) {
        block.clear();
        // Reads blocks of 65536 until one brings nothing more.
        if (file.read(block, 1 << 16) <= 0) {
            break;
        }
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

bool speak(const QString& path, const QString& voice, const QString& text) {
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), voice, QStringLiteral("-w"), path, text});
    // A program that cannot be started, runs over 30 s, crashes or returns an error code counts as
    // failed.
    const bool ok = espeak.waitForFinished(30000) && espeak.exitStatus() == QProcess::NormalExit &&
                    espeak.exitCode() == 0;
    EXPECT_TRUE(ok) << "espeak-ng failed: " << espeak.readAllStandardError().toStdString();
    return ok;
}

} // namespace SesviraTest
