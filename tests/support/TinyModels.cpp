/*
 * Runs a Python script that writes small model folders into a temporary directory, then hands out
 * paths and parsed reference results from it. Whichever function is called first triggers the
 * script through root(); later calls reuse the same directory, which is removed when the process
 * ends. Tests in one program share these folders, so a test that alters files should work on the
 * result of copy().
 */
#include "support/TinyModels.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace TinyModels {

namespace {

const QString& root() {
    static QTemporaryDir dir;
    // The static initialiser runs the script at most once per process. A non-zero exit is reported
    // in the test that happened to ask first, and later tests do not retry.
    static const bool written = [] {
        QProcess python;
        // The reference's matrices are tiny; OpenBLAS threads would only spin.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OPENBLAS_NUM_THREADS", "1");
        python.setProcessEnvironment(env);
        python.start("/usr/bin/python3",
                     {SESVIRA_SOURCE_DIR "/tests/inference/llm/write_models.py", dir.path()});
        python.waitForFinished(120000);
        if (python.exitCode() != 0)
            ADD_FAILURE() << python.readAllStandardError().toStdString();
        return true;
    }();
    (void)written;
    static const QString path = dir.path();
    return path;
}

} // namespace

QString folder(const char* name) {
    return QDir(root()).filePath(name);
}

Reference reference(const char* name) {
    QFile file(QDir(root()).filePath(QString::fromUtf8(name) + ".reference.json"));
    file.open(QIODevice::ReadOnly);
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    Reference r;
    for (const QJsonValue& v : o.value("prompt").toArray())
        r.prompt.push_back(int32_t(v.toInt()));
    for (const QJsonValue& v : o.value("greedy").toArray())
        r.greedy.push_back(int32_t(v.toInt()));
    for (const QJsonValue& row : o.value("logits").toArray()) {
        std::vector<double> values;
        for (const QJsonValue& v : row.toArray())
            values.push_back(v.toDouble());
        r.logits.push_back(std::move(values));
    }
    return r;
}

// Takes only the files directly inside the folder. QFile::copy does not overwrite, so a file
// already present in `into` keeps its content.
QString copy(const char* name, const QString& into) {
    const QDir source(folder(name));
    QDir().mkpath(into);
    for (const QString& f : source.entryList(QDir::Files))
        QFile::copy(source.filePath(f), QDir(into).filePath(f));
    return into;
}

} // namespace TinyModels
