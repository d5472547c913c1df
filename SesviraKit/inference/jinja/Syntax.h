#pragma once

#include "SesviraKit/inference/jinja/Value.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace SesviraKit::Jinja {

// The syntax tree of a template: expressions, and the statements and text they sit in.

struct Expr {
    enum class Kind {
        literal,
        name,
        attribute,
        index,
        slice,
        call,
        filter,
        test,
        negate,
        binary,
        logicalAnd,
        logicalOr,
        logicalNot,
        conditional,
        listLiteral,
        mapLiteral
    };
    Kind kind = Kind::literal;
    int line = 0;
    Value literal;
    std::string name; // name, attribute, filter, test or operator
    std::vector<std::unique_ptr<Expr>> args;
    std::vector<std::string> keywords; // per trailing argument of calls and filters: keyword or ""
    bool negated = false;              // `is not`
    int height = 1;                    // levels of this expression, itself included
};

using ExprPtr = std::unique_ptr<Expr>;

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
    enum class Kind { text, output, conditional, loop, assign, assignBlock, macro, loopBreak, loopContinue };
    Kind kind = Kind::text;
    int line = 0;
    std::string text;
    ExprPtr expr;                                        // output, assign value, loop iterable
    std::vector<std::pair<ExprPtr, Body>> branches;      // if / elif
    Body body, otherwise;                                // loop body, else branch, macro body
    std::vector<std::string> targets;                    // loop variables, assignment names
    std::string attribute;                               // `set ns.attribute`
    ExprPtr filter;                                      // loop `if`
    std::vector<std::pair<std::string, ExprPtr>> params; // macro parameters with defaults
};

} // namespace SesviraKit::Jinja
