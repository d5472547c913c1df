/*
 * Hands a JSON request to a node script through a temporary file and parses what the script
 * prints. Failures are reported through `error` together with an empty object, so callers check
 * `error` first.
 */
#include "Oracle.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>

QString oraclesUnreachable() {
    return qEnvironmentVariable("SESVIRA_TOKENIZER_ORACLES_MISSING");
}

QJsonObject askOracle(const QJsonObject& request, QString* error) {
    const QString modules = qEnvironmentVariable("SESVIRA_TOKENIZER_ORACLES");
    if (modules.isEmpty()) {
        *error = QStringLiteral("SESVIRA_TOKENIZER_ORACLES is not set (run the tests through tools/test)");
        return {};
    }
    QTemporaryFile file;
    file.open();
    file.write(QJsonDocument(request).toJson(QJsonDocument::Compact));
    // Node opens the file by name while it is still open here, so buffered bytes must be written
    // out first.
    file.flush();
    QProcess node;
    node.start(QStringLiteral("node"),
               {QStringLiteral(SESVIRA_SOURCE_DIR "/tests/inference/tokenizer/oracle.mjs"), modules,
                file.fileName()});
    // The wait also fails when node cannot be started or needs more than two minutes.
    if (!node.waitForFinished(120000) || node.exitCode() != 0) {
        *error = QStringLiteral("oracle failed: ") + QString::fromUtf8(node.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(node.readAllStandardOutput()).object();
}
