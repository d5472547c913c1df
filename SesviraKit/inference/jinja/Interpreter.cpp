#include "Interpreter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace SesviraKit::Jinja {

namespace {

// A whole number of a float, as Python's int() does, where it fits.
int64_t wholeNumber(double d, int line) {
    if (std::isnan(d))
        return 0;
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        overflow(line);
    return int64_t(d);
}

} // namespace

Interpreter::~Interpreter() {
    for (const auto& weak : namespaces)
        if (const auto ns = weak.lock())
            ns->clear();
}

Value Interpreter::lookup(const std::string& name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        const auto found = (*it)->find(name);
        if (found != (*it)->end())
            return found->second;
    }
    return {};
}

void Interpreter::append(const std::string& text, int line) {
    if (int64_t(out.size() + text.size()) > maxOutputBytes)
        fail(line, QStringLiteral("die Ausgabe ist größer als 8 MB"));
    at(line);
    box().charge(int64_t(text.size()));
    out += text;
}

std::string Interpreter::takeOutput(std::string& saved) {
    std::string taken;
    std::swap(taken, out);
    std::swap(out, saved);
    box().refund(int64_t(taken.size()));
    return taken;
}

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
        try {
            run(n.body);
        } catch (...) {
            std::swap(saved, out);
            throw;
        }
        assign(n, Value::string(takeOutput(saved)));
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
    if (items.items().size() != n.targets.size())
        fail(n.line, QStringLiteral("die Zahl der Werte passt nicht zu den Namen"));
    for (size_t i = 0; i < n.targets.size(); ++i)
        scopes.back()->insert_or_assign(n.targets[i], items.items()[i]);
}

LoopSignal Interpreter::loop(const Node& n) {
    const Value all = iterate(eval(*n.expr), n.line);
    auto scope = std::make_shared<Scope>();
    scopes.push_back(scope);
    struct Pop {
        Interpreter& i;
        ~Pop() { i.scopes.pop_back(); }
    } pop{*this};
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
    if (items.empty())
        return run(n.otherwise);
    const int64_t count = int64_t(items.size());
    for (int64_t i = 0; i < count; ++i) {
        step(n.line);
        bind(items[size_t(i)]);
        (*scope)["loop"] = loopInfo(items, i);
        const LoopSignal signal = run(n.body);
        if (signal.kind == LoopSignal::breakLoop)
            break;
    }
    return {};
}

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

