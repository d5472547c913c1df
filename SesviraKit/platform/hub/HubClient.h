#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/platform/hub/HubFile.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

namespace SesviraKit {

// Client of the model hub: revision lookup, file listing and downloads of a repository's files
// into one folder per repository below a download base ("<base>/<owner>/<name>").
//
// Every call blocks the calling thread until it is done, running its own network event loop, so
// managers call it from a worker thread and forward progress to the main thread themselves.
// Failures throw SesviraError with a German text; a cancelled transfer throws CancellationError.
class HubClient {
public:
    // Fraction of all bytes of the current download, 0 to 1, never going back; called on the
    // calling thread.
    using Progress = std::function<void(double fraction)>;

    // Uses the hub address of the settings.
    explicit HubClient(QString downloadBase = QString());
    HubClient(QString downloadBase, const QString& endpoint);

    // Settings key of the hub's base address and its default, the public model hub.
    static QString settingsKey();
    static QString defaultEndpoint();
    static QString configuredEndpointText();

    // The usable hub address a text denotes: https, or http for this computer only (tests and
    // local mirrors); trailing slashes removed. Nothing for anything else.
    static std::optional<QUrl> checkedEndpoint(const QString& text);

    QString downloadBase() const { return downloadBase_; }
    std::optional<QUrl> endpoint() const { return endpoint_; }

    // A file download fails when fewer than `minimumBytesPerWindow` bytes arrive in any span of
    // this length (from the request on); files have no deadline as a whole.
    void setTransferWindow(int milliseconds) { transferWindowMs_ = milliseconds; }
    static constexpr qint64 minimumBytesPerWindow = 16 * 1024;
    // Each API answer (revision, listing) must be complete within this time from the request on.
    void setAnswerTimeout(int milliseconds) { answerTimeoutMs_ = milliseconds; }
    // Attempts in a row without a single new byte before a file download gives up.
    void setRetries(int attempts) { retries_ = attempts; }

    // "api/models/<repository>/revision/<revision>". The answer's status is not judged: a body
    // that is not JSON throws, a JSON body without a text "sha" gives nothing. Transport failures
    // throw. At most `answerLimit` bytes of answer are read.
    std::optional<QString> lookupRevision(const QString& repository,
                                          const QString& revision = QStringLiteral("main"),
                                          qint64 answerLimit = 1 << 20) const;

    // The commit id of a revision, checked: throws with a German text when the hub has none.
    QString resolveRevision(const QString& repository,
                            const QString& revision = QStringLiteral("main")) const;

    struct Listing {
        QString sha;
        std::vector<HubFile> files;
    };
    // The resolved commit id of a revision and its files with sizes and, where known, SHA-256.
    Listing listFiles(const QString& repository, const QString& revision = QStringLiteral("main")) const;

    // "<endpoint>/<repository>/resolve/<sha>/<path>", each path component percent-encoded.
    QUrl fileURL(const QString& repository, const QString& sha, const QString& path) const;

    // "<base>/<owner>/<name>"; throws for a repository id that is not "owner/name".
    QString repositoryFolder(const QString& repository) const;

    // Downloads every file of the revision whose name matches one of the patterns (all files when
    // there are none) into the repository folder and returns that folder. Files already complete
    // from an earlier snapshot of the same content are skipped; interrupted files resume. Every
    // chosen file must be listed with a size, which bounds its download; each file needs room for
    // the rest of it plus 5 % before it starts.
    QString snapshot(const QString& repository, const QString& revision, const QStringList& patterns,
                     const Progress& progress = {}, const CancelToken& cancellation = CancelToken()) const;

    // One file of the revision into the repository folder; returns the file's path.
    QString downloadFile(const QString& repository, const QString& revision, const QString& path,
                         const Progress& progress = {},
                         const CancelToken& cancellation = CancelToken()) const;

private:
    struct Selection;
    QUrl apiURL(const QString& repository, const QString& revision, bool withFiles) const;
    QUrl requireEndpoint() const;
    QString fetch(const QString& repository, const QString& revision, const Selection& selection,
                  const Progress& progress, const CancelToken& cancellation) const;

    QString downloadBase_;
    QString endpointText_;
    std::optional<QUrl> endpoint_;
    int transferWindowMs_ = 60000;
    int answerTimeoutMs_ = 30000;
    int retries_ = 3;
};

} // namespace SesviraKit
