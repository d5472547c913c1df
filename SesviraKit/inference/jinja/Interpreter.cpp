/*
 * Walks a parsed template tree and builds its text. render sets up the sandbox and the global
 * scope, then run handles statements while eval, which calls itself for nested operands, computes
 * the values they need. Both work on one scope stack, whose last entry is the innermost scope, and
 * on one output string. Loops push a scope; macros swap in a stack of their own; macros and block
 * assignments also swap the output to capture text. Break and continue travel upward as LoopSignal
 * return values, errors as exceptions, so whatever was swapped must be put back on both paths.
 */
#include "Interpreter.h"

#include "SesviraKit/inference/jinja/Builtins.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace SesviraKit::Jinja {

// A namespace can be assigned as an attribute of itself or of another namespace, and such a cycle
// of shared pointers would never be freed. Emptying the namespaces that are still alive breaks the
// cycle.
Interpreter::~Interpreter() {
    for (const auto& weak : namespaces)
        if (const auto ns = weak.lock())
            ns->clear();
}

// Searches from the innermost scope outwards, so a loop variable hides a global of the same name.
// An unknown name yields an empty Value instead of an error.
Value Interpreter::lookup(const std::string& name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        const auto found = (*it)->find(name);
        if (found != (*it)->end())
            return found->second;
    }
    return {};
}

void Interpreter::append(const std::string& text, int line) {
    // Checked before the text is added, so the output never grows past the limit. During a
    // capture, out holds only the captured part, and the limit applies to that part.
    if (int64_t(out.size() + text.size()) > maxOutputBytes)
        fail(line, QStringLiteral("die Ausgabe ist größer als 8 MB"));
    at(line);
    box().charge(int64_t(text.size()));
    out += text;
}

// Ends a capture: returns what was collected in out and puts the saved outer text back. With out
// "cd" and saved "ab" it returns "cd", leaving out as "ab" and saved empty. The refund offsets
// what append charged for the taken text, which is no longer part of the output.
std::string Interpreter::takeOutput(std::string& saved) {
    std::string taken;
    std::swap(taken, out);
    std::swap(out, saved);
    box().refund(int64_t(taken.size()));
    return taken;
}

// Stops at the first node that reports a break or continue and hands the signal up, so the rest of
// the body is skipped.
LoopSignal Interpreter::run(const Body& body) {
    for (const auto& node : body) {
        const LoopSignal signal = run(*node);
        if (signal.kind != LoopSignal::none)
            return signal;
    }
    return {};
}

LoopSignal Interpreter::run(const Node& n) {
    at(n.line);
    Level level;
    switch (n.kind) {
    case Node::Kind::text:
        append(n.text, n.line);
        break;
    case Node::Kind::output: {
        const Value v = eval(*n.expr);
        append(v.type == Value::Type::string ? v.s() : toText(v), n.line);
        break;
    }
    case Node::Kind::conditional:
        // The signal of the chosen branch is returned as it is; that is how a break inside a
        // condition reaches the loop around it.
        for (const auto& [condition, branch] : n.branches)
            if (truthy(eval(*condition)))
                return run(branch);
        return run(n.otherwise);
    case Node::Kind::loop:
        return loop(n);
    case Node::Kind::assign:
        assign(n, eval(*n.expr));
        break;
    case Node::Kind::assignBlock: {
        std::string saved;
        std::swap(saved, out);
        LoopSignal signal;
        try {
            signal = run(n.body);
        } catch (...) {
            // The outer text has to return before the exception goes on. The partly captured text
            // is dropped.
            std::swap(saved, out);
            throw;
        }
        // Runs before the signal is looked at, so the outer output is restored even when a break
        // leaves the block.
        std::string captured = takeOutput(saved);
        // A break or continue inside the block leaves it unassigned and acts on the loop around.
        if (signal.kind != LoopSignal::none)
            return signal;
        assign(n, Value::string(std::move(captured)));
        break;
    }
    case Node::Kind::macro:
        scopes.back()->insert_or_assign(n.targets[0], macro(n));
        break;
    case Node::Kind::loopBreak:
        return {LoopSignal::breakLoop};
    case Node::Kind::loopContinue:
        return {LoopSignal::continueLoop};
    }
    return {};
}

