#pragma once

#include "support/TestChild.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace SesviraTest {

// The neural pool takes its thread count once per program: each count runs in a child program of
// its own. The bytes the disabled test `child` hands to writeChildResults on each of `counts`
// threads, in that order; empty after a failure of a child. OpenBLAS gets the same count, as on a
// machine of that many cores, where both start a thread per core.
inline std::vector<QByteArray> resultsOnThreadCounts(const QString& child, std::initializer_list<int> counts,
                                                     QMap<QString, QString> variables = {}) {
    QTemporaryDir dir;
    std::vector<QByteArray> results;
    for (int count : counts) {
        const QString path = QDir(dir.path()).filePath(QString::number(count));
        variables.insert(QStringLiteral("SESVIRA_THREADS"), QString::number(count));
        variables.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QString::number(count));
        variables.insert(QStringLiteral("SESVIRA_TEST_RESULTS"), path);
        QProcess process;
        startTestChild(process, child, variables);
        const bool finished = process.waitForFinished(300000);
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        QFile file(path);
        if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
            !file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "the child on " << count << " threads failed";
            return {};
        }
        results.push_back(file.readAll());
    }
    return results;
}

// In a child of resultsOnThreadCounts: false (the test should skip) when run on its own.
inline bool isThreadCountChild() {
    return qEnvironmentVariableIsSet("SESVIRA_TEST_RESULTS");
}

inline void writeChildResults(const QByteArray& bytes) {
    QFile file(qEnvironmentVariable("SESVIRA_TEST_RESULTS"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace SesviraTest
