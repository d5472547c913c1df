#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SesviraKit::Jinja {

// A run of the source: text as it stands, the inside of {{ … }} or of {% … %}. Comments are
// gone, and so is the whitespace that the tags' "-" and the blocks' trimming take away, and one
// newline at the end of the source.
struct Segment {
    enum class Kind { text, output, statement };
    Kind kind;
    std::string content;
    int line;
};

std::vector<Segment> splitTemplate(const std::string& source);

struct Token {
    enum class Kind { name, integer, number, string, op, end };
    Kind kind = Kind::end;
    std::string text;
    int64_t i = 0;
    double d = 0;
};

// The tokens of a tag's inside, an end token last.
std::vector<Token> tokenize(const std::string& s, int line);

} // namespace SesviraKit::Jinja
