#include "SesviraKit/notices/ThirdParty.h"

#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QStringDecoder>

#include <mutex>

// The licence texts live in the framework's resources; a static library needs them pulled in.
static void initLicenseResources() {
    Q_INIT_RESOURCE(sesvirakit_licenses);
}

namespace SesviraKit {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

QMutex folderMutex;
std::optional<QString> folderOverride;

} // namespace

// What the Linux build links, with the identifiers of the Debian packages' copyright files.
const std::vector<ThirdParty>& ThirdParty::libraries() {
    static const std::vector<ThirdParty> table{
        {QStringLiteral("Qt 6"), tr("Fenster, Netzwerk, Dateien"), QStringLiteral("LGPL-3.0-only"),
         QStringLiteral("The Qt Company Ltd. und weitere"),
         QStringLiteral("https://code.qt.io/cgit/qt/qtbase.git"), QStringLiteral("Qt")},
        {QStringLiteral("FFmpeg (libavformat, libavcodec, libswresample)"),
         tr("Audio lesen, schreiben und umrechnen"), QStringLiteral("GPL-2.0-or-later"),
         QStringLiteral("Die FFmpeg-Entwickler"), QStringLiteral("https://git.ffmpeg.org/ffmpeg.git"),
         QStringLiteral("FFmpeg")},
        {QStringLiteral("QtKeychain"), tr("API-Schlüssel im Schlüsselbund"), QStringLiteral("BSD-2-Clause"),
         QStringLiteral("Frank Osterfeld und weitere"),
         QStringLiteral("https://github.com/frankosterfeld/qtkeychain"), QStringLiteral("QtKeychain")},
        {QStringLiteral("libpulse"), tr("Mikrofon und Systemton aufnehmen, Wiedergabe"),
         QStringLiteral("LGPL-2.1-or-later"), QStringLiteral("Lennart Poettering, Pierre Ossman und weitere"),
         QStringLiteral("https://gitlab.freedesktop.org/pulseaudio/pulseaudio"),
         QStringLiteral("PulseAudio")},
        {QStringLiteral("OpenBLAS"), tr("Rechenkern der Sprach- und Sprachmodelle"),
         QStringLiteral("BSD-3-Clause"), QStringLiteral("The OpenBLAS Project"),
         QStringLiteral("https://github.com/OpenMathLib/OpenBLAS"), QStringLiteral("OpenBLAS")},
        {QStringLiteral("libxcb"), tr("Fenstertitel der Browser lesen"), QStringLiteral("MIT"),
         QStringLiteral("Bart Massey, Jamey Sharp, Josh Triplett"),
         QStringLiteral("https://gitlab.freedesktop.org/xorg/lib/libxcb"), QStringLiteral("libxcb")},
        {QStringLiteral("xcb-util-wm"), tr("Teil von libxcb"), QStringLiteral("MIT"),
         QStringLiteral("Vincent Torri, Arnaud Fontaine"),
         QStringLiteral("https://gitlab.freedesktop.org/xorg/lib/libxcb-wm"), QStringLiteral("xcb-util-wm")},
        {EngineInfo::whisperRuntimeName(), tr("Whisper-Transkription"), QStringLiteral("MIT"),
         QStringLiteral("Kestrova"), QString(), QStringLiteral("SesviraKit-Whisper")},
        {EngineInfo::parakeetRuntimeName(), tr("Parakeet-Transkription"), QStringLiteral("Apache-2.0"),
         QStringLiteral("Kestrova"), QString(), QStringLiteral("SesviraKit-Parakeet")},
        {EngineManager::diarizerRuntimeName(), tr("Sprechertrennung und Stimmerkennung"),
         QStringLiteral("Apache-2.0"), QStringLiteral("Kestrova"), QString(),
         QStringLiteral("SesviraKit-Diarization")},
    };
    return table;
}

const std::vector<ThirdParty>& ThirdParty::models() {
    static const std::vector<ThirdParty> table{
        {QStringLiteral("Whisper large-v3"), tr("Transkription"), QStringLiteral("Apache-2.0"),
         tr("OpenAI; GGML-Fassung von ggerganov"),
         QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp"), std::nullopt},
        {QStringLiteral("Whisper large-v3 turbo"), tr("Transkription"), QStringLiteral("MIT"),
         tr("OpenAI; GGML-Fassung von ggerganov"),
         QStringLiteral("https://huggingface.co/ggerganov/whisper.cpp"), std::nullopt},
        {QStringLiteral("Parakeet TDT 0.6B v3"), tr("Transkription"), QStringLiteral("CC BY 4.0"),
         tr("NVIDIA; Safetensors-Fassung der mlx-community"),
         QStringLiteral("https://huggingface.co/mlx-community/parakeet-tdt-0.6b-v3"), std::nullopt},
        {QStringLiteral("Parakeet Ultra"), tr("Transkription"), QStringLiteral("CC BY 4.0"),
         tr("Nachtrainiert von moondream auf NVIDIA Parakeet"),
         QStringLiteral("https://huggingface.co/moondream/parakeet-ultra"), std::nullopt},
        {QStringLiteral("pyannote segmentation-3.0"), tr("Sprechertrennung"), QStringLiteral("MIT"),
         tr("pyannote (Hervé Bredin); Safetensors-Fassung von aufklarer"),
         QStringLiteral("https://huggingface.co/aufklarer/Pyannote-Segmentation-MLX"), std::nullopt},
        {QStringLiteral("WeSpeaker ResNet34-LM"), tr("Stimmerkennung"), QStringLiteral("CC BY 4.0"),
         tr("WeNet Open Source Community; Safetensors-Fassung von aufklarer"),
         QStringLiteral("https://huggingface.co/aufklarer/WeSpeaker-ResNet34-LM-MLX"), std::nullopt},
        {QStringLiteral("Qwen3 4B / Qwen3 30B-A3B Instruct 2507"), tr("Zusammenfassung"),
         QStringLiteral("Apache-2.0"), tr("Alibaba Qwen; 4-Bit-Fassung der mlx-community"),
         QStringLiteral("https://huggingface.co/mlx-community/Qwen3-4B-Instruct-2507-4bit"), std::nullopt},
        {QStringLiteral("Ministral 3 8B Instruct 2512"), tr("Zusammenfassung"), QStringLiteral("Apache-2.0"),
         tr("Mistral AI; 4-Bit-Fassung der mlx-community"),
         QStringLiteral("https://huggingface.co/mlx-community/Ministral-3-8B-Instruct-2512-4bit"),
         std::nullopt},
        {QStringLiteral("EuroLLM 22B Instruct"), tr("Zusammenfassung"), QStringLiteral("Apache-2.0"),
         tr("EuroLLM-Projekt (EU); 4-Bit-Fassung der mlx-community"),
         QStringLiteral("https://huggingface.co/mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit"),
         std::nullopt},
    };
    return table;
}

QString ThirdParty::licenseFolder() {
    static std::once_flag resources;
    std::call_once(resources, initLicenseResources);
    QMutexLocker lock(&folderMutex);
    return folderOverride.value_or(QStringLiteral(":/Licenses"));
}

void ThirdParty::setLicenseFolder(const std::optional<QString>& folder) {
    QMutexLocker lock(&folderMutex);
    folderOverride = folder;
}

std::optional<QString> ThirdParty::licenseText() const {
    if (!file) {
        return std::nullopt;
    }
    QFile text(licenseFolder() + u'/' + *file + QStringLiteral(".txt"));
    if (!text.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = text.readAll();
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return decoded;
}

} // namespace SesviraKit
