/*
 * Holds each thread's own sandbox pointer, null at first, and throws TemplateError with line and
 * text.
 */
#include "Sandbox.h"

namespace SesviraKit::Jinja {

constinit thread_local Sandbox* sandbox = nullptr;

[[noreturn]] void fail(int line, const QString& text) {
    throw TemplateError{line, text};
}

[[noreturn]] void overflow(int line) {
    fail(line, QStringLiteral("Zahlenüberlauf"));
}

} // namespace SesviraKit::Jinja
