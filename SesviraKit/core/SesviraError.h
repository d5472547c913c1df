#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace SesviraKit {

// The framework's one error type, thrown by value. `coreAudio` carries the step being done and the
// audio service's status code (libpulse's error code here); `message` carries a finished German text.
class SesviraError : public std::exception {
public:
    struct CoreAudio {
        QString step;
        int32_t status = 0;
    };
    struct Message {
        QString text;
    };

    static SesviraError coreAudio(const QString& step, int32_t status) {
        return SesviraError(CoreAudio{step, status});
    }
    static SesviraError message(const QString& text) { return SesviraError(Message{text}); }

    bool isCoreAudio() const { return std::holds_alternative<CoreAudio>(payload_); }
    bool isMessage() const { return std::holds_alternative<Message>(payload_); }
    const CoreAudio* coreAudioPayload() const { return std::get_if<CoreAudio>(&payload_); }
    const Message* messagePayload() const { return std::get_if<Message>(&payload_); }

    // The text users see.
    QString errorDescription() const;

    const char* what() const noexcept override { return what_.c_str(); }

private:
    explicit SesviraError(std::variant<CoreAudio, Message> payload);

    std::variant<CoreAudio, Message> payload_;
    std::string what_;
};

// The readable description of any exception a framework call may throw.
QString describe(const std::exception& error);
// The same for a failure handed over as an exception_ptr ("" for none).
QString describe(const std::exception_ptr& error);

} // namespace SesviraKit
