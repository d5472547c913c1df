/*
 * Shows a test which addresses the program opens, either inside the process through a
 * QDesktopServices handler or outside it through a shell script registered for mailto, which
 * appends its argument to a file. The second way builds its paths from XDG_DATA_HOME and
 * XDG_CONFIG_HOME, so both have to point to the test's own folders before a MailCatcher is made.
 */
#pragma once

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QUrl>

#include <gtest/gtest.h>

inline void writeTestFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed assertion leaves only this function; the caller carries on without the file.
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
    explicit UrlCatcher(const QString& scheme)
        : scheme_(scheme) {
        // Qt finds the slot by this name, so `open` has to stay a slot taking one QUrl.
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }

private:
    QString scheme_;
};

// A mail handler known to xdg-mime through the test's own XDG folders; `exec` is its command.
inline void installMailHandler(const QString& id, const QByteArray& exec = "true %u") {
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    writeTestFile(data + QStringLiteral("/applications/") + id,
                  "[Desktop Entry]\nType=Application\nName=Testpost\nExec=" + exec +
                      "\nMimeType=x-scheme-handler/mailto;\n");
    writeTestFile(config + QStringLiteral("/mimeapps.list"),
                  "[Default Applications]\nx-scheme-handler/mailto=" + id.toUtf8() + "\n");
}

// The default mail program of the test: xdg-open starts it with the mailto address, which it writes
// down one per line.
class MailCatcher {
public:
    explicit MailCatcher(const QString& id = QStringLiteral("testpost.desktop"))
        : record_(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/mail-catcher/received")) {
        const QString program =
            qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/mail-catcher/testpost");
        // Addresses written by an earlier catcher in the same data folder would otherwise count as
        // new.
        QFile::remove(record_);
        writeTestFile(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(record_) + "'\n",
                      true);
        installMailHandler(id, QFile::encodeName(program) + " %u");
    }
    QList<QUrl> urls() const {
        QList<QUrl> list;
        QFile file(record_);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                // Each address ends with a newline, so the split leaves an empty last piece:
                // "a\nb\n" gives three.
                if (!line.isEmpty()) {
                    list << QUrl::fromEncoded(line);
                }
            }
        }
        return list;
    }
    void clear() const { QFile::remove(record_); }

private:
    QString record_;
};
