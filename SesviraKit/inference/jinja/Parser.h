#pragma once

#include "SesviraKit/inference/jinja/Syntax.h"

#include <string>

namespace SesviraKit::Jinja {

// The syntax tree of a whole template; throws TemplateError on a syntax error, a forbidden
// statement or nesting over the limit.
Body parse(const std::string& source);

} // namespace SesviraKit::Jinja
