#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QWidget>

namespace SesviraTest {

// Saves a picture of a widget as <build>/screenshots/<name>.png, so every window state a test
// builds can be looked at. Returns the file path, or an empty string when it could not be written.
inline QString saveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../screenshots");
    QDir().mkpath(folder);
    const QString path = QDir(folder).absoluteFilePath(name + ".png");
    if (!widget.isVisible()) {
        widget.show();
    }
    QCoreApplication::processEvents();
    return widget.grab().save(path) ? path : QString();
}

} // namespace SesviraTest
