#pragma once

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

inline void writeTestFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable) {
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
}

// Catches every URL the program opens.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(const QString& scheme) : scheme_(scheme) { QDesktopServices::setUrlHandler(scheme, this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QString scheme_;
};

// A mail handler known to xdg-mime through the test's own XDG folders.
inline void installMailHandler(const QString& id)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    writeTestFile(data + QStringLiteral("/applications/") + id,
              "[Desktop Entry]\nType=Application\nName=Testpost\nExec=true %u\nMimeType=x-scheme-handler/mailto;\n");
    writeTestFile(config + QStringLiteral("/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/mailto=" + id.toUtf8() + "\n");
}