// Plain names are written to the innermost scope, so a value set inside a loop is gone after it.
// An attribute write changes the map that the looked-up Value shares with its scope, which lets a
// namespace carry results out of a loop.
void Interpreter::assign(const Node& n, const Value& v) {
    if (!n.attribute.empty()) {
        const Value target = lookup(n.targets[0]);
        if (target.type != Value::Type::map || !target.map->isNamespace)
            fail(n.line, QStringLiteral("„%1“ ist kein namespace").arg(QString::fromStdString(n.targets[0])));
        target.map->set(n.attribute, v);
        return;
    }
    if (n.targets.size() == 1) {
        scopes.back()->insert_or_assign(n.targets[0], v);
        return;
    }
    const Value items = iterate(v, n.line);
    // Unpacking here demands an exact match: two names with three values fail. Loop targets are
    // more lenient.
    if (items.items().size() != n.targets.size())
        fail(n.line, QStringLiteral("die Zahl der Werte passt nicht zu den Namen"));
    for (size_t i = 0; i < n.targets.size(); ++i)
        scopes.back()->insert_or_assign(n.targets[i], items.items()[i]);
}

// The sequence is evaluated before the new scope is pushed, so it can't see the loop's own
// variables. One scope serves all passes: what the body sets in one pass is still there in the
// next.
LoopSignal Interpreter::loop(const Node& n) {
    const Value all = iterate(eval(*n.expr), n.line);
    auto scope = std::make_shared<Scope>();
    scopes.push_back(scope);
    // Pops the scope on every way out, including the early return for an empty sequence and
    // exceptions.
    struct Pop {
        Interpreter& i;
        ~Pop() { i.scopes.pop_back(); }
    } pop{*this};
    // With several targets, missing parts become empty Values and surplus ones are ignored: the
    // item [1] for targets a, b gives a = 1 and an empty b.
    const auto bind = [&](const Value& item) {
        if (n.targets.size() == 1) {
            (*scope)[n.targets[0]] = item;
            return;
        }
        const Value parts = iterate(item, n.line);
        for (size_t t = 0; t < n.targets.size(); ++t)
            (*scope)[n.targets[t]] = t < parts.items().size() ? parts.items()[t] : Value();
    };
    Value kept = all;
    // The filter runs over the whole sequence before the first pass, because loop.length,
    // loop.last and the neighbours must count only kept items. Filtering 1 to 5 for odd numbers
    // gives a length of 3. While it runs, "loop" still means an outer loop, if there is one.
    if (n.filter) {
        ValueList items;
        for (const Value& item : all.items()) {
            step(n.line);
            bind(item);
            if (truthy(eval(*n.filter)))
                items.push_back(item);
        }
        kept = Value::makeList(std::move(items));
    }
    const ValueList& items = kept.items();
    // Also taken when the filter rejected everything. A break in this branch is returned and so
    // acts on the loop further out.
    if (items.empty())
        return run(n.otherwise);
    const int64_t count = int64_t(items.size());
    for (int64_t i = 0; i < count; ++i) {
        step(n.line);
        bind(items[size_t(i)]);
        (*scope)["loop"] = loopInfo(items, i);
        // Continue needs no handling, since the body has already stopped and the next pass
        // follows. Neither signal leaves the loop from here.
        const LoopSignal signal = run(n.body);
        if (signal.kind == LoopSignal::breakLoop)
            break;
    }
    return {};
}

// Builds a new map for each pass. For three items and i = 0, index is 1, revindex 3, revindex0 2,
// previtem is empty and nextitem is the second item.
Value Interpreter::loopInfo(const ValueList& items, int64_t i) {
    const int64_t count = int64_t(items.size());
    Value info = Value::makeMap();
    info.map->setFresh({{"index0", Value::integer(i)},
                        {"index", Value::integer(i + 1)},
                        {"revindex", Value::integer(count - i)},
                        {"revindex0", Value::integer(count - i - 1)},
                        {"first", Value::boolean(i == 0)},
                        {"last", Value::boolean(i == count - 1)},
                        {"length", Value::integer(count)},
                        {"previtem", i > 0 ? items[size_t(i - 1)] : Value()},
                        {"nextitem", i + 1 < count ? items[size_t(i + 1)] : Value()}});
    return info;
}

