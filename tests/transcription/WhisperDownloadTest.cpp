/*
 * Downloads a speech model from a local fake hub and checks that a variant fetches its own file
 * alone, into its own folder, and that the result loads offline. Later steps reuse the first
 * download, so their order matters. Failures come in two kinds: SesviraError for a model that
 * cannot be had or loaded, CancellationError for a cancelled call.
 */
#include "SesviraKit/transcription/WhisperDownload.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperRecognizer.h"
#include "support/FakeHub.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(WhisperDownload, fetchesOnlyTheVariantsFileIntoAFolderOfItsOwn) {
    FakeHub hub;
    const QByteArray model = TinyWhisper::build({}).bytes;
    hub.setFile(QStringLiteral("ggml-large-v3-turbo.bin"), model, true);
    hub.setFile(QStringLiteral("ggml-large-v3.bin"), FakeHub::bytes(1000, 3), true);
    hub.setFile(QStringLiteral("README.md"), "readme");
    const QTemporaryDir base;

    std::vector<double> fractions;
    const QString variant = QStringLiteral("openai_whisper-large-v3-v20240930_turbo");
    const QString folder = downloadWhisperModel(
        variant, base.path(), QStringLiteral("owner/model"), [&](double f) { fractions.push_back(f); },
        CancelToken(), hub.baseUrl());
    EXPECT_EQ(hub.downloads(), QStringList{QStringLiteral("ggml-large-v3-turbo.bin")});
    // Both sides are made canonical, since a temporary folder may be reached through a symbolic
    // link and the plain strings would then differ.
    EXPECT_TRUE(QFileInfo(folder).canonicalFilePath().startsWith(
        QFileInfo(QDir(base.path()).filePath(variant)).canonicalFilePath()))
        << folder.toStdString();
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // The folder loads without any network, and the other variant would land elsewhere.
    const auto recognizer = WhisperRecognizer::load(variant, folder);
    EXPECT_EQ(recognizer->model().hparams().nTextState, 16);
    const QString other =
        downloadWhisperModel(QStringLiteral("openai_whisper-large-v3"), base.path(),
                             QStringLiteral("owner/model"), {}, CancelToken(), hub.baseUrl());
    EXPECT_NE(QFileInfo(other).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
    // This folder holds the other variant's file, 1000 bytes of filler, so the download succeeds
    // but loading does not.
    EXPECT_THROW(WhisperRecognizer::load(variant, other), SesviraError);

    EXPECT_THROW(downloadWhisperModel(QStringLiteral("openai_whisper-small"), base.path(),
                                      QStringLiteral("owner/model"), {}, CancelToken(), hub.baseUrl()),
                 SesviraError);
    const CancelToken cancelled;
    cancelled.cancel();
    // An unused folder, because in the first one the finished model could end the call before the
    // cancellation shows.
    const QTemporaryDir fresh;
    EXPECT_THROW(downloadWhisperModel(variant, fresh.path(), QStringLiteral("owner/model"), {}, cancelled,
                                      hub.baseUrl()),
                 CancellationError);
}
