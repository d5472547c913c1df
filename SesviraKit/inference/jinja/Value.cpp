/*
 * Converts, prints, compares and indexes the values a template works with. toText() and toJson()
 * share appendJson(), which writes through a TextBuilder so that a growing text is held against
 * the sandbox's memory limit. Printing and comparing recurse, and enter each container they
 * descend into through Path::Enter, which counts a step, takes an evaluation level and stops at a
 * value that contains itself. member(), contains() and compareValues() use toText() for keys and
 * operands that are not strings, so changing how a value prints also changes lookups and ordering.
 */
#include "Value.h"

#include <QJsonArray>
#include <QJsonObject>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace SesviraKit::Jinja {

void release(std::vector<Value>& values) {
    if (values.empty())
        return;
    std::vector<Value> pending = std::move(values);
    values.clear();
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        // Only the last owner may empty a container; a shared one just loses a reference when v
        // goes. Its children move to `pending` first, so the box is destroyed empty, its own
        // release() returns at once and the native stack stays flat at any nesting.
        if (v.list && v.list.use_count() == 1) {
            for (Value& item : v.list->items)
                pending.push_back(std::move(item));
            v.list->items.clear();
        }
        if (v.map && v.map.use_count() == 1) {
            for (auto& entry : v.map->entries)
                pending.push_back(std::move(entry.second));
            v.map->entries.clear();
        }
    }
}

Value fromJson(const QJsonValue& json) {
    switch (json.type()) {
    case QJsonValue::Null:
        return Value::none();
    case QJsonValue::Bool:
        return Value::boolean(json.toBool());
    case QJsonValue::Double: {
        const double d = json.toDouble();
        // JSON has one number type, so whole values become integers: 3.0 turns into 3 and prints
        // without a fraction. The bound lies just under 2^53, below which a double holds each
        // whole number exactly; 1e16 stays a float.
        if (std::floor(d) == d && std::abs(d) < 9.0e15)
            return Value::integer(int64_t(d));
        return Value::number(d);
    }
    case QJsonValue::String:
        return Value::string(json.toString().toStdString());
    case QJsonValue::Array: {
        ValueList items;
        for (const QJsonValue& item : json.toArray())
            items.push_back(fromJson(item));
        return Value::makeList(std::move(items));
    }
    case QJsonValue::Object: {
        Value v = Value::makeMap();
        const QJsonObject object = json.toObject();
        // QJsonObject iterates by sorted key, so the entries take that order and not the order of
        // the JSON text. Loops and printing then follow it.
        for (auto it = object.begin(); it != object.end(); ++it)
            v.map->set(it.key().toStdString(), fromJson(it.value()));
        return v;
    }
    default:
        return {};
    }
}

bool truthy(const Value& v) {
    switch (v.type) {
    case Value::Type::undefined:
    case Value::Type::none:
        return false;
    case Value::Type::boolean:
        return v.b;
    case Value::Type::integer:
        return v.i != 0;
    case Value::Type::number:
        return v.d != 0;
    case Value::Type::string:
        return !v.s().empty();
    case Value::Type::list:
        return !v.items().empty();
    case Value::Type::map:
        return !v.map->entries.empty();
    case Value::Type::callable:
        return true;
    }
    return false;
}