// The function keeps a bare pointer to the node, so the template tree must outlive it. The globals
// are held weakly because the macro may itself be stored in them, and a strong pointer would form
// a cycle. scopes must not be empty here; render pushes the globals first.
Value Interpreter::macro(const Node& n) {
    const Node* node = &n;
    const std::weak_ptr<Scope> globals = scopes.front();
    return Value::function([node, globals](Interpreter& in, CallArgs& args) {
        if (++in.callDepth > maxCallDepth) {
            // Undone by hand, as Leave doesn't exist yet and its destructor won't run for this
            // failure.
            --in.callDepth;
            fail(args.line, QStringLiteral("Makros rufen sich tiefer als %1 Ebenen auf").arg(maxCallDepth));
        }
        struct Leave {
            Interpreter& in;
            ~Leave() { --in.callDepth; }
        } leave{in};
        auto scope = std::make_shared<Scope>();
        // The body sees only the globals and its own scope, never the caller's loop variables. The
        // caller's stack waits in saved until the call ends.
        std::vector<std::shared_ptr<Scope>> saved{globals.lock(), scope};
        std::swap(saved, in.scopes);
        std::string output;
        std::swap(output, in.out);
        try {
            // Defaults are evaluated inside the macro: they see the earlier parameters, not the
            // caller's variables.
            for (size_t p = 0; p < node->params.size(); ++p) {
                // A positional argument wins over a keyword, a keyword over the default, and with
                // none of them the parameter is empty. For parameters a, b=a and the call f(1), b
                // becomes 1. Surplus positional arguments are ignored.
                const auto& [name, fallback] = node->params[p];
                if (p < args.positional.size())
                    (*scope)[name] = args.positional[p];
                else if (const Value* v = args.keyword(name.c_str()))
                    (*scope)[name] = *v;
                else if (fallback)
                    (*scope)[name] = in.eval(*fallback);
                else
                    (*scope)[name] = Value();
            }
            // The signal is dropped, so a break in a macro body can't end a loop of the caller.
            in.run(node->body);
        } catch (...) {
            std::swap(saved, in.scopes);
            std::swap(output, in.out);
            throw;
        }
        std::swap(saved, in.scopes);
        return Value::string(in.takeOutput(output));
    });
}

Value Interpreter::eval(const Expr& e) {
    at(e.line);
    Level level;
    switch (e.kind) {
    case Expr::Kind::literal:
        return e.literal;
    case Expr::Kind::name:
        return lookup(e.name);
    case Expr::Kind::attribute:
        return member(eval(*e.args[0]), Value::string(e.name));
    case Expr::Kind::index:
        return member(eval(*e.args[0]), eval(*e.args[1]));
    case Expr::Kind::slice:
        return slice(e);
    case Expr::Kind::call:
        return call(e);
    case Expr::Kind::filter:
        return filter(e);
    case Expr::Kind::test: {
        const bool result = test(e);
        return Value::boolean(e.negated ? !result : result);
    }
    case Expr::Kind::negate: {
        const Value v = eval(*e.args[0]);
        if (v.type == Value::Type::integer) {
            int64_t negated = 0;
            // The smallest 64-bit integer has no positive counterpart, so negating it is reported
            // as an overflow.
            if (__builtin_sub_overflow(int64_t(0), v.i, &negated))
                overflow(e.line);
            return Value::integer(negated);
        }
        if (v.type == Value::Type::number)
            return Value::number(-v.d);
        fail(e.line, QStringLiteral("nur Zahlen lassen sich verneinen"));
    }
    case Expr::Kind::binary:
        return binary(e);
    // The result is one of the operands, not a boolean, and the right one is evaluated only if the
    // left is truthy.
    case Expr::Kind::logicalAnd: {
        Value left = eval(*e.args[0]);
        return truthy(left) ? eval(*e.args[1]) : left;
    }
    case Expr::Kind::logicalOr: {
        Value left = eval(*e.args[0]);
        return truthy(left) ? left : eval(*e.args[1]);
    }
    case Expr::Kind::logicalNot:
        return Value::boolean(!truthy(eval(*e.args[0])));
    case Expr::Kind::conditional:
        if (truthy(eval(*e.args[0])))
            return eval(*e.args[1]);
        // A conditional without an else part gives an empty Value when its condition fails.
        return e.args.size() > 2 ? eval(*e.args[2]) : Value();
    case Expr::Kind::listLiteral: {
        ValueList items;
        for (const auto& a : e.args)
            items.push_back(eval(*a));
        return Value::makeList(std::move(items));
    }
    case Expr::Kind::mapLiteral: {
        Value v = Value::makeMap();
        // Keys and values alternate in args. Every key is turned into text, whatever its type.
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
            const Value key = eval(*e.args[i]);
            v.map->set(toText(key), eval(*e.args[i + 1]));
        }
        return v;
    }
    }
    return {};
}