Value Interpreter::macro(const Node& n) {
    const Node* node = &n;
    const std::weak_ptr<Scope> globals = scopes.front();
    return Value::function([node, globals](Interpreter& in, CallArgs& args) {
        if (++in.callDepth > maxCallDepth) {
            --in.callDepth;
            fail(args.line, QStringLiteral("Makros rufen sich tiefer als %1 Ebenen auf").arg(maxCallDepth));
        }
        struct Leave {
            Interpreter& in;
            ~Leave() { --in.callDepth; }
        } leave{in};
        auto scope = std::make_shared<Scope>();
        for (size_t p = 0; p < node->params.size(); ++p) {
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
        std::vector<std::shared_ptr<Scope>> saved{globals.lock(), scope};
        std::swap(saved, in.scopes);
        std::string output;
        std::swap(output, in.out);
        try {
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
        return e.args.size() > 2 ? eval(*e.args[2]) : Value();
    case Expr::Kind::listLiteral: {
        ValueList items;
        for (const auto& a : e.args)
            items.push_back(eval(*a));
        return Value::makeList(std::move(items));
    }
    case Expr::Kind::mapLiteral: {
        Value v = Value::makeMap();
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
        const std::u32string chars = codePoints(subject.s());
        std::u32string result;
        for (size_t i : indices(int64_t(chars.size())))
            result += chars[i];
        return Value::string(fromCodePoints(result));
    }
    fail(e.line, QStringLiteral("dieser Wert lässt sich nicht ausschneiden"));
}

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

std::string Interpreter::stripped(const std::string& s, const Value& chars, bool left, bool right) {
    bool strip[256] = {};
    for (unsigned char c : chars.type == Value::Type::string ? chars.s() : std::string(" \t\n\r\f\v"))
        strip[c] = true;
    size_t from = 0, to = s.size();
    if (left)
        while (from < to && strip[static_cast<unsigned char>(s[from])])
            ++from;
    if (right)
        while (to > from && strip[static_cast<unsigned char>(s[to - 1])])
            --to;
    return s.substr(from, to - from);
}

Value Interpreter::stringMethod(const std::string& s, const std::string& name, const CallArgs& args) {
    const Value a0 = args.at(0);
    if (name == "startswith" || name == "endswith") {
        const auto matches = [&](const std::string& affix) {
            return affix.size() <= s.size() &&
                   (name == "startswith" ? s.compare(0, affix.size(), affix) == 0
                                         : s.compare(s.size() - affix.size(), affix.size(), affix) == 0);
        };
        if (a0.type == Value::Type::list) {
            for (const Value& v : a0.items())
                if (matches(v.s()))
                    return Value::boolean(true);
            return Value::boolean(false);
        }
        return Value::boolean(matches(toText(a0)));
    }
    if (name == "strip")
        return Value::string(stripped(s, a0, true, true));
    if (name == "lstrip")
        return Value::string(stripped(s, a0, true, false));
    if (name == "rstrip")
        return Value::string(stripped(s, a0, false, true));
    if (name == "split") {
        ValueList parts;
        const Value limit = args.at(1, "maxsplit");
        // A negative limit, as in Python, splits at every separator.
        int64_t left = limit.type == Value::Type::integer && limit.i >= 0 ? limit.i : -1;
        if (a0.type != Value::Type::string) {
            size_t i = 0;
            for (;;) {
                while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
                    ++i;
                if (i >= s.size())
                    break;
                size_t j = i;
                if (left == 0) {
                    parts.push_back(Value::string(stripped(s.substr(i), Value(), false, true)));
                    break;
                }
                while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
                    ++j;
                parts.push_back(Value::string(s.substr(i, j - i)));
                if (left > 0)
                    --left;
                i = j;
            }
            return Value::makeList(std::move(parts));
        }
        const std::string& separator = a0.s();
        if (separator.empty())
            fail(args.line, QStringLiteral("split mit leerem Trennzeichen"));
        size_t from = 0;
        for (;;) {
            const size_t at = left == 0 ? std::string::npos : findText(s, separator, from);
            if (at == std::string::npos) {
                parts.push_back(Value::string(s.substr(from)));
                break;
            }
            parts.push_back(Value::string(s.substr(from, at - from)));
            from = at + separator.size();
            if (left > 0)
                --left;
        }
        return Value::makeList(std::move(parts));
    }
    if (name == "upper" || name == "lower") {
        const QString q = QString::fromStdString(s);
        return Value::string((name == "upper" ? q.toUpper() : q.toLower()).toStdString());
    }
    if (name == "replace") {
        const std::string from = toText(a0), to = toText(args.at(1));
        if (from.empty())
            return Value::string(s);
        std::string result;
        TextBuilder text(result);
        size_t at = 0;
        for (;;) {
            const size_t found = findText(s, from, at);
            if (found == std::string::npos)
                break;
            text.add(std::string_view(s).substr(at, found - at));
            text.add(to);
            at = found + from.size();
        }
        text.add(std::string_view(s).substr(at));
        return Value::string(std::move(result));
    }
    if (name == "title" || name == "capitalize") {
        QString q = QString::fromStdString(s).toLower();
        bool start = true;
        for (QChar& c : q) {
            if (start && c.isLetter())
                c = c.toUpper();
            start = name == "title" ? !c.isLetterOrNumber() : false;
            if (name == "capitalize" && c.isLetter())
                start = false;
        }
        return Value::string(q.toStdString());
    }
    fail(args.line,
         QStringLiteral("unbekannte Methode „%1“ einer Zeichenkette").arg(QString::fromStdString(name)));
}

Value Interpreter::mapMethod(const Value& object, const std::string& name, const CallArgs& args) {
    if (name == "get") {
        const Value* v = object.map->find(toText(args.at(0)));
        return v ? *v : (args.positional.size() > 1 ? args.positional[1] : Value::none());
    }
    if (name == "items" || name == "keys" || name == "values") {
        ValueList items;
        items.reserve(object.map->entries.size());
        for (const auto& [k, v] : object.map->entries) {
            if (name == "items")
                items.push_back(Value::makeList({Value::string(k), v}));
            else
                items.push_back(name == "keys" ? Value::string(k) : v);
        }
        return Value::makeList(std::move(items));
    }
    const Value* v = object.map->find(name);
    if (v && v->type == Value::Type::callable) {
        CallArgs copy = args;
        const Value f = *v;
        return (*f.fn)(*this, copy);
    }
    fail(args.line, QStringLiteral("unbekannte Methode „%1“").arg(QString::fromStdString(name)));
}

Value Interpreter::call(const Expr& e) {
    step(e.line);
    const Expr& callee = *e.args[0];
    if (callee.kind == Expr::Kind::attribute) {
        const Value object = eval(*callee.args[0]);
        CallArgs args = arguments(e, 1);
        if (object.type == Value::Type::string)
            return stringMethod(object.s(), callee.name, args);
        if (object.type == Value::Type::map)
            return mapMethod(object, callee.name, args);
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

bool Interpreter::testValue(const std::string& name, const Value& v, const CallArgs& args) {
    if (name == "defined")
        return v.defined();
    if (name == "undefined")
        return !v.defined();
    if (name == "none")
        return v.type == Value::Type::none;
    if (name == "string")
        return v.type == Value::Type::string;
    if (name == "number")
        return v.isNumber();
    if (name == "integer")
        return v.type == Value::Type::integer;
    if (name == "float")
        return v.type == Value::Type::number;
    if (name == "boolean")
        return v.type == Value::Type::boolean;
    if (name == "true")
        return v.type == Value::Type::boolean && v.b;
    if (name == "false")
        return v.type == Value::Type::boolean && !v.b;
    if (name == "mapping")
        return v.type == Value::Type::map;
    if (name == "sequence" || name == "iterable")
        return v.type == Value::Type::list || v.type == Value::Type::string || v.type == Value::Type::map;
    if (name == "callable")
        return v.type == Value::Type::callable;
    if (name == "equalto" || name == "eq" || name == "==")
        return equal(v, args.at(0));
    if (name == "ne" || name == "!=")
        return !equal(v, args.at(0));
    if (name == "odd" || name == "even")
        return v.type == Value::Type::integer && ((v.i % 2 != 0) == (name == "odd"));
    if (name == "in")
        return contains(args.at(0), v, args.line);
    fail(args.line, QStringLiteral("unbekannter Test „%1“").arg(QString::fromStdString(name)));
}

bool Interpreter::test(const Expr& e) {
    step(e.line);
    const Value subject = eval(*e.args[0]);
    CallArgs args = arguments(e, 1);
    return testValue(e.name, subject, args);
}

Value Interpreter::attributeOf(const Value& item, const std::string& path) {
    Value current = item;
    size_t from = 0;
    for (;;) {
        const size_t dot = path.find('.', from);
        current =
            member(current, Value::string(path.substr(from, dot == std::string::npos ? dot : dot - from)));
        if (dot == std::string::npos)
            return current;
        from = dot + 1;
    }
}

Value Interpreter::filter(const Expr& e) {
    step(e.line);
    const Value v = eval(*e.args[0]);
    CallArgs args = arguments(e, 1);
    const std::string& name = e.name;
    if (name == "length" || name == "count") {
        switch (v.type) {
        case Value::Type::string:
            return Value::integer(int64_t(codePoints(v.s()).size()));
        case Value::Type::list:
            return Value::integer(int64_t(v.items().size()));
        case Value::Type::map:
            return Value::integer(int64_t(v.map->entries.size()));
        default:
            return Value::integer(0);
        }
    }
    if (name == "tojson") {
        const Value indent = args.at(0, "indent");
        return Value::string(toJson(v, indent.type == Value::Type::integer ? indent.i : -1));
    }
    if (name == "safe")
        return v;
    if (name == "string")
        return v.type == Value::Type::string ? v : Value::string(toText(v));
    if (name == "trim")
        return Value::string(stripped(toText(v), args.at(0), true, true));
    if (name == "upper" || name == "lower" || name == "title" || name == "capitalize")
        return stringMethod(toText(v), name, args);
    if (name == "list")
        return iterate(v, e.line);
    if (name == "first" || name == "last") {
        const Value items = iterate(v, e.line);
        if (items.items().empty())
            return {};
        return name == "first" ? items.items().front() : items.items().back();
    }
    if (name == "reverse") {
        if (v.type == Value::Type::string) {
            std::u32string chars = codePoints(v.s());
            std::reverse(chars.begin(), chars.end());
            return Value::string(fromCodePoints(chars));
        }
        ValueList items = iterate(v, e.line).items();
        std::reverse(items.begin(), items.end());
        return Value::makeList(std::move(items));
    }
    if (name == "join") {
        const Value items = iterate(v, e.line);
        const std::string separator = toText(args.at(0, "d"));
        std::string joined;
        TextBuilder out(joined);
        for (size_t i = 0; i < items.items().size(); ++i) {
            if (i)
                out.add(separator);
            const Value& item = items.items()[i];
            out.add(item.type == Value::Type::string ? item.s() : toText(item));
        }
        return Value::string(std::move(joined));
    }
    if (name == "default" || name == "d") {
        const bool boolean = truthy(args.at(1, "boolean"));
        if (!v.defined() || (boolean && !truthy(v)))
            return args.at(0, "default_value");
        return v;
    }
    if (name == "selectattr" || name == "rejectattr") {
        const std::string attribute = toText(args.at(0));
        CallArgs testArgs;
        testArgs.line = e.line;
        for (size_t i = 2; i < args.positional.size(); ++i)
            testArgs.positional.push_back(args.positional[i]);
        ValueList kept;
        const Value items = iterate(v, e.line);
        for (const Value& item : items.items()) {
            step(e.line);
            const Value value = attributeOf(item, attribute);
            const bool passes = args.positional.size() > 1
                                    ? testValue(toText(args.positional[1]), value, testArgs)
                                    : truthy(value);
            if (passes == (name == "selectattr"))
                kept.push_back(item);
        }
        return Value::makeList(std::move(kept));
    }
    if (name == "map") {
        const Value* attribute = args.keyword("attribute");
        if (!attribute)
            fail(e.line, QStringLiteral("map wird nur mit attribute= unterstützt"));
        ValueList mapped;
        const Value items = iterate(v, e.line);
        for (const Value& item : items.items()) {
            step(e.line);
            mapped.push_back(attributeOf(item, toText(*attribute)));
        }
        return Value::makeList(std::move(mapped));
    }
    if (name == "sort") {
        ValueList items = iterate(v, e.line).items();
        const Value* attribute = args.keyword("attribute");
        const bool reverse = truthy(args.at(0, "reverse"));
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
            step(e.line);
            const Value x = attribute ? attributeOf(a, toText(*attribute)) : a;
            const Value y = attribute ? attributeOf(b, toText(*attribute)) : b;
            const int c = compareValues(x, y);
            return reverse ? c > 0 : c < 0;
        });
        return Value::makeList(std::move(items));
    }
    if (name == "items")
        return mapMethod(v.type == Value::Type::map ? v : Value::makeMap(), "items", args);
    if (name == "int") {
        if (v.type == Value::Type::number)
            return Value::integer(wholeNumber(v.d, e.line));
        if (v.type == Value::Type::string) {
            errno = 0;
            const long long parsed = std::strtoll(v.s().c_str(), nullptr, 10);
            if (errno == ERANGE)
                overflow(e.line);
            return Value::integer(parsed);
        }
        return v.type == Value::Type::integer ? v : Value::integer(0);
    }
    fail(e.line, QStringLiteral("unbekannter Filter „%1“").arg(QString::fromStdString(name)));
}

Value Interpreter::binary(const Expr& e) {
    const std::string& op = e.name;
    const Value a = eval(*e.args[0]);
    const Value b = eval(*e.args[1]);
    if (op == "==")
        return Value::boolean(equal(a, b));
    if (op == "!=")
        return Value::boolean(!equal(a, b));
    if (op == "in")
        return Value::boolean(contains(b, a, e.line));
    if (op == "not in")
        return Value::boolean(!contains(b, a, e.line));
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
        return Value::number(a.asDouble() / b.asDouble());
    }
    if (op == "//" || op == "%") {
        if (b.asDouble() == 0)
            fail(e.line, QStringLiteral("Division durch null"));
        if (integers) {
            // The one quotient that does not fit: the smallest number divided by -1.
            if (b.i == -1) {
                if (op == "%")
                    return Value::integer(0);
                int64_t negated = 0;
                if (__builtin_sub_overflow(int64_t(0), a.i, &negated))
                    overflow(e.line);
                return Value::integer(negated);
            }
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

namespace {

// How many numbers range(start, stop, step) gives, without overflowing on any 64-bit bounds.
uint64_t rangeLength(int64_t start, int64_t stop, int64_t stepBy) {
    if (stepBy > 0 ? start >= stop : start <= stop)
        return 0;
    const uint64_t distance =
        stepBy > 0 ? uint64_t(stop) - uint64_t(start) : uint64_t(start) - uint64_t(stop);
    const uint64_t stride = stepBy > 0 ? uint64_t(stepBy) : uint64_t(0) - uint64_t(stepBy);
    return distance / stride + (distance % stride != 0);
}

std::shared_ptr<Scope> builtins() {
    auto scope = std::make_shared<Scope>();
    (*scope)["namespace"] = Value::function([](Interpreter& in, CallArgs& args) {
        Value ns = Value::makeMap();
        ns.map->isNamespace = true;
        for (const auto& [k, v] : args.keywords)
            ns.map->set(k, v);
        in.namespaces.push_back(ns.map);
        return ns;
    });
    (*scope)["raise_exception"] = Value::function([](Interpreter&, CallArgs& args) -> Value {
        throw RaisedError{QString::fromStdString(toText(args.at(0)))};
    });
    (*scope)["strftime_now"] = Value::function([](Interpreter&, CallArgs& args) {
        const std::string format = toText(args.at(0));
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        const size_t n =
            format.size() < 128 ? std::strftime(buffer, sizeof buffer, format.c_str(), &local) : 0;
        return Value::string(std::string(buffer, n));
    });
    (*scope)["range"] = Value::function([](Interpreter&, CallArgs& args) {
        int64_t start = 0, stop = 0, stepBy = 1;
        for (const Value& v : args.positional)
            if (v.type != Value::Type::integer)
                fail(args.line, QStringLiteral("range verlangt ganze Zahlen"));
        if (args.positional.size() == 1) {
            stop = args.positional[0].i;
        } else if (args.positional.size() >= 2) {
            start = args.positional[0].i;
            stop = args.positional[1].i;
            if (args.positional.size() > 2)
                stepBy = args.positional[2].i;
        }
        if (stepBy == 0)
            fail(args.line, QStringLiteral("range mit Schrittweite 0"));
        const uint64_t count = rangeLength(start, stop, stepBy);
        if (count > uint64_t(maxSteps))
            fail(args.line, QStringLiteral("mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)"));
        needBytes(count * sizeof(Value));
        ValueList items;
        items.reserve(size_t(count));
        int64_t value = start;
        for (uint64_t k = 0; k < count; ++k) {
            items.push_back(Value::integer(value));
            if (k + 1 < count)
                value += stepBy; // stays within [start, stop)
        }
        return Value::makeList(std::move(items));
    });
    return scope;
}

} // namespace

std::string render(const Body& body, const QJsonObject& context) {
    Sandbox limits;
    struct Enter {
        Sandbox* previous = sandbox;
        explicit Enter(Sandbox& s) { sandbox = &s; }
        ~Enter() { sandbox = previous; }
    } enter(limits);
    std::string output;
    {
        Interpreter in;
        auto globals = builtins();
        for (auto it = context.begin(); it != context.end(); ++it)
            (*globals)[it.key().toStdString()] = fromJson(it.value());
        in.scopes.push_back(globals);
        in.run(body);
        output = std::move(in.out);
    }
    return output;
}

} // namespace SesviraKit::Jinja
