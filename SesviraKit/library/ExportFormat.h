#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

namespace SesviraKit {

// The transcript export formats; the raw value is the file extension and the id.
class ExportFormat {
public:
    enum Case { txt, pdf };

    constexpr ExportFormat(Case value)
        : value_(value) {}

    // Exactly "txt" or "pdf"; anything else (also "TXT") gives none.
    static std::optional<ExportFormat> fromRawValue(const QString& raw);
    // In declaration order: txt, then pdf.
    static const std::array<ExportFormat, 2>& allCases();

    constexpr Case value() const { return value_; }
    // Compares, switches and hashes as its case.
    constexpr operator Case() const { return value_; }

    QString rawValue() const;
    QString id() const { return rawValue(); }
    // Fixed menu title, not localised.
    QString title() const;
    // The audio path with its last extension replaced by the raw value ("a.b.m4a" gives "a.b.txt").
    QString path(const QString& audio) const;

private:
    Case value_;
};

inline size_t qHash(ExportFormat format, size_t seed = 0) noexcept {
    return std::hash<int>()(int(format.value())) ^ seed;
}

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::ExportFormat> {
    size_t operator()(SesviraKit::ExportFormat format) const noexcept { return qHash(format); }
};
