/*
 * Carries out the string and map methods, the tests, the filters and the global functions that a
 * template calls by name. The methods, tests and filters compare the name with a chain of known
 * ones and hand an unknown one to fail together with the template line. They build on each other:
 * the attribute filters run testValue on each item, the case filters go through stringMethod and
 * the items filter through mapMethod. What outlives a call is kept in the Interpreter passed in,
 * which counts the steps of the attribute filters and of sorting and holds the maps made by
 * namespace().
 */
#include "Builtins.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace SesviraKit::Jinja {

namespace {

// Marks the bytes to remove in a table and then moves both ends inwards, so the order and
// repetition of `chars` do not matter: "xyaxy" with "yx" gives "a". Without a string in `chars`
// whitespace is removed; with an empty string nothing is.
std::string stripped(const std::string& s, const Value& chars, bool left, bool right) {
    bool strip[256] = {};
    for (unsigned char c : chars.type == Value::Type::string ? chars.s() : std::string(" \t\n\r\f\v"))
        strip[c] = true;
    size_t from = 0, to = s.size();
    if (left)
        while (from < to && strip[static_cast<unsigned char>(s[from])])
            ++from;
    // Stops at `from`, so a text made up entirely of stripped bytes ends as an empty range and `to
    // - from` cannot wrap.
    if (right)
        while (to > from && strip[static_cast<unsigned char>(s[to - 1])])
            --to;
    return s.substr(from, to - from);
}

// Follows a dotted path one member at a time: "a.b" looks up "a" in the item and then "b" in what
// that gave. Each part is passed on as a string, a part made of digits too.
Value attributeOf(const Value& item, const std::string& path) {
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

// A whole number of a float, as Python's int() does, where it fits.
int64_t wholeNumber(double d, int line) {
    // Has to come before the range check: comparisons with NaN are false, so the negated condition
    // below would take it for an overflow.
    if (std::isnan(d))
        return 0;
    // The upper bound is exclusive because 2^63 is a double but no longer an int64_t, and
    // converting a double outside the range is undefined behaviour.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        overflow(line);
    return int64_t(d);
}

// How many numbers range(start, stop, step) gives, without overflowing on any 64-bit bounds.
uint64_t rangeLength(int64_t start, int64_t stop, int64_t stepBy) {
    // `stepBy` must not be 0, as it becomes the divisor below; range checks that before calling.
    // Bounds that already lie the wrong way round for the direction give no numbers.
    if (stepBy > 0 ? start >= stop : start <= stop)
        return 0;
    // Subtracting as unsigned gives the true distance even where the signed difference would
    // overflow: from -2 to 3 the wrap-around yields 5.
    const uint64_t distance =
        stepBy > 0 ? uint64_t(stop) - uint64_t(start) : uint64_t(start) - uint64_t(stop);
    // Negated as unsigned, since the smallest int64_t has no positive counterpart.
    const uint64_t stride = stepBy > 0 ? uint64_t(stepBy) : uint64_t(0) - uint64_t(stepBy);
    // Rounds up without adding to the distance first, which could overflow: range(0, 10, 3) has
    // distance 10, so 3 + 1 = 4 numbers (0, 3, 6, 9).
    return distance / stride + (distance % stride != 0);
}

} // namespace

Value stringMethod(const std::string& s, const std::string& name, const CallArgs& args) {
    const Value a0 = args.at(0);
    if (name == "startswith" || name == "endswith") {
        // The length comparison comes first because `s.size() - affix.size()` would wrap for an
        // affix longer than the text.
        const auto matches = [&](const std::string& affix) {
            return affix.size() <= s.size() &&
                   (name == "startswith" ? s.compare(0, affix.size(), affix) == 0
                                         : s.compare(s.size() - affix.size(), affix.size(), affix) == 0);
        };
        // A list matches as soon as one of its items does, like a tuple in Python; an empty list
        // gives false.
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
        // `left` counts the splits still allowed. It is lowered only while positive, so -1 stays
        // -1 and means no limit, while 0 makes the remaining text the last part: "a b c" with a
        // limit of 1 gives "a" and "b c".
        ValueList parts;
        const Value limit = args.at(1, "maxsplit");
        // A negative limit, as in Python, splits at every separator.
        int64_t left = limit.type == Value::Type::integer && limit.i >= 0 ? limit.i : -1;
        // Without a separator string, runs of whitespace separate the parts and no part is empty:
        // " a  b " gives "a" and "b", and a blank text gives an empty list.
        if (a0.type != Value::Type::string) {
            size_t i = 0;
            for (;;) {
                while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
                    ++i;
                // Checked after the whitespace is skipped and before the limit, so trailing
                // whitespace alone never becomes a part.
                if (i >= s.size())
                    break;
                size_t j = i;
                if (left == 0) { // the rest as it stands, its trailing whitespace too, as in Python
                    parts.push_back(Value::string(s.substr(i)));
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
        // With a separator every occurrence counts, so neighbouring ones give empty parts: "a,,b"
        // gives "a", "" and "b". An empty text gives one empty part, unlike the whitespace case
        // above.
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
        // Converted through QString so that letters outside ASCII change case too, which a
        // bytewise conversion of UTF-8 could not do.
        const QString q = QString::fromStdString(s);
        return Value::string((name == "upper" ? q.toUpper() : q.toLower()).toStdString());
    }
    if (name == "replace") {
        const std::string from = toText(a0), to = toText(args.at(1));
        // An empty search text has no length to move `at` forward by, so the text is returned
        // unchanged instead of entering the loop.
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
            // The search goes on behind the match in the original text, so inserted text is never
            // searched again: replacing "a" by "aa" in "aba" gives "aabaa" and ends.
            at = found + from.size();
        }
        text.add(std::string_view(s).substr(at));
        return Value::string(std::move(result));
    }
    if (name == "title" || name == "capitalize") {
        // Everything is lowered first; `start` then tells whether the next letter is to be raised.
        // For title it is set again after each character that is neither letter nor digit, so "ab
        // 2CD" becomes "Ab 2cd"; for capitalize only the very first character can be raised.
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

// The built-in names come first, so an entry called "items" or "get" does not replace the method
// of that name. Any other name is looked up in the map itself and called if it holds a callable.
Value mapMethod(Interpreter& in, const Value& object, const std::string& name, const CallArgs& args) {
    if (name == "get") {
        const Value* v = object.map->find(toText(args.at(0)));
        // A missing key without a second argument gives none.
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
        // The function takes its arguments by non-const reference, while `args` is const here, so
        // it gets a copy to work on.
        CallArgs copy = args;
        // `v` points into the map, which the called function may change; holding the value here
        // makes the call independent of that entry.
        const Value f = *v;
        return (*f.fn)(in, copy);
    }
    fail(args.line, QStringLiteral("unbekannte Methode „%1“").arg(QString::fromStdString(name)));
}

bool testValue(const std::string& name, const Value& v, const CallArgs& args) {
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
    // Strings and maps count as sequences as well as lists, so a template that has to tell them
    // apart must also ask for "string" or "mapping".
    if (name == "sequence" || name == "iterable")
        return v.type == Value::Type::list || v.type == Value::Type::string || v.type == Value::Type::map;
    if (name == "callable")
        return v.type == Value::Type::callable;
    if (name == "equalto" || name == "eq" || name == "==")
        return equal(v, args.at(0));
    if (name == "ne" || name == "!=")
        return !equal(v, args.at(0));
    // Compares the remainder with 0 and not with 1, because -3 % 2 is -1 in C++. A value that is
    // not an integer is neither odd nor even.
    if (name == "odd" || name == "even")
        return v.type == Value::Type::integer && ((v.i % 2 != 0) == (name == "odd"));
    // The operands swap places: the tested value is the one looked for, and the argument is the
    // container.
    if (name == "in")
        return contains(args.at(0), v, args.line);
    fail(args.line, QStringLiteral("unbekannter Test „%1“").arg(QString::fromStdString(name)));
}

namespace {

// The items whose attribute passes the test (or is true without one); `keep` false: those that do not.
Value selectByAttribute(Interpreter& in, const Value& v, const CallArgs& args, bool keep, int line) {
    // The positional arguments are the attribute, the test's name and then the test's own
    // operands. Operands move to the front of `testArgs`, where testValue expects them: for
    // ("role", "equalto", "user") it finds "user" at position 0.
    const std::string attribute = toText(args.at(0));
    CallArgs testArgs;
    // testValue reports errors with the line from its arguments, so the filter's line has to be
    // passed on.
    testArgs.line = line;
    for (size_t i = 2; i < args.positional.size(); ++i)
        testArgs.positional.push_back(args.positional[i]);
    ValueList kept;
    // Held in a variable so that the list the loop refers to lives until the loop ends.
    const Value items = iterate(v, line);
    for (const Value& item : items.items()) {
        in.step(line);
        const Value value = attributeOf(item, attribute);
        const bool passes = args.positional.size() > 1
                                ? testValue(toText(args.positional[1]), value, testArgs)
                                : truthy(value);
        // One comparison serves both filters: selectattr keeps the items that pass, rejectattr
        // those that do not. The whole item is kept, not its attribute.
        if (passes == keep)
            kept.push_back(item);
    }
    return Value::makeList(std::move(kept));
}

Value mapAttribute(Interpreter& in, const Value& v, const CallArgs& args, int line) {
    const Value* attribute = args.keyword("attribute");
    if (!attribute)
        fail(line, QStringLiteral("map wird nur mit attribute= unterstützt"));
    ValueList mapped;
    const Value items = iterate(v, line);
    for (const Value& item : items.items()) {
        in.step(line);
        mapped.push_back(attributeOf(item, toText(*attribute)));
    }
    return Value::makeList(std::move(mapped));
}

Value sorted(Interpreter& in, const Value& v, const CallArgs& args, int line) {
    // Works on a copy of the list, so the sorted value keeps its own order, even if a comparison
    // fails halfway.
    ValueList items = iterate(v, line).items();
    const Value* attribute = args.keyword("attribute");
    const bool reverse = truthy(args.at(0, "reverse"));
    // Each comparison counts as a step and looks up both attributes anew, so n items cost more
    // than n steps.
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        in.step(line);
        const Value x = attribute ? attributeOf(a, toText(*attribute)) : a;
        const Value y = attribute ? attributeOf(b, toText(*attribute)) : b;
        const int c = compareValues(x, y);
        // Reversing turns the comparison round instead of the finished list. Equal items therefore
        // keep their original order in both directions, and they compare as false both ways, as
        // std::stable_sort requires.
        return reverse ? c > 0 : c < 0;
    });
    return Value::makeList(std::move(items));
}

} // namespace

Value filterValue(Interpreter& in, const std::string& name, const Value& v, const CallArgs& args, int line) {
    if (name == "length" || name == "count") {
        switch (v.type) {
        case Value::Type::string:
            // Counts code points, not bytes: "ä" has two bytes in UTF-8 but length 1.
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
        return iterate(v, line);
    if (name == "first" || name == "last") {
        const Value items = iterate(v, line);
        if (items.items().empty())
            return {};
        return name == "first" ? items.items().front() : items.items().back();
    }
    if (name == "reverse") {
        // Reversed by code point, since turning the bytes round would break up multi-byte UTF-8
        // sequences.
        if (v.type == Value::Type::string) {
            std::u32string chars = codePoints(v.s());
            std::reverse(chars.begin(), chars.end());
            return Value::string(fromCodePoints(chars));
        }
        ValueList items = iterate(v, line).items();
        std::reverse(items.begin(), items.end());
        return Value::makeList(std::move(items));
    }
    if (name == "join") {
        const Value items = iterate(v, line);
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
        // Normally only an undefined value is replaced. With the second argument true, a defined
        // value that is not truthy is replaced too.
        const bool boolean = truthy(args.at(1, "boolean"));
        if (!v.defined() || (boolean && !truthy(v)))
            return args.at(0, "default_value");
        return v;
    }
    if (name == "selectattr" || name == "rejectattr")
        return selectByAttribute(in, v, args, name == "selectattr", line);
    if (name == "map")
        return mapAttribute(in, v, args, line);
    if (name == "sort")
        return sorted(in, v, args, line);
    // Anything but a map is treated as an empty one and gives an empty list.
    if (name == "items")
        return mapMethod(in, v.type == Value::Type::map ? v : Value::makeMap(), "items", args);
    if (name == "int") {
        if (v.type == Value::Type::number)
            return Value::integer(wholeNumber(v.d, line));
        if (v.type == Value::Type::string) {
            // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise
            // be taken for one of this call. The leading number counts and the rest is ignored:
            // "12abc" gives 12, "abc" gives 0.
            errno = 0;
            const long long parsed = std::strtoll(v.s().c_str(), nullptr, 10);
            if (errno == ERANGE)
                overflow(line);
            return Value::integer(parsed);
        }
        return v.type == Value::Type::integer ? v : Value::integer(0);
    }
    fail(line, QStringLiteral("unbekannter Filter „%1“").arg(QString::fromStdString(name)));
}

std::shared_ptr<Scope> globalFunctions() {
    auto scope = std::make_shared<Scope>();
    (*scope)["namespace"] = Value::function([](Interpreter& in, CallArgs& args) {
        Value ns = Value::makeMap();
        ns.map->isNamespace = true;
        for (const auto& [k, v] : args.keywords)
            ns.map->set(k, v);
        // Registers the very map that is returned, so the interpreter's list and the template
        // refer to the same entries.
        in.namespaces.push_back(ns.map);
        return ns;
    });
    (*scope)["raise_exception"] = Value::function([](Interpreter&, CallArgs& args) -> Value {
        // The message becomes the summary's error text: a template cannot make it a flood.
        constexpr qsizetype maxCharacters = 1000;
        const std::string text = toText(args.at(0));
        // A character takes at most 4 bytes in UTF-8, so this many bytes are enough for the limit
        // however long the text is. A character cut in two here lies beyond the limit and is
        // dropped by the truncation below.
        const size_t read = std::min(text.size(), size_t(4 * maxCharacters));
        QString message = QString::fromUtf8(text.data(), qsizetype(read));
        if (read < text.size() || message.size() > maxCharacters) {
            message.truncate(maxCharacters);
            // QString counts UTF-16 units, so the cut can fall inside a surrogate pair. After 999
            // letters and an emoji the first half would be left over; it is removed, and the
            // ellipsis follows the 999 letters.
            if (!message.isEmpty() && message.back().isHighSurrogate())
                message.chop(1);
            message += QChar(u'…');
        }
        throw RaisedError{message};
    });
    (*scope)["strftime_now"] = Value::function([](Interpreter&, CallArgs& args) {
        const std::string format = toText(args.at(0));
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        // strftime returns 0 if the result does not fit, and the buffer's contents are then
        // unspecified; building the string from `n` bytes gives an empty text in that case. A
        // format of 128 bytes or more also gives an empty text.
        const size_t n =
            format.size() < 128 ? std::strftime(buffer, sizeof buffer, format.c_str(), &local) : 0;
        return Value::string(std::string(buffer, n));
    });
    (*scope)["range"] = Value::function([](Interpreter&, CallArgs& args) {
        int64_t start = 0, stop = 0, stepBy = 1;
        // All types are checked before any `i` is read below. Without arguments the bounds stay 0
        // and 0, which gives an empty list.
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
        // Must come before rangeLength, which divides by the step.
        if (stepBy == 0)
            fail(args.line, QStringLiteral("range mit Schrittweite 0"));
        const uint64_t count = rangeLength(start, stop, stepBy);
        // The count is computed and limited before anything is allocated, so huge bounds fail here
        // rather than in the reservation, and the byte count below stays small enough not to
        // overflow.
        if (count > uint64_t(maxSteps))
            fail(args.line, QStringLiteral("mehr als 1.000.000 Schritte (Schleifen, Aufrufe, Filter)"));
        needBytes(count * sizeof(Value));
        ValueList items;
        items.reserve(size_t(count));
        int64_t value = start;
        for (uint64_t k = 0; k < count; ++k) {
            items.push_back(Value::integer(value));
            // Nothing is added after the last number, because that sum may leave the int64_t
            // range: with a start just below the maximum and a step of 5, the one number is valid
            // but the next would overflow.
            if (k + 1 < count)
                value += stepBy; // stays within [start, stop)
        }
        return Value::makeList(std::move(items));
    });
    return scope;
}

} // namespace SesviraKit::Jinja
