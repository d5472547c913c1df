#pragma once

#include "SesviraKit/inference/jinja/Interpreter.h"

#include <memory>
#include <string>

namespace SesviraKit::Jinja {

// What a template calls by name: the methods of strings and objects, tests, filters and the
// global functions.

// `s.strip()`, `s.split(…)`, `s.startswith(…)` …
Value stringMethod(const std::string& s, const std::string& name, const CallArgs& args);
// `o.get(…)`, `o.items()` …, and a function kept in an object.
Value mapMethod(Interpreter& in, const Value& object, const std::string& name, const CallArgs& args);
// `v is name(…)`: defined, none, string, mapping, equalto, in …
bool testValue(const std::string& name, const Value& v, const CallArgs& args);
// `v|name(…)`: length, tojson, join, map, selectattr, sort …
Value filterValue(Interpreter& in, const std::string& name, const Value& v, const CallArgs& args, int line);
// namespace, raise_exception, strftime_now and range.
std::shared_ptr<Scope> globalFunctions();

} // namespace SesviraKit::Jinja
