#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>

namespace SesviraKit {

SesviraError::SesviraError(std::variant<CoreAudio, Message> payload)
    : payload_(std::move(payload))
    , what_(errorDescription().toStdString()) {}

QString SesviraError::errorDescription() const {
    if (const auto* audio = coreAudioPayload()) {
        return QCoreApplication::translate("SesviraKit", "%1 fehlgeschlagen (OSStatus %2)")
            .arg(audio->step)
            .arg(audio->status);
    }
    return std::get<Message>(payload_).text;
}

QString describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const SesviraError*>(&error)) {
        return own->errorDescription();
    }
    return QString::fromUtf8(error.what());
}

QString describe(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return describe(failure);
    } catch (...) {
        return QStringLiteral("Unbekannter Fehler");
    }
}

} // namespace SesviraKit