Value Interpreter::slice(const Expr& e) {
    const Value subject = eval(*e.args[0]);
    // A bound left out in the template is a null entry in args and becomes nullopt, so its default
    // can depend on the step's direction.
    const auto bound = [&](int k) -> std::optional<int64_t> {
        if (!e.args[size_t(k)])
            return std::nullopt;
        const Value v = eval(*e.args[size_t(k)]);
        if (v.type != Value::Type::integer)
            fail(e.line, QStringLiteral("Ausschnittgrenzen müssen ganze Zahlen sein"));
        return v.i;
    };
    const auto start = bound(1), stop = bound(2), stepValue = bound(3);
    const int64_t stepBy = stepValue.value_or(1);
    if (stepBy == 0)
        fail(e.line, QStringLiteral("die Schrittweite eines Ausschnitts darf nicht 0 sein"));
    // Python's slice semantics. Bounds and steps may be any 64-bit numbers: an index that
    // would step past the end of the range stops the slice instead of wrapping around.
    const auto indices = [&](int64_t size) {
        // Negative bounds count from the end: for size 5, [-2:] runs from 3 up to 5 and picks 3
        // and 4. Going backwards the limits shift by one, so that -1 can mean "before the first
        // item": [::-1] starts at 4 and ends after 0.
        const auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
            if (!v)
                return fallback;
            const int64_t x = *v < 0 ? *v + size : *v;
            return stepBy > 0 ? std::clamp<int64_t>(x, 0, size) : std::clamp<int64_t>(x, -1, size - 1);
        };
        const int64_t from = clamp(start, stepBy > 0 ? 0 : size - 1);
        const int64_t to = clamp(stop, stepBy > 0 ? size : -1);
        std::vector<size_t> out;
        for (int64_t i = from; stepBy > 0 ? i < to : i > to;) {
            out.push_back(size_t(i));
            if (__builtin_add_overflow(i, stepBy, &i))
                break;
        }
        return out;
    };
    if (subject.type == Value::Type::list) {
        ValueList items;
        for (size_t i : indices(int64_t(subject.items().size())))
            items.push_back(subject.items()[i]);
        return Value::makeList(std::move(items));
    }
    if (subject.type == Value::Type::string) {
        // Slicing counts code points, not bytes, so a multi-byte UTF-8 character is never cut
        // apart.
        const std::u32string chars = codePoints(subject.s());
        std::u32string result;
        for (size_t i : indices(int64_t(chars.size())))
            result += chars[i];
        return Value::string(fromCodePoints(result));
    }
    fail(e.line, QStringLiteral("dieser Wert lässt sich nicht ausschneiden"));
}

// Evaluates the arguments in written order, starting at from, as args[0] holds the callee or the
// subject. keywords runs parallel to args, with an empty entry marking a positional argument.
CallArgs Interpreter::arguments(const Expr& e, size_t from) {
    CallArgs args;
    args.line = e.line;
    for (size_t i = from; i < e.args.size(); ++i) {
        Value v = eval(*e.args[i]);
        if (e.keywords[i].empty())
            args.positional.push_back(std::move(v));
        else
            args.keywords.emplace_back(e.keywords[i], std::move(v));
    }
    return args;
}

Value Interpreter::call(const Expr& e) {
    step(e.line);
    const Expr& callee = *e.args[0];
    // Methods are dispatched by name on the object's type; the attribute itself is not evaluated
    // as a value first. The object is evaluated before the arguments.
    if (callee.kind == Expr::Kind::attribute) {
        const Value object = eval(*callee.args[0]);
        CallArgs args = arguments(e, 1);
        if (object.type == Value::Type::string)
            return stringMethod(object.s(), callee.name, args);
        if (object.type == Value::Type::map)
            return mapMethod(*this, object, callee.name, args);
        fail(e.line,
             QStringLiteral("„%1“ lässt sich nicht aufrufen").arg(QString::fromStdString(callee.name)));
    }
    const Value f = eval(callee);
    CallArgs args = arguments(e, 1);
    if (f.type != Value::Type::callable)
        fail(e.line, QStringLiteral("„%1“ lässt sich nicht aufrufen")
                         .arg(QString::fromStdString(callee.kind == Expr::Kind::name ? callee.name : "?")));
    return (*f.fn)(*this, args);
}

bool Interpreter::test(const Expr& e) {
    step(e.line);
    const Value subject = eval(*e.args[0]);
    CallArgs args = arguments(e, 1);
    return testValue(e.name, subject, args);
}

Value Interpreter::filter(const Expr& e) {
    step(e.line);
    const Value v = eval(*e.args[0]);
    CallArgs args = arguments(e, 1);
    return filterValue(*this, e.name, v, args, e.line);
}

