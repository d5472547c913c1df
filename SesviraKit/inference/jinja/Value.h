#pragma once

#include "SesviraKit/inference/jinja/Sandbox.h"

#include <QJsonValue>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SesviraKit::Jinja {

struct Value;
struct Interpreter;
struct CallArgs;
using ValueList = std::vector<Value>;

struct ListBox;
struct MapBox;

using Function = std::function<Value(Interpreter&, CallArgs&)>;

// Strings are shared and never change once made, so copying a value costs nothing.
struct StringBox {
    std::string text;
    Charge charge;
    explicit StringBox(std::string t)
        : text(std::move(t)) {
        charge.add(int64_t(text.size() + sizeof(StringBox)));
    }
};

// A value of a template: Python's types as templates see them (undefined beside None, integers
// and floats, strings, lists and dicts) and functions.
struct Value {
    enum class Type { undefined, none, boolean, integer, number, string, list, map, callable };
    Type type = Type::undefined;
    bool b = false;
    int64_t i = 0;
    double d = 0;
    std::shared_ptr<const StringBox> str;
    std::shared_ptr<ListBox> list; // lists never change once made
    std::shared_ptr<MapBox> map;   // only a namespace changes
    std::shared_ptr<Function> fn;

    static Value none() {
        Value v;
        v.type = Type::none;
        return v;
    }
    static Value boolean(bool x) {
        Value v;
        v.type = Type::boolean;
        v.b = x;
        return v;
    }
    static Value integer(int64_t x) {
        Value v;
        v.type = Type::integer;
        v.i = x;
        return v;
    }
    static Value number(double x) {
        Value v;
        v.type = Type::number;
        v.d = x;
        return v;
    }
    static Value string(std::string x) {
        Value v;
        v.type = Type::string;
        v.str = std::make_shared<const StringBox>(std::move(x));
        return v;
    }
    static Value makeList(ValueList items = {});
    static Value makeMap();
    static Value function(Function f) {
        Value v;
        v.type = Type::callable;
        v.fn = std::make_shared<Function>(std::move(f));
        return v;
    }

    const std::string& s() const {
        static const std::string empty;
        return str ? str->text : empty;
    }
    const ValueList& items() const;
    bool isNumber() const { return type == Type::integer || type == Type::number; }
    double asDouble() const { return type == Type::integer ? double(i) : d; }
    bool defined() const { return type != Type::undefined; }
};

// Lets go of values one after the other: a list nested a million deep must not free itself
// through a million nested destructors.
void release(std::vector<Value>& values);

struct ListBox {
    ValueList items;
    Charge charge;
    explicit ListBox(ValueList v)
        : items(std::move(v)) {
        charge.add(int64_t(items.size() * sizeof(Value) + sizeof(ListBox)));
    }
    ~ListBox() { release(items); }
};

struct MapBox {
    std::vector<std::pair<std::string, Value>> entries;
    bool isNamespace = false;
    Charge charge;
    MapBox() { charge.add(sizeof(MapBox)); }
    ~MapBox() { clear(); }

    const Value* find(const std::string& key) const {
        for (const auto& [k, v] : entries)
            if (k == key)
                return &v;
        return nullptr;
    }
    void set(const std::string& key, Value v) {
        for (auto& [k, old] : entries)
            if (k == key) {
                old = std::move(v);
                return;
            }
        charge.add(int64_t(key.size() + sizeof(entries[0])));
        entries.emplace_back(key, std::move(v));
    }
    // Entries of a new object whose keys are known to differ.
    void setFresh(std::vector<std::pair<std::string, Value>> fresh) {
        int64_t bytes = 0;
        for (const auto& entry : fresh)
            bytes += int64_t(entry.first.size() + sizeof(entry));
        charge.add(bytes);
        entries = std::move(fresh);
    }
    void clear() {
        ValueList values;
        values.reserve(entries.size());
        for (auto& entry : entries)
            values.push_back(std::move(entry.second));
        entries.clear();
        release(values);
    }
};

inline Value Value::makeList(ValueList items) {
    Value v;
    v.type = Type::list;
    v.list = std::make_shared<ListBox>(std::move(items));
    return v;
}

inline Value Value::makeMap() {
    Value v;
    v.type = Type::map;
    v.map = std::make_shared<MapBox>();
    return v;
}

inline const ValueList& Value::items() const {
    static const ValueList empty;
    return list ? list->items : empty;
}

Value fromJson(const QJsonValue& json);
bool truthy(const Value& v);
// As JSON and Python print a float: 1.0, 1e+20, NaN, Infinity.
std::string formatNumber(double d);

// Appends to a string under construction, within what the sandbox still has.
class TextBuilder {
public:
    explicit TextBuilder(std::string& out)
        : out_(out) {}
    void add(std::string_view text) {
        needBytes(out_.size() + text.size());
        out_.append(text);
    }
    void add(char c) { add(std::string_view(&c, 1)); }
    void spaces(int64_t count) {
        if (count <= 0)
            return;
        if (uint64_t(count) > uint64_t(maxMemoryBytes))
            needBytes(size_t(maxMemoryBytes) + 1);
        needBytes(out_.size() + size_t(count));
        out_.append(size_t(count), ' ');
    }

private:
    std::string& out_;
};

// Python's json.dumps with ensure_ascii off; `indent` below 0 writes everything on one line.
std::string toJson(const Value& v, int64_t indent);
// How a value prints in the output.
std::string toText(const Value& v);
// Python's ==: 1 == 1.0, lists and objects item by item.
bool equal(const Value& a, const Value& b);

std::u32string codePoints(const std::string& s);
std::string fromCodePoints(const std::u32string& s);

// Where `needle` first occurs in `haystack` from `from` on; glibc's memmem stays linear where
// std::string::find can take the product of both lengths.
size_t findText(const std::string& haystack, const std::string& needle, size_t from = 0);

// The items of a value as a list: a list itself, the keys of an object, the characters of a
// string.
Value iterate(const Value& v, int line);
// `object[key]` and `object.key`: an entry of an object, an item of a list or a character of a
// string, counted from the end where negative; undefined where there is none.
Value member(const Value& object, const Value& key);
// `item in container`: part of a string, an item of a list, a key of an object.
bool contains(const Value& container, const Value& item, int line);
// Below 0, 0 or above: numbers by value, strings by their bytes, anything else by its text.
int compareValues(const Value& a, const Value& b);

} // namespace SesviraKit::Jinja