std::string formatNumber(double d) {
    // Both special cases come before to_chars, which would write "nan" and "inf"; these hold
    // neither a point nor an "e" and would get ".0" appended below.
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    std::string text(buffer, result.ptr);
    // to_chars gives the shortest text that reads back as the same double, so 1.0 arrives as "1"
    // and gets ".0" to stay recognisable as a float. 1e+20 has its "e" and is left alone.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

namespace {

// The containers a walk through a value is inside: meeting one again is a value that contains
// itself (a namespace set into itself), which has no text and no end.
class Path {
public:
    // Marks one container as being walked for as long as the object lives. Since leaving erases
    // the mark, the same list may stand twice side by side, as in [a, a]; only meeting it inside
    // itself fails.
    class Enter {
    public:
        Enter(Path& path, const void* box)
            : path_(path)
            , box_(box) {
            if (sandbox)
                sandbox->step();
            // When the insert fails the constructor throws, so ~Enter() does not run and the outer
            // walk's mark stays in place; the already built level_ is still destroyed and gives
            // its depth back.
            if (!path_.inside_.insert(box_).second)
                fail(sandbox ? sandbox->line : 0, QStringLiteral("ein Wert enthält sich selbst"));
        }
        ~Enter() { path_.inside_.erase(box_); }
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        // Declared first, so the depth limit is tested before the container is marked; a Level
        // that throws leaves nothing to undo in the path.
        Level level_;
        Path& path_;
        const void* box_;
    };

private:
    std::unordered_set<const void*> inside_;
};

void appendJsonString(TextBuilder& out, const std::string& s) {
    out.add('"');
    size_t plain = 0; // start of the run copied as it stands
    // Copies the pending plain run up to `to`. For a"b the quote at 1 flushes "a", adds the escape
    // and sets `plain` to 2; the flush after the loop adds "b".
    const auto flush = [&](size_t to) { out.add(std::string_view(s).substr(plain, to - plain)); };
    for (size_t at = 0; at < s.size(); ++at) {
        // Unsigned, because bytes of UTF-8 sequences are 0x80 and above: as a negative char they
        // would pass the test for below 0x20 and be escaped one by one instead of copied.
        const unsigned char c = static_cast<unsigned char>(s[at]);
        const char* escaped = nullptr;
        char buffer[8];
        switch (c) {
        case '"':
            escaped = "\\\"";
            break;
        case '\\':
            escaped = "\\\\";
            break;
        case '\n':
            escaped = "\\n";
            break;
        case '\r':
            escaped = "\\r";
            break;
        case '\t':
            escaped = "\\t";
            break;
        case '\b':
            escaped = "\\b";
            break;
        case '\f':
            escaped = "\\f";
            break;
        default:
            if (c < 0x20) {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                escaped = buffer;
            }
        }
        if (escaped) {
            flush(at);
            out.add(escaped);
            plain = at + 1;
        }
    }
    flush(s.size());
    out.add('"');
}

// Python's json.dumps with ensure_ascii off: ", " and ": " between items, or newlines and
// `indent` spaces per level.
void appendJson(TextBuilder& out, const Value& v, int64_t indent, int64_t level, Path& path) {
    const auto newline = [&](int64_t depth) {
        out.add('\n');
        int64_t count = 0;
        // A product beyond 64 bits is replaced by a count just over the memory limit, so that
        // spaces() reports the limit instead of receiving a wrapped number.
        if (__builtin_mul_overflow(indent, depth, &count))
            count = maxMemoryBytes + 1;
        out.spaces(count);
    };
    switch (v.type) {
    case Value::Type::undefined:
    case Value::Type::none:
        out.add("null");
        break;
    case Value::Type::boolean:
        out.add(v.b ? "true" : "false");
        break;
    case Value::Type::integer:
        out.add(std::to_string(v.i));
        break;
    case Value::Type::number:
        out.add(formatNumber(v.d));
        break;
    case Value::Type::string:
        appendJsonString(out, v.s());
        break;
    case Value::Type::list: {
        const ValueList& items = v.items();
        if (items.empty()) {
            out.add("[]");
            break;
        }
        // Empty lists were written above as "[]", even with an indent, and take neither a step nor
        // a level.
        Path::Enter enter(path, v.list.get());
        out.add('[');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out.add(indent >= 0 ? "," : ", ");
            if (indent >= 0)
                newline(level + 1);
            appendJson(out, items[i], indent, level + 1, path);
        }
        if (indent >= 0)
            newline(level);
        out.add(']');
        break;
    }
    case Value::Type::map: {
        if (v.map->entries.empty()) {
            out.add("{}");
            break;
        }
        Path::Enter enter(path, v.map.get());
        out.add('{');
        bool first = true;
        for (const auto& [key, item] : v.map->entries) {
            if (!first)
                out.add(indent >= 0 ? "," : ", ");
            first = false;
            if (indent >= 0)
                newline(level + 1);
            appendJsonString(out, key);
            out.add(": ");
            appendJson(out, item, indent, level + 1, path);
        }
        if (indent >= 0)
            newline(level);
        out.add('}');
        break;
    }
    case Value::Type::callable:
        out.add("null");
        break;
    }
}

bool equalWithin(const Value& a, const Value& b, Path& left, Path& right) {
    // Tested before the types, since an integer and a float differ in type but may be equal.
    // Booleans are not numbers here, so true and 1 are unequal, as are undefined and none.
    if (a.isNumber() && b.isNumber())
        return a.asDouble() == b.asDouble();
    if (a.type != b.type)
        return false;
    switch (a.type) {
    case Value::Type::undefined:
    case Value::Type::none:
        return true;
    case Value::Type::boolean:
        return a.b == b.b;
    case Value::Type::string:
        return a.s() == b.s();
    case Value::Type::list: {
        if (a.list == b.list) // one and the same list, as Python compares
            return true;
        const ValueList &x = a.items(), &y = b.items();
        if (x.size() != y.size())
            return false;
        // Each side needs its own path, as one container may legitimately be open on both.
        // Comparing a = [b] with b = [c] enters a and b, then compares b with c: with a shared
        // path, b would count as containing itself.
        Path::Enter enterLeft(left, a.list.get()), enterRight(right, b.list.get());
        for (size_t i = 0; i < x.size(); ++i)
            if (!equalWithin(x[i], y[i], left, right))
                return false;
        return true;
    }
    case Value::Type::map: {
        if (a.map == b.map)
            return true;
        if (a.map->entries.size() != b.map->entries.size())
            return false;
        Path::Enter enterLeft(left, a.map.get()), enterRight(right, b.map.get());
        // Keys within a map are unique, so with equal sizes it is enough to find each key of one
        // side in the other. The order of the entries does not matter.
        for (const auto& [k, v] : a.map->entries) {
            const Value* other = b.map->find(k);
            if (!other || !equalWithin(v, *other, left, right))
                return false;
        }
        return true;
    }
    default:
        // Only callables get here, the other types being handled above: two are equal when they
        // share one function object.
        return a.fn == b.fn;
    }
}

std::optional<int64_t> normalisedIndex(int64_t index, size_t size) {
    // Counts from the end: with size 3, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is
    // rejected below.
    if (index < 0)
        index += int64_t(size);
    if (index < 0 || index >= int64_t(size))
        return std::nullopt;
    return index;
}

} // namespace