// Both operands are always evaluated; the short-circuiting operators are handled in eval.
// Operators that accept other types come first, so whatever reaches the number check below must be
// arithmetic.
Value Interpreter::binary(const Expr& e) {
    const std::string& op = e.name;
    const Value a = eval(*e.args[0]);
    const Value b = eval(*e.args[1]);
    if (op == "==")
        return Value::boolean(equal(a, b));
    if (op == "!=")
        return Value::boolean(!equal(a, b));
    // The operands change places: the container stands on the right in the template but is the
    // first argument of contains.
    if (op == "in")
        return Value::boolean(contains(b, a, e.line));
    if (op == "not in")
        return Value::boolean(!contains(b, a, e.line));
    // "~" joins any two values as text, while "+" joins only two strings. "a" + 1 falls through to
    // the number check and fails.
    if (op == "~" || (op == "+" && a.type == Value::Type::string && b.type == Value::Type::string)) {
        const std::string x = toText(a), y = toText(b);
        needBytes(x.size() + y.size());
        return Value::string(x + y);
    }
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
        if (!((a.isNumber() && b.isNumber()) ||
              (a.type == Value::Type::string && b.type == Value::Type::string)))
            fail(e.line, QStringLiteral("diese Werte lassen sich nicht vergleichen"));
        const int c = compareValues(a, b);
        return Value::boolean(op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0);
    }
    if (op == "+" && a.type == Value::Type::list && b.type == Value::Type::list) {
        // The memory is asked for before the joined list is built; a itself stays unchanged.
        needBytes((a.items().size() + b.items().size()) * sizeof(Value));
        ValueList items = a.items();
        items.insert(items.end(), b.items().begin(), b.items().end());
        return Value::makeList(std::move(items));
    }
    if (!a.isNumber() || !b.isNumber())
        fail(e.line, QStringLiteral("„%1“ verlangt Zahlen").arg(QString::fromStdString(op)));
    const bool integers = a.type == Value::Type::integer && b.type == Value::Type::integer;
    if (op == "/") {
        if (b.asDouble() == 0)
            fail(e.line, QStringLiteral("Division durch null"));
        // Always a floating-point result, even for two integers: 7 / 2 is 3.5.
        return Value::number(a.asDouble() / b.asDouble());
    }
    if (op == "//" || op == "%") {
        if (b.asDouble() == 0)
            fail(e.line, QStringLiteral("Division durch null"));
        if (integers) {
            // The one quotient that does not fit: the smallest number divided by -1.
            if (b.i == -1) {
                // Dividing by -1 never leaves a remainder. The C++ operator would be undefined for
                // the smallest number here too.
                if (op == "%")
                    return Value::integer(0);
                int64_t negated = 0;
                if (__builtin_sub_overflow(int64_t(0), a.i, &negated))
                    overflow(e.line);
                return Value::integer(negated);
            }
            // C++ truncates towards zero, but templates expect Python's rounding down, where the
            // remainder takes the divisor's sign. -7 and 2 give q = -3, r = -1 at first, then -4
            // and 1.
            int64_t q = a.i / b.i, r = a.i % b.i;
            if (r != 0 && ((r < 0) != (b.i < 0))) {
                --q;
                r += b.i;
            }
            return Value::integer(op == "//" ? q : r);
        }
        const double q = std::floor(a.asDouble() / b.asDouble());
        return Value::number(op == "//" ? q : a.asDouble() - q * b.asDouble());
    }
    if (integers) {
        int64_t result = 0;
        // Anything that is neither "+" nor "-" is multiplied here and in the floating-point case
        // below.
        const bool overflowed = op == "+"   ? __builtin_add_overflow(a.i, b.i, &result)
                                : op == "-" ? __builtin_sub_overflow(a.i, b.i, &result)
                                            : __builtin_mul_overflow(a.i, b.i, &result);
        if (overflowed)
            overflow(e.line);
        return Value::integer(result);
    }
    const double x = a.asDouble(), y = b.asDouble();
    return Value::number(op == "+" ? x + y : op == "-" ? x - y : x * y);
}

std::string render(const Body& body, const QJsonObject& context) {
    Sandbox limits;
    // Makes limits the current sandbox and restores the previous one on exit, also after an
    // exception, so renders can nest. Declared after limits, it is destroyed first, and the
    // pointer never refers to a dead sandbox.
    struct Enter {
        Sandbox* previous = sandbox;
        explicit Enter(Sandbox& s) { sandbox = &s; }
        ~Enter() { sandbox = previous; }
    } enter(limits);
    std::string output;
    {
        // The inner block ends the interpreter and its values while the sandbox is still set; only
        // the output text outlives it.
        Interpreter in;
        auto globals = globalFunctions();
        // Context entries are written over the built-in functions, so an entry named "range"
        // replaces that function for this render.
        for (auto it = context.begin(); it != context.end(); ++it)
            (*globals)[it.key().toStdString()] = fromJson(it.value());
        in.scopes.push_back(globals);
        in.run(body);
        output = std::move(in.out);
    }
    return output;
}

} // namespace SesviraKit::Jinja
