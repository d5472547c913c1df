/*
 * Turns an export format into its raw value, its menu title and a target path beside the audio
 * file. The way back from a raw value compares with the same rawValue() that builds the extension.
 */
#include "SesviraKit/library/ExportFormat.h"

namespace SesviraKit {

namespace {

// A leading dot (a hidden file) is part of the name, not an extension.
QString withExtension(const QString& path, const QString& extension) {
    // Without a slash lastIndexOf gives -1, so ".take" has its dot at slash + 1 and becomes
    // ".take.txt"; in "a.b/take" the dot lies before the slash and the folder name stays whole.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash + 1 ? path.left(dot) : path;
    return stem + QLatin1Char('.') + extension;
}

} // namespace

std::optional<ExportFormat> ExportFormat::fromRawValue(const QString& raw) {
    for (ExportFormat format : allCases()) {
        if (format.rawValue() == raw) {
            return format;
        }
    }
    return std::nullopt;
}

const std::array<ExportFormat, 2>& ExportFormat::allCases() {
    static const std::array<ExportFormat, 2> cases{ExportFormat(txt), ExportFormat(pdf)};
    return cases;
}

QString ExportFormat::rawValue() const {
    return value_ == txt ? QStringLiteral("txt") : QStringLiteral("pdf");
}

QString ExportFormat::title() const {
    return value_ == txt ? QStringLiteral("Text (.txt)") : QStringLiteral("PDF (.pdf)");
}

QString ExportFormat::path(const QString& audio) const {
    return withExtension(audio, rawValue());
}

} // namespace SesviraKit
