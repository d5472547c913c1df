#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace SesviraKit {

// One open-source component the program links or one model it downloads, with its licence.
struct ThirdParty {
    QString name;                // shown as written; unique within its table
    QString use;                 // what the program uses it for
    QString license;             // licence identifier, shown as written
    QString credit;              // authors or rights holders; for models the maker and who converted it
    QString url;                 // source repository or the model's page
    std::optional<QString> file; // base name of the licence text in "Licenses"; none for models

    const QString& id() const { return name; }

    // The components in the program, in display order. Built once, thread-safe.
    static const std::vector<ThirdParty>& libraries();
    // The downloadable models, in display order. Built once, thread-safe.
    static const std::vector<ThirdParty>& models();

    // The licence text, read anew on every call from "<folder>/<file>.txt"; none without a file,
    // when it is missing, or when it is not UTF-8.
    std::optional<QString> licenseText() const;

    // The folder of the licence texts: the resource folder ":/Licenses" unless set (tests).
    static QString licenseFolder();
    static void setLicenseFolder(const std::optional<QString>& folder);
};

} // namespace SesviraKit
