#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <vector>

namespace AppTest {

// Saves a grab of the widget as "<name>.png" into $SESVIRA_SCREENSHOT_DIR when it is set, so the
// view states can be looked at after a run under Xvfb.
inline void screenshot(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("SESVIRA_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Records the URLs handed to QDesktopServices for the schemes it is registered for.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

} // namespace AppTest
