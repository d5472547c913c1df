#pragma once

#include "SesviraKit/inference/jinja/Syntax.h"

#include <QJsonObject>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace SesviraKit::Jinja {

// The arguments of a call, a filter or a test, the line of the call for the error texts.
struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
    int line = 0;

    const Value* keyword(const char* name) const {
        for (const auto& [k, v] : keywords)
            if (k == name)
                return &v;
        return nullptr;
    }
    Value at(size_t i, const char* name = nullptr) const {
        if (i < positional.size())
            return positional[i];
        if (name)
            if (const Value* v = keyword(name))
                return *v;
        return {};
    }
};

using Scope = std::map<std::string, Value>;

struct LoopSignal {
    enum Kind { none, breakLoop, continueLoop } kind = none;
};

// Runs a syntax tree in the sandbox of the render on this thread.
struct Interpreter {
    std::vector<std::shared_ptr<Scope>> scopes;
    std::string out;
    int callDepth = 0;
    // Namespaces can hold themselves; they are emptied when the render ends so that no cycle of
    // shared values outlives it.
    std::vector<std::weak_ptr<MapBox>> namespaces;

    ~Interpreter();

    Sandbox& box() { return *sandbox; }
    void at(int line) { box().line = line; }
    void step(int line, int64_t count = 1) {
        at(line);
        box().step(count);
    }

    Value lookup(const std::string& name) const;
    void append(const std::string& text, int line);
    // The output so far, taken out of the sandbox's account: it becomes a value of its own.
    std::string takeOutput(std::string& saved);

    LoopSignal run(const Body& body);
    LoopSignal run(const Node& n);
    void assign(const Node& n, const Value& v);
    LoopSignal loop(const Node& n);
    static Value loopInfo(const ValueList& items, int64_t i);
    Value macro(const Node& n);

    Value eval(const Expr& e);
    Value slice(const Expr& e);
    CallArgs arguments(const Expr& e, size_t from);
    Value call(const Expr& e);
    bool test(const Expr& e);
    Value filter(const Expr& e);
    Value binary(const Expr& e);
};

// Renders `body` with the entries of `context` (a JSON object) as variables, in a sandbox of its
// own; throws TemplateError on a violation and RaisedError for raise_exception().
std::string render(const Body& body, const QJsonObject& context);

} // namespace SesviraKit::Jinja
