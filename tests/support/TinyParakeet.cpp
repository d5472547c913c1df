/*
 * Calls a Python reference script and makes a repeatable 16 kHz test tone. writeModel() is one
 * form of reference(), which waits up to two minutes and reports trouble both in its result and as
 * a failure of the running test. The signal uses no random numbers, so equal lengths give equal
 * samples.
 */
#include "support/TinyParakeet.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>

namespace TinyParakeet {

bool reference(const QStringList& arguments) {
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{QStringLiteral(SESVIRA_SOURCE_DIR "/tests/inference/parakeet/parakeet_reference.py")} +
            arguments);
    const bool finished = python.waitForFinished(120000);
    EXPECT_TRUE(finished) << "reference did not finish";
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return finished && python.exitCode() == 0;
}

bool writeModel(const QString& folder, int seed) {
    return reference({QStringLiteral("write"), folder, QString::number(seed)});
}

std::vector<float> signal(double seconds) {
    const size_t n = size_t(seconds * 16000), step = 6400;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Step 1 (samples 6400 to 12799) is 573 Hz at level 0.3; step 3 has level 0, leaving only
        // the faint 0.001 sine.
        const size_t k = i / step;
        const double f = 200.0 + double((k * 373) % 2800);
        const double level = k % 4 == 3 ? 0.0 : 0.2 + 0.1 * double(k % 3);
        out[i] = float(level * std::sin(2 * M_PI * f * double(i) / 16000.0) +
                       0.001 * std::sin(double(i) * 0.7311));
    }
    return out;
}

} // namespace TinyParakeet
