#pragma once

#include "SesviraKit/inference/jinja/Limits.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace SesviraKit::Jinja {

// A syntax error or a broken limit, at its line of the template.
struct TemplateError {
    int line;
    QString text;
};

// What the template's raise_exception() reports.
struct RaisedError {
    QString text;
};

[[noreturn]] void fail(int line, const QString& text);
// An integer result that does not fit in 64 bits.
[[noreturn]] void overflow(int line);

// What one render has used. Every string, list and object made while it runs is charged to it
// and refunded when it goes; the line is the one being evaluated, for the error texts.
struct Sandbox {
    int64_t memory = 0;
    int64_t steps = 0;
    int depth = 0;
    int line = 1;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(maxRenderMilliseconds);

    [[noreturn]] void outOfMemory() const {
        fail(line, QStringLiteral("die Vorlage braucht mehr als %1 MB Speicher").arg(maxMemoryBytes >> 20));
    }
    // Fails unless `bytes` more would still fit.
    void need(int64_t bytes) const {
        if (bytes > maxMemoryBytes - memory)
            outOfMemory();
    }
    void charge(int64_t bytes) {
        need(bytes);
        memory += bytes;
        checkClock();
    }
    void refund(int64_t bytes) { memory -= bytes; }
    void step(int64_t count = 1) {
        steps += count;
        if (steps > maxSteps)
            fail(line, QStringLiteral("mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)"));
        checkClock();
    }
    void checkClock() const {
        if (std::chrono::steady_clock::now() > deadline)
            fail(
                line,
                QStringLiteral("die Vorlage läuft länger als %1 Sekunden").arg(maxRenderMilliseconds / 1000));
    }
};

// The sandbox of the render running on this thread; none while parsing.
extern constinit thread_local Sandbox* sandbox;

// One level of evaluation: statements, expressions, calls and every level of a value walked.
// Bounded, so that no template drives the native stack deep.
struct Level {
    Level() {
        if (sandbox && ++sandbox->depth > maxEvaluationDepth) {
            --sandbox->depth;
            fail(sandbox->line, QStringLiteral("die Auswertung ist tiefer als %1 Ebenen verschachtelt")
                                    .arg(maxEvaluationDepth));
        }
    }
    ~Level() {
        if (sandbox)
            --sandbox->depth;
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

// A charge that is returned with the object holding it.
struct Charge {
    Sandbox* owner = sandbox;
    int64_t bytes = 0;
    void add(int64_t more) {
        if (owner) {
            owner->charge(more);
            bytes += more;
        }
    }
    ~Charge() {
        if (owner)
            owner->refund(bytes);
    }
};

// Would a string under construction of `bytes` still fit?
inline void needBytes(size_t bytes) {
    if (sandbox)
        sandbox->need(int64_t(bytes));
}

} // namespace SesviraKit::Jinja
