#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QString>

namespace SesviraTest {

// Starts this test program again as a child process that runs only the disabled test `test`
// ("Suite.DISABLED_Name"), with the given variables added to this process's environment; the
// child's errors go to this process's error output.
inline void startTestChild(QProcess& child, const QString& test, const QMap<QString, QString>& variables) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        environment.insert(it.key(), it.value());
    }
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + test,
                                                          QStringLiteral("--gtest_also_run_disabled_tests")});
}

} // namespace SesviraTest