std::string toJson(const Value& v, int64_t indent) {
    std::string text;
    TextBuilder out(text);
    Path path;
    appendJson(out, v, indent, 0, path);
    return text;
}

std::string toText(const Value& v) {
    switch (v.type) {
    case Value::Type::undefined:
    case Value::Type::none:
        return {};
    case Value::Type::boolean:
        // Lower case as in JSON, not Python's True and False. Undefined and none print as nothing
        // here, but as null inside a list or object.
        return v.b ? "true" : "false";
    case Value::Type::integer:
        return std::to_string(v.i);
    case Value::Type::number:
        return formatNumber(v.d);
    case Value::Type::string:
        return v.s();
    case Value::Type::list:
    case Value::Type::map:
        return toJson(v, -1);
    case Value::Type::callable:
        return "<function>";
    }
    return {};
}

bool equal(const Value& a, const Value& b) {
    Path left, right;
    return equalWithin(a, b, left, right);
}

std::u32string codePoints(const std::string& s) {
    const QList<uint> ucs = QString::fromStdString(s).toUcs4();
    return std::u32string(ucs.begin(), ucs.end());
}

std::string fromCodePoints(const std::u32string& s) {
    return QString::fromUcs4(s.data(), qsizetype(s.size())).toStdString();
}

size_t findText(const std::string& haystack, const std::string& needle, size_t from) {
    if (from > haystack.size())
        return std::string::npos;
    // An empty needle is found right at `from`, even at the very end of the haystack; contains()
    // relies on this to find the empty string in any string.
    if (needle.empty())
        return from;
    const void* at = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    // The position counts from the start of the haystack, not from `from`: "bc" in "abcabc" from 2
    // gives 4.
    return at ? size_t(static_cast<const char*>(at) - haystack.data()) : std::string::npos;
}

