/*
 * Fakes of a D-Bus file manager and a URL opener: each appends what it is asked to show to a
 * public list and opens nothing.
 */
#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

// A file manager on the test's own session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

class FolderOpener : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};