Value iterate(const Value& v, int line) {
    switch (v.type) {
    case Value::Type::list:
        // Shares the list's box instead of copying it, which holds up because lists do not change
        // once made. The keys of a map are copied into a new list, so changing a namespace during
        // a loop does not disturb it.
        return v;
    case Value::Type::map: {
        ValueList keys;
        keys.reserve(v.map->entries.size());
        for (const auto& [k, item] : v.map->entries)
            keys.push_back(Value::string(k));
        return Value::makeList(std::move(keys));
    }
    case Value::Type::string: {
        ValueList chars;
        for (char32_t c : codePoints(v.s()))
            chars.push_back(Value::string(fromCodePoints(std::u32string(1, c))));
        return Value::makeList(std::move(chars));
    }
    case Value::Type::undefined:
    case Value::Type::none:
        return Value::makeList();
    default:
        fail(line, QStringLiteral("über diesen Wert lässt sich nicht laufen"));
    }
}

Value member(const Value& object, const Value& key) {
    if (object.type == Value::Type::map) {
        // Map keys are strings, so any other key is looked up by its printed text: 1 finds the
        // entry "1".
        if (const Value* v = object.map->find(key.type == Value::Type::string ? key.s() : toText(key)))
            return *v;
        return {};
    }
    if (key.type == Value::Type::integer) {
        if (object.type == Value::Type::list) {
            const auto i = normalisedIndex(key.i, object.items().size());
            return i ? object.items()[size_t(*i)] : Value();
        }
        if (object.type == Value::Type::string) {
            // Indexes count code points, not bytes, so a character outside ASCII is one item. The
            // whole string is decoded for each access.
            const std::u32string chars = codePoints(object.s());
            const auto i = normalisedIndex(key.i, chars.size());
            return i ? Value::string(fromCodePoints(std::u32string(1, chars[size_t(*i)]))) : Value();
        }
    }
    return {};
}

bool contains(const Value& container, const Value& item, int line) {
    switch (container.type) {
    case Value::Type::string:
        // The item is searched by its printed text: 1 is in "a1", and none, which prints as
        // nothing, is in every string.
        return findText(container.s(), toText(item)) != std::string::npos;
    case Value::Type::list:
        for (const Value& v : container.items())
            if (equal(v, item))
                return true;
        return false;
    case Value::Type::map:
        return container.map->find(toText(item)) != nullptr;
    case Value::Type::undefined:
    case Value::Type::none:
        return false;
    default:
        fail(line, QStringLiteral("„in“ braucht eine Liste, ein Objekt oder eine Zeichenkette"));
    }
}

int compareValues(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber())
        return a.asDouble() < b.asDouble() ? -1 : (a.asDouble() > b.asDouble() ? 1 : 0);
    if (a.type == Value::Type::string && b.type == Value::Type::string)
        return a.s().compare(b.s()) < 0 ? -1 : (a.s() == b.s() ? 0 : 1);
    // Mixed types compare as text, byte by byte: the number 10 sorts before the string "9", though
    // as two numbers 10 is the greater.
    const std::string x = toText(a), y = toText(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // namespace SesviraKit::Jinja
